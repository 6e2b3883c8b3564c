// The registered dialects: the one list of the database systems this program knows, and the
// questions the rest of the program asks of it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/tools.h"
#include "core/dialect.h"
#include "core/system.h"

namespace ravlen {

// In registration order, the order validation lists them.
std::span<const DialectDescriptor* const> RegisteredDialects();
// Null for a type no dialect registered; types are matched exactly.
const DialectDescriptor* FindDialect(std::string_view type);
// "[postgresql mysql ...]"
std::string DialectTypeList();
// The loaders of every registered dialect, for the check at start.
std::vector<LoaderProgram> DialectLoaders();

// Opens the dialect that `connection.type` names, over a freshly opened and pinged connection pool;
// connecting ends with "context cancelled" as soon as `stop` is signalled.
Result<std::unique_ptr<System>> NewSystem(const ConnectionInfo& connection, std::stop_token stop = {});

}  // namespace ravlen
