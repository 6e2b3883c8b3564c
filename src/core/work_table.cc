/*
 * Carries out the load a dialect has planned: make a work table, fill it from final files, move
 * its rows into the target. A merge does all of this in one call per file and leaves the work
 * table recorded in the transfer's channel, or copies its keys to a shared key table and drops it.
 * An insert session spreads the steps out: the first `Insert` plans and creates, later ones fill
 * the same table, `Commit` moves the rows and the destructor drops the table. The describe
 * function walks the same steps and only collects their text.
 */
#include "core/work_table.h"

#include <functional>

#include <fmt/format.h>

#include "common/log.h"
#include "core/system.h"

namespace ravlen {
namespace {

// Both the runs and the description plan through here, so they fail with the same words. The
// presence of merge settings alone decides between "merging" and "inserting".
Result<std::unique_ptr<WorkTableLoad>> PlanWorkTable(const System& target, const TransferJob& transfer,
                                                     std::span<const ColumnInfo> columns, std::string_view schema,
                                                     std::string_view table) {
  auto plan = target.PlanWorkTableLoad(transfer, columns, schema, table);
  if (!plan) {
    const std::string_view doing = transfer.merge_info ? "merging" : "inserting";
    return WrapError(std::move(plan).error(), fmt::format("error {} into table ({})", doing, table));
  }
  return plan;
}

// Runs the work table's create statements; `created` runs once the first of them ran, since a later
// one that fails still leaves a table to drop.
Status CreateWorkTable(const System& target, const WorkTableLoad& steps, std::string_view work_table,
                       const std::function<void()>& created) {
  const std::string creating = fmt::format("error creating work table ({})", work_table);
  const std::vector<std::string> create = steps.CreateStatements(work_table);
  for (size_t step = 0; step < create.size(); ++step) {
    RAVLEN_RETURN_IF_ERROR(target.Exec(create[step]), creating);
    if (step == 0) created();
  }
  // A plan without create statements still has its drop recorded, before `Load` runs.
  if (create.empty()) created();
  return {};
}

// Fills the work table with one final file and checks the rows the loader reported taking.
Result<int64_t> LoadWorkTable(const WorkTableLoad& steps, const FinalCsvInfo& csv, std::string_view work_table) {
  const std::string loading = fmt::format("error loading work table ({})", work_table);
  RAVLEN_ASSIGN_OR_RETURN(const int64_t loaded, steps.Load(csv, work_table), loading);
  // A short load has to stop here, since the callers would otherwise move an incomplete file into
  // the target.
  RAVLEN_RETURN_IF_ERROR(CheckLoadedRows(csv, loaded), loading);
  LogInfo("inserted table from {} to {}", csv.file_path, work_table);
  return loaded;
}

// Adds the keys of a merged work table to the transfer's key table (made with the first file), and
// drops the work table at once: the delete after the last file reads the key table alone.
Status KeepMatchedKeys(const System& target, const WorkTableLoad& steps, const TransferJob& transfer,
                       std::string_view table, const std::string& work_table) {
  std::string key_table = transfer.channel->KeyTable();
  // Empty until the first file gets this far. For three files the key table is created once and
  // filled by three copies, the first file's included, because creation leaves it empty.
  if (key_table.empty()) {
    key_table = GenerateTempTableName(table, steps.MaxTableNameBytes());
    RAVLEN_RETURN_IF_ERROR(target.Exec(steps.CreateKeyTableStatement(key_table, work_table)),
                           fmt::format("error creating key table ({})", key_table));
    transfer.channel->AddTempTableName(key_table, steps.DropStatement(key_table));
    transfer.channel->SetKeyTable(key_table);
  }
  RAVLEN_RETURN_IF_ERROR(target.Exec(steps.CopyKeysStatement(key_table, work_table)),
                         fmt::format("error keeping the keys of work table ({}) in key table ({})", work_table,
                                     key_table));
  if (transfer.keep_temp_tables) return {};
  const std::string drop = steps.DropStatement(work_table);
  // By now the rows are merged and the keys copied, so a failed drop is logged and doesn't fail
  // the file. The name stays in the channel because it is removed only after a successful drop.
  if (auto dropped = target.Exec(drop); !dropped) {
    // Left for the drop at the end of the transfer.
    LogError("error removing temp table ({}) : {}", work_table, dropped.error().message());
    return {};
  }
  transfer.channel->RemoveTempTableName(work_table);
  return {};
}

}  // namespace

// A negative count marks a file nobody counted. With a count of 100, taking 98 or 101 fails; a
// count of 0 is checked too, and only 0 taken passes.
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
                          PlanWorkTable(target, transfer, columns, schema, table));
  const WorkTableLoad& steps = *plan;

  const std::string work_table = GenerateTempTableName(table, steps.MaxTableNameBytes());
  // The callback puts the drop statement in the channel while creation is still under way, so the
  // early return of a later create statement doesn't lose it.
  RAVLEN_RETURN_IF_ERROR(CreateWorkTable(target, steps, work_table, [&] {
    transfer.channel->AddTempTableName(work_table, steps.DropStatement(work_table));
  }));
  RAVLEN_RETURN_IF_ERROR(LoadWorkTable(steps, csv, work_table));

  for (const std::string& move : steps.MoveStatements(work_table)) {
    LogInfo("{}", move);
    RAVLEN_RETURN_IF_ERROR(target.Exec(move),
                           fmt::format("error merging work table ({}) into table ({})", work_table, table));
  }
  LogInfo("merge updated table ({} -> {})", table, work_table);
  // A target that gathers no keys keeps every work table for the delete.
  if (transfer.merge_info && transfer.merge_info->delete_ && steps.GathersKeys()) {
    RAVLEN_RETURN_IF_ERROR(KeepMatchedKeys(target, steps, transfer, table, work_table));
  }
  return {};
}

