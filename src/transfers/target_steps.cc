/*
 * Builds the SQL steps that prepare a transfer's target and runs them against it. Each builder
 * turns the transfer's settings into steps paired with the error text for their failure, and an
 * empty list means nothing to do. The steps without columns must run first, so that a drop comes
 * before the create.
 */
#include "transfers/target_steps.h"

namespace ravlen {

std::vector<TargetStep> TargetStepsBeforeColumns(const Transfer& transfer, const System& target) {
  const TargetInfo& target_info = transfer.target_info;
  const std::string& schema = target_info.connection_info.schema;
  std::vector<TargetStep> steps;
  // A system whose traits need no schema gets no schema step, even when the transfer asks for one.
  if (target.traits().schema_required && target_info.create_schema_if_not_exists) {
    steps.push_back({"error creating target schema", CreateSchemaStep(schema, target)});
  }
  // A merge keeps the target's rows: that is its point.
  if (!transfer.merge_info && target_info.drop_table_if_exists) {
    steps.push_back({"error dropping target table", DropTableStep(schema, target_info.table, target)});
  }
  return steps;
}

std::vector<TargetStep> TargetStepsWithColumns(const Transfer& transfer, const System& target,
                                               std::span<const ColumnInfo> columns) {
  const TargetInfo& target_info = transfer.target_info;
  std::vector<TargetStep> steps;
  if (target_info.create_table_if_not_exists) {
    steps.push_back({"error creating target table",
                     CreateTableStep(target_info.connection_info.schema, target_info.table, columns, target, false)});
  }
  return steps;
}

Status RunTargetSteps(std::span<const TargetStep> steps, const System& target) {
  // Steps that ran before a failing one are not undone here.
  for (const TargetStep& step : steps) RAVLEN_RETURN_IF_ERROR(RunSqlStep(step.step, target), step.context);
  return {};
}

}  // namespace ravlen
