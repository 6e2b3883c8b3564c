/*
 * Works out an insert's target and the columns of its work table. It reads the target's columns,
 * matches the source columns to them, then copies the source columns under their target names and
 * turns them into definitions, after an optional `shape` callback has adjusted those found in the
 * target.
 */
#include "core/work_table_beside_target.h"

#include <algorithm>

#include "core/readers.h"

namespace ravlen {

Result<InsertTarget> PlanInsertTarget(const System& system, std::string_view schema, std::string_view table,
                                      std::span<const ColumnInfo> columns, const ShapeWorkColumn& shape) {
  InsertTarget plan{.target = {.target = GetSchemaPeriodTable(schema, table, system, true)}};
  RAVLEN_ASSIGN_OR_RETURN(plan.target.table_columns, GetTableColumnInfos(schema, table, system),
                          "error scanning table column infos rows");
  RAVLEN_ASSIGN_OR_RETURN(plan.target.columns.filled,
                          MatchSourceColumns(columns, ColumnNames(plan.target.table_columns), system,
                                             plan.target.target));
  std::vector<ColumnInfo> work_columns(columns.begin(), columns.end());
  for (size_t i = 0; i < work_columns.size(); ++i) {
    work_columns[i].name = plan.target.columns.filled[i];
    // Without a declared type the work column takes the type its pipe type gives. `shape` runs
    // after these resets, so it can set the fields again.
    work_columns[i].declared_type.clear();
    work_columns[i].is_primary_key = false;
    if (!shape) continue;
    const auto target = std::ranges::find(plan.target.table_columns, work_columns[i].name, &ColumnInfo::name);
    if (target != plan.target.table_columns.end()) shape(work_columns[i], *target);
  }
  RAVLEN_ASSIGN_OR_RETURN(plan.work_columns, BuildColumnDefinitions(work_columns, system));
  return plan;
}

}  // namespace ravlen