// An empty `drop_` means no work table was recorded: no file arrived, or planning or the first
// create failed. A destructor has no status to return, so a failed drop is logged.
WorkTableInsert::~WorkTableInsert() {
  if (drop_.empty() || transfer_.keep_temp_tables) return;
  if (auto dropped = target_.Exec(drop_); !dropped) {
    LogError("error removing temp table ({}) : {}", work_table_, dropped.error().message());
  }
}

Status WorkTableInsert::Start(std::span<const ColumnInfo> columns, std::string_view schema, std::string_view table) {
  table_ = table;
  RAVLEN_ASSIGN_OR_RETURN(plan_, PlanWorkTable(target_, transfer_, columns, schema, table));
  work_table_ = GenerateTempTableName(table, plan_->MaxTableNameBytes());
  return CreateWorkTable(target_, *plan_, work_table_, [&] { drop_ = plan_->DropStatement(work_table_); });
}

Result<int64_t> WorkTableInsert::Insert(const FinalCsvInfo& csv, std::span<const ColumnInfo> columns,
                                        std::string_view schema, std::string_view table) {
  // Only the first call reads `columns`, `schema` and `table`; later ones reuse the plan. The plan
  // refers to those columns, so the caller must keep them alive until the session is done.
  if (!plan_) RAVLEN_RETURN_IF_ERROR(Start(columns, schema, table));
  return LoadWorkTable(*plan_, csv, work_table_);
}

Status WorkTableInsert::Commit() {
  // A source without rows gave no file, and the target stays as it was.
  if (!plan_) return {};
  for (const std::string& move : plan_->MoveStatements(work_table_)) {
    LogInfo("{}", move);
    RAVLEN_RETURN_IF_ERROR(target_.Exec(move),
                           fmt::format("error inserting work table ({}) into table ({})", work_table_, table_));
  }
  LogInfo("inserted table ({} -> {})", table_, work_table_);
  return {};
}

Result<int64_t> InsertFileThroughWorkTable(const System& target, const FinalCsvInfo& csv, const TransferJob& transfer,
                                           std::span<const ColumnInfo> columns, std::string_view schema,
                                           std::string_view table) {
  WorkTableInsert file(target, transfer);
  // The count is answered only once the move has succeeded. On an early return `file` goes out of
  // scope and its destructor drops any work table it made.
  RAVLEN_ASSIGN_OR_RETURN(const int64_t loaded, file.Insert(csv, columns, schema, table));
  RAVLEN_RETURN_IF_ERROR(file.Commit());
  return loaded;
}

Status DescribeThroughWorkTable(const System& target, const TransferJob& transfer, std::span<const ColumnInfo> columns,
                                std::string_view schema, std::string_view table, std::string_view sample_file,
                                LoadDescription& description) {
  RAVLEN_ASSIGN_OR_RETURN(const std::unique_ptr<WorkTableLoad> plan,
                          PlanWorkTable(target, transfer, columns, schema, table));
  const WorkTableLoad& steps = *plan;
  description.merge_key = steps.MatchKey();
  // This name is generated for the description alone; a real run makes up its own.
  const std::string work_table = GenerateTempTableName(table, steps.MaxTableNameBytes());
  for (std::string& create : steps.CreateStatements(work_table)) description.statements.push_back(std::move(create));
  RAVLEN_RETURN_IF_ERROR(steps.DescribeLoad(sample_file, work_table, description),
                         fmt::format("error loading work table ({})", work_table));
  for (std::string& move : steps.MoveStatements(work_table)) description.statements.push_back(std::move(move));
  // The same test as in `MergeThroughWorkTable`; a change to one has to be made in the other or
  // the description stops matching the run.
  if (transfer.merge_info && transfer.merge_info->delete_ && steps.GathersKeys()) {
    const std::string key_table = GenerateTempTableName(table, steps.MaxTableNameBytes());
    description.statements.push_back(steps.CreateKeyTableStatement(key_table, work_table));
    description.statements.push_back(steps.CopyKeysStatement(key_table, work_table));
    description.statements.push_back(steps.DropStatement(work_table));
  }
  return {};
}

}  // namespace ravlen
