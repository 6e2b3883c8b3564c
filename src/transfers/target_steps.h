// The steps that make a transfer's target ready before its load, in the order the run takes them:
// the run executes this list and the dry run prints it, so a step cannot be in one and missing from
// the other.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "model/column.h"
#include "core/system.h"
#include "transfers/model.h"

namespace ravlen {

struct TargetStep {
  std::string_view context;  // how the transfer's failure names the step
  SqlStep step;
};

// Those that need no source column: the schema, and the drop of a table an insert replaces.
std::vector<TargetStep> TargetStepsBeforeColumns(const Transfer& transfer, const System& target);
// Those that take the source's columns: the table's creation.
std::vector<TargetStep> TargetStepsWithColumns(const Transfer& transfer, const System& target,
                                               std::span<const ColumnInfo> columns);

// Runs the steps in order and stops at the first failure, wrapped in its step's context.
Status RunTargetSteps(std::span<const TargetStep> steps, const System& target);

}  // namespace ravlen
