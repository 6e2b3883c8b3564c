#include "core/work_table.h"

#include <fmt/format.h>

#include "common/log.h"
#include "core/system.h"

namespace ravlen {
namespace {

Result<std::unique_ptr<WorkTableLoad>> PlanMerge(const System& target, const TransferJob& transfer,
                                                 std::span<const ColumnInfo> columns, std::string_view schema,
                                                 std::string_view table) {
  auto plan = target.PlanWorkTableLoad(transfer, columns, schema, table);
  if (!plan) return WrapError(std::move(plan).error(), fmt::format("error merging into table ({})", table));
  return plan;
}

}  // namespace

Status CheckLoadedRows(const FinalCsvInfo& csv, int64_t taken) {
  if (csv.row_count < 0 || taken == csv.row_count) return {};
  return Fail("the loader took {} of the {} rows of {}", taken, csv.row_count, csv.file_path);
}

Status MergeThroughWorkTable(const System& target, const FinalCsvInfo& csv, const TransferJob& transfer,
                             std::span<const ColumnInfo> columns, std::string_view schema, std::string_view table) {
  // Checked before anything is created: a work table nobody records would never be dropped.
  if (!transfer.channel) {
    return Fail("error merging into table ({}) :: the transfer keeps no work table list", table);
  }
  RAVLEN_ASSIGN_OR_RETURN(const std::unique_ptr<WorkTableLoad> plan,
                          PlanMerge(target, transfer, columns, schema, table));
  const WorkTableLoad& steps = *plan;

  const std::string work_table = GenerateTempTableName(table, steps.MaxTableNameBytes());
  const std::string creating = fmt::format("error creating work table ({})", work_table);
  const std::vector<std::string> create = steps.CreateStatements(work_table);
  // Recorded once its first statement ran: a later one that fails still leaves a table to drop.
  for (size_t step = 0; step < create.size(); ++step) {
    RAVLEN_RETURN_IF_ERROR(target.Exec(create[step]), creating);
    if (step == 0) transfer.channel->AddTempTableName(work_table, steps.DropStatement(work_table));
  }
  if (create.empty()) transfer.channel->AddTempTableName(work_table, steps.DropStatement(work_table));

  const std::string loading = fmt::format("error loading work table ({})", work_table);
  RAVLEN_ASSIGN_OR_RETURN(const int64_t loaded, steps.Load(csv, work_table), loading);
  RAVLEN_RETURN_IF_ERROR(CheckLoadedRows(csv, loaded), loading);
  LogInfo("inserted table from {} to {}", csv.file_path, work_table);

  for (const std::string& move : steps.MoveStatements(work_table)) {
    LogInfo("{}", move);
    RAVLEN_RETURN_IF_ERROR(target.Exec(move),
                           fmt::format("error merging work table ({}) into table ({})", work_table, table));
  }
  LogInfo("merge updated table ({} -> {})", table, work_table);
  return {};
}

Status DescribeMergeThroughWorkTable(const System& target, const TransferJob& transfer,
                                     std::span<const ColumnInfo> columns, std::string_view schema,
                                     std::string_view table, std::string_view sample_file,
                                     LoadDescription& description) {
  RAVLEN_ASSIGN_OR_RETURN(const std::unique_ptr<WorkTableLoad> plan,
                          PlanMerge(target, transfer, columns, schema, table));
  const WorkTableLoad& steps = *plan;
  description.merge_key = steps.MatchKey();
  const std::string work_table = GenerateTempTableName(table, steps.MaxTableNameBytes());
  for (std::string& create : steps.CreateStatements(work_table)) description.statements.push_back(std::move(create));
  RAVLEN_RETURN_IF_ERROR(steps.DescribeLoad(sample_file, work_table, description),
                         fmt::format("error loading work table ({})", work_table));
  for (std::string& move : steps.MoveStatements(work_table)) description.statements.push_back(std::move(move));
  return {};
}

}  // namespace ravlen
