// The checks a transfer must pass before it is registered and run.
#pragma once

#include <map>
#include <string>

#include "common/tools.h"
#include "core/dialect.h"
#include "transfers/model.h"

namespace ravlen {

// Field key (the command-line option name of the field) to message; empty when valid. The first
// failing rule for a key wins.
using ValidationErrors = std::map<std::string, std::string>;

// Checks every rule. Also fills in the merge aliases "s" and "t" when they are empty, on the
// MergeInfo record the transfer shares with its Input, whether or not the transfer is valid.
ValidationErrors Validate(const Transfer& transfer, const ToolAvailability& tools);

// The refusal of a transfer whose target needs a loader program this machine lacks; empty when it
// needs none or has it.
std::string_view MissingLoaderRefusal(const DialectDescriptor& target, const TargetInfo& target_info,
                                      const ToolAvailability& tools);

// "map[key:message key:message]" in ascending key order, as the command line reports them.
std::string FormatValidationErrors(const ValidationErrors& errors);

}  // namespace ravlen
