#include "transfers/run.h"

#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "common/log.h"
#include "common/scope_exit.h"
#include "pipeline/loading.h"
#include "pipeline/pipe_files.h"
#include "model/progress.h"
#include "core/partitions.h"
#include "core/readers.h"
#include "core/system.h"
#include "dialects/dialects.h"
#include "transfers/progress_report.h"
#include "transfers/target_steps.h"

namespace ravlen {

TransferJob JobOf(const Transfer& transfer, const RunOptions& options) {
  return TransferJob{
      .id = transfer.id,
      .delimiter = transfer.delimiter,
      .newline = transfer.newline,
      .null = transfer.null,
      .pipe_file_dir = transfer.pipe_file_dir,
      .final_csv_dir = transfer.final_csv_dir,
      .keep_files = transfer.keep_files,
      .keep_temp_tables = transfer.keep_temp_tables,
      .commit_per_file = transfer.target_info.commit_per_file,
      .use_loader_program = transfer.target_info.use_loader_program,
      .pipe_file_rotation_bytes = options.pipe_file_rotation_bytes,
      .target_connection = transfer.target_info.connection_info,
      .target_table = transfer.target_info.table,
      .columns_current_date_time_on_insert = transfer.target_info.columns_current_date_time_on_insert,
      .merge_info = transfer.merge_info,
      .cancellation = transfer.context,
      .channel = transfer.ch_info,
      .progress = transfer.progress ? transfer.progress : std::make_shared<TransferProgress>(),
      // The failure itself is in the channel, and the run returns it; the status "error" waits
      // until the other stages have stopped and everything is released.
      .fail_transfer = [cancel = transfer.cancel](const std::string& /*message*/) mutable { cancel.request_stop(); },
  };
}

void ForgetDeclaredTypesAcrossSystems(const Transfer& transfer, std::vector<ColumnInfo>& columns) {
  // A declared type means something only to the system that declared it; across systems the pipe
  // types choose the target's column types.
  if (transfer.source_info.connection_info.type == transfer.target_info.connection_info.type) return;
  for (ColumnInfo& column : columns) column.declared_type.clear();
}

namespace {

using SystemHandle = std::unique_ptr<System>;

// Opens a system whose pool closes when the handle goes.
Result<SystemHandle> OpenSystem(const ConnectionInfo& connection, const Transfer& transfer,
                                const RunOptions& options) {
  return options.open_system ? options.open_system(connection) : NewSystem(connection, transfer.context);
}

void ClosePool(System& system, std::string_view side) {
  if (auto closed = system.CloseConnectionPool(true); !closed) {
    LogError("error close {} connection pool :: {}", side, closed.error().message());
  }
}

// The run's steps; the connections, sessions and row set they open are all closed when it returns.
Status RunSteps(const Transfer& transfer, const RunOptions& options) {
  // The steps before the pipeline do not watch the cancellation themselves; a cancel that comes
  // while one runs takes effect before the next.
  const auto cancelled = [&] { return transfer.context.stop_requested(); };
  TransferProgress& progress = *transfer.progress;
  if (cancelled()) return Fail(Error::Cancelled());
  const SourceInfo& source_info = transfer.source_info;
  const TargetInfo& target_info = transfer.target_info;
  const std::string& source_schema = source_info.connection_info.schema;

  auto source = OpenSystem(source_info.connection_info, transfer, options);
  if (!source) return WrapError(source.error(), "error creating source system");
  ScopeExit close_source([&] { ClosePool(**source, "source"); });

  if (cancelled()) return Fail(Error::Cancelled());
  auto target = OpenSystem(target_info.connection_info, transfer, options);
  if (!target) return WrapError(target.error(), "error creating target system");
  ScopeExit close_target([&] { ClosePool(**target, "target"); });

  // One share of a partitioned copy relies on the table its prepare step made: making or dropping
  // it here would race the other shares.
  const SourcePartitioning& partition = source_info.partition;
  const bool one_share = partition.Partitioned() && partition.index >= 0 && !options.prepare_only;
  // Every partition in one transfer is the command line's (it runs them as transfers of their own);
  // a run here would copy the whole source instead.
  if (partition.Partitioned() && partition.index < 0 && !options.prepare_only) {
    return Fail("a partitioned source needs source-partition-index: run one transfer per partition, after the "
                "target table is prepared once");
  }
  if (cancelled()) return Fail(Error::Cancelled());
  if (!one_share) RAVLEN_RETURN_IF_ERROR(RunTargetSteps(TargetStepsBeforeColumns(transfer, **target), **target));

  std::vector<ColumnInfo> columns;
  if (!source_info.table.empty()) {
    auto table_columns = GetTableColumnInfos(source_schema, source_info.table, **source);
    if (!table_columns) return WrapError(table_columns.error(), "error getting source table column infos");
    columns = std::move(*table_columns);
  }
  // Only for the progress shown: a transfer runs the same without it.
  if (!source_info.table.empty() && !options.prepare_only) {
    if (auto estimate = EstimateTableRows(source_schema, source_info.table, **source); !estimate) {
      LogWarning("transfer {} shows no row estimate :: {}", transfer.id, estimate.error().message());
    } else if (*estimate) {
      progress.SetEstimatedRows(one_share ? **estimate / partition.count : **estimate);
    }
  }
  std::string source_sql = SourceStatement(transfer, **source, columns);
  if (options.prepare_only) {
    // The query's columns, and no row.
    source_sql = SelectWhere(source_sql, "1=0");
  } else if (one_share) {
    RAVLEN_ASSIGN_OR_RETURN(const PartitionSplit split, PlanSplit(**source, source_sql, partition),
                            "error partitioning the source");
    source_sql = SelectPartition(**source, source_sql, split, partition.index);
    LogInfo("transfer {} reads partition {} of {}: {}", transfer.id, partition.index, partition.count, source_sql);
  }

  if (cancelled()) return Fail(Error::Cancelled());
  auto rows = (*source)->Query(source_sql);
  if (!rows) return WrapError(rows.error(), "error querying source");
  ScopeExit close_rows([&] {
    if (auto closed = (*rows)->Close(); !closed) LogError("error closing rows :: {}", closed.error().message());
  });

  if (!source_info.query.empty()) {
    auto query_columns = GetQueryColumnInfos(**rows, **source);
    if (!query_columns) return WrapError(query_columns.error(), "error getting query column infos");
    columns = std::move(*query_columns);
  }

  ForgetDeclaredTypesAcrossSystems(transfer, columns);

  if (cancelled()) return Fail(Error::Cancelled());
  if (!one_share) RAVLEN_RETURN_IF_ERROR(RunTargetSteps(TargetStepsWithColumns(transfer, **target, columns), **target));
  if (options.prepare_only) return {};

  if (transfer.merge_info) {
    // A merge that cannot work (no key, a key the source does not fill, a setting naming no column)
    // fails now, before a row is read, with what the merge itself would say.
    auto planned = DescribeFirstLoad(**target, JobOf(transfer, options), columns);
    if (!planned) return WrapError(std::move(planned).error(), "error upserting pipe files");
  }

  Status loaded;
  {
    // Joined before the row set is closed: the pipe-file writer reads it. A loader that stopped early
    // gave its queue up, so the stages before it end at their next hand-over.
    const TransferJob job = JobOf(transfer, options);
    StageTasks tasks(job);
    PipeFileQueue pipe_files = CreatePipeFiles(columns, **rows, **source, job, tasks);
    if (transfer.merge_info) {
      loaded = MergePipeFiles(pipe_files, columns, **target, job, tasks);
      if (!loaded) loaded = WrapError(loaded.error(), "error upserting pipe files");
    } else {
      loaded = InsertPipeFiles(pipe_files, columns, **target, job, tasks);
      if (!loaded) loaded = WrapError(loaded.error(), "error inserting pipe files");
    }
  }
  if (!loaded) return loaded;

  RAVLEN_RETURN_IF_ERROR(VerifyAllRowsLoaded(progress));
  progress.MarkVerified();
  return {};
}

}  // namespace

Result<PartitionSplit> PlanSplit(const System& source, std::string_view source_sql,
                                 const SourcePartitioning& partition) {
  PartitionSplit split{.column = partition.column, .count = partition.count, .by_hash = partition.by_hash};
  if (split.by_hash) return split;
  if (!partition.bounds.empty()) {
    RAVLEN_ASSIGN_OR_RETURN(split.bounds, ParsePartitionBounds(partition.bounds), "error reading the partition bounds");
    return split;
  }
  auto bounds = ReadPartitionBounds(source, source_sql, partition.column);
  if (!bounds) {
    LogInfo("splitting the source by hash :: {}", bounds.error().message());
    split.by_hash = true;
    return split;
  }
  split.bounds = *bounds;
  return split;
}

std::string SourceStatement(const Transfer& transfer, const System& source, std::span<const ColumnInfo> columns) {
  const SourceInfo& source_info = transfer.source_info;
  if (source_info.table.empty()) return source_info.query;
  return source.SelectTableQuery(
      GetSchemaPeriodTable(source_info.connection_info.schema, source_info.table, source, true), columns);
}

Status VerifyRowCounts(const Transfer& transfer, const RunOptions& options) {
  const SourceInfo& source_info = transfer.source_info;
  const TargetInfo& target_info = transfer.target_info;
  RAVLEN_ASSIGN_OR_RETURN(const SystemHandle source, OpenSystem(source_info.connection_info, transfer, options),
                          "error creating source system");
  ScopeExit close_source([&] { ClosePool(*source, "source"); });
  RAVLEN_ASSIGN_OR_RETURN(const SystemHandle target, OpenSystem(target_info.connection_info, transfer, options),
                          "error creating target system");
  ScopeExit close_target([&] { ClosePool(*target, "target"); });

  std::vector<ColumnInfo> columns;
  if (!source_info.table.empty()) {
    RAVLEN_ASSIGN_OR_RETURN(columns,
                            GetTableColumnInfos(source_info.connection_info.schema, source_info.table, *source),
                            "error getting source table column infos");
  }
  RAVLEN_ASSIGN_OR_RETURN(const int64_t source_rows, CountRows(*source, SourceStatement(transfer, *source, columns)),
                          "error counting the source's rows");
  const std::string target_table =
      GetSchemaPeriodTable(target_info.connection_info.schema, target_info.table, *target, true);
  RAVLEN_ASSIGN_OR_RETURN(const int64_t target_rows, CountRows(*target, fmt::format("SELECT * FROM {}", target_table)),
                          "error counting the target's rows");
  if (source_rows != target_rows) {
    return Fail("error verifying transfer :: the source holds {} rows and the target {}", source_rows, target_rows);
  }
  LogInfo("verified: the source and the target hold {} rows each", source_rows);
  return {};
}

Status RunTransfer(Transfer transfer, SafeTransferMap& registry, const RunOptions& options) {
  if (!transfer.progress) transfer.progress = std::make_shared<TransferProgress>();
  transfer.progress->MarkStarted();
  transfer = registry.SetStatus(transfer.id, status::kRunning, transfer);
  const Status ran = RunSteps(transfer, options);
  transfer.progress->MarkEnded();
  if (!ran) return ran;
  // Only now that its sessions are closed: a client that sees the end can start the next transfer
  // into the same table without meeting this one's locks.
  transfer = registry.SetStatus(transfer.id, status::kComplete, transfer);
  LogInfo("transfer {} complete", transfer.id);
  return {};
}

Status RunTransferCatchingUnexpected(const Transfer& transfer, SafeTransferMap& registry) {
  try {
    return RunTransfer(transfer, registry);
  } catch (const std::exception& e) {
    return Fail("unexpected failure: {}", e.what());
  } catch (...) {
    return Fail("unexpected failure: unknown exception");
  }
}

bool RecordFailedRun(Transfer& transfer, const Error& error, SafeTransferMap& registry) {
  // Besides a client's cancel or a signal, only a failing stage stops a transfer, and it records its
  // failure first.
  const bool stage_failed = transfer.ch_info && transfer.ch_info->StageError();
  if (error.IsCancelled() || (transfer.context.stop_requested() && !stage_failed)) {
    transfer.error = fmt::format("error running transfer {} :: {}", transfer.id, error.message());
    transfer = registry.SetStatus(transfer.id, status::kCancelled, transfer);
    return true;
  }
  RecordRunError(transfer, error, registry);
  return false;
}

void LogTransferSummary(const Transfer& transfer, std::string_view status) {
  if (!transfer.progress) return;
  LogInfo("{}", SummaryLine(transfer.id, status, transfer.progress->Snapshot()));
}

void CancelEveryRunningTransfer(SafeTransferMap& registry) {
  for (const auto& [id, transfer] : registry.GetEntireMap()) {
    if (transfer.status == status::kRunning || transfer.status == status::kQueued) registry.Cancel(transfer);
  }
}

void RecordRunError(Transfer& transfer, const Error& error, SafeTransferMap& registry) {
  transfer.error = fmt::format("error running transfer {} :: {}", transfer.id, error.message());
  transfer = registry.CancelAndSetStatus(transfer.id, status::kError, transfer);
  LogError("{}", transfer.error);
}

}  // namespace ravlen
