#include "pipeline/loading.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/scope_exit.h"
#include "pipeline/final_csvs.h"
#include "core/work_table.h"

namespace ravlen {
namespace {

// Why a loader loop ends before its queue did: a background stage that failed recorded its failure
// before signalling the cancellation, and the transfer ends with it; otherwise a client cancelled.
Error StoppedEarly(const TransferJob& transfer) {
  if (transfer.channel) {
    if (auto failure = transfer.channel->StageError()) return Error(std::move(*failure));
  }
  return Error::Cancelled();
}

Status RemoveFinalCsv(const std::string& path) {
  std::error_code removed;
  std::filesystem::remove(path, removed);
  if (removed) return Fail("error removing final csv :: remove {}: {}", path, removed.message());
  return {};
}

// Takes every final CSV of the queue in file order and loads it with `load`, which answers the rows
// the loader reported taking. A loader that stops early gives the queue up, so that the stages
// before it stop at their next hand-over.
template <typename LoadOne>
Status LoadFinalCsvs(const FinalCsvQueue& final_csvs, LoadOne load, std::string_view failure_context,
                     const TransferJob& transfer) {
  ScopeExit abandon([&] { final_csvs->Abandon(); });
  for (;;) {
    auto final_csv = final_csvs->Receive(transfer.cancellation);
    if (transfer.cancellation.stop_requested()) return std::unexpected(StoppedEarly(transfer));
    if (!final_csv) return {};
    Result<int64_t> taken = load(*final_csv);
    if (!taken) {
      // A loader stopped by the cancellation says only that; when a stage's failure set it off,
      // that failure is the reason the transfer ends.
      if (taken.error().IsCancelled()) return std::unexpected(StoppedEarly(transfer));
      transfer.progress->AddFailedLoad();
      return WrapError(taken.error(), failure_context);
    }
    if (Status complete = CheckLoadedRows(*final_csv, *taken); !complete) {
      transfer.progress->AddFailedLoad();
      return WrapError(complete.error(), failure_context);
    }
    transfer.progress->AddLoadedFile(*taken);
    if (!transfer.keep_files) {
      if (auto removed = RemoveFinalCsv(final_csv->file_path); !removed) return removed;
    }
  }
}

std::string_view TargetSchema(const TransferJob& transfer) { return transfer.target_connection.schema; }

// Drops the work tables that the merges recorded; a failure is logged and the next one tried.
void DropTempTables(const System& target, const TransferJob& transfer) {
  if (!transfer.channel) return;
  const std::vector<std::string> names = transfer.channel->TempTableNames();
  const std::vector<std::string> drops = transfer.channel->TempTableDrops();
  for (size_t i = 0; i < names.size(); ++i) {
    if (drops[i].empty()) continue;
    if (auto dropped = target.Exec(drops[i]); !dropped) {
      LogError("error removing temp table ({}) : {}", names[i], dropped.error().message());
    }
  }
}

}  // namespace

Result<LoadDescription> DescribeFirstLoad(const System& target, const TransferJob& transfer,
                                          std::span<const ColumnInfo> columns) {
  const std::string first_file =
      (std::filesystem::path(transfer.final_csv_dir) / FinalCsvName(0, target.GetFinalFileFormat(transfer).naming))
          .string();
  return target.DescribeLoad(transfer, columns, TargetSchema(transfer), transfer.target_table, first_file);
}

Status VerifyAllRowsLoaded(const TransferProgress& progress) {
  const ProgressSnapshot moved = progress.Snapshot();
  if (moved.rows_loaded != moved.rows_read) {
    return Fail("error verifying transfer :: {} rows were loaded of the {} rows read", moved.rows_loaded,
                moved.rows_read);
  }
  return {};
}

Status InsertFinalCsvs(const FinalCsvQueue& final_csvs, const System& target, std::span<const ColumnInfo> columns,
                       std::string_view schema, std::string_view table, const TransferJob& transfer) {
  auto session = target.OpenInsertSession(transfer);
  if (!session) {
    final_csvs->Abandon();
    return WrapError(std::move(session).error(), "error inserting final csv");
  }
  InsertSession& inserting = **session;
  // A session that ends without its commit takes back every row it loaded, unless each file
  // committed on its own; the figures then say so.
  bool committed = inserting.CommitsEachFile() || transfer.commit_per_file;
  ScopeExit note_rollback([&] {
    if (!committed && transfer.progress->Snapshot().rows_loaded > 0) transfer.progress->MarkRolledBack();
  });
  if (Status loaded = LoadFinalCsvs(
          final_csvs,
          [&](const FinalCsvInfo& csv) { return inserting.Insert(csv, columns, schema, table); },
          "error inserting final csv", transfer);
      !loaded) {
    return loaded;
  }
  if (!inserting.CommitsEachFile()) {
    // A cancellation after the last file still leaves the target as it was.
    if (transfer.cancellation.stop_requested()) return std::unexpected(StoppedEarly(transfer));
    // A file lost on the way would otherwise be committed as a complete copy.
    RAVLEN_RETURN_IF_ERROR(VerifyAllRowsLoaded(*transfer.progress), "error committing the inserted rows");
    RAVLEN_RETURN_IF_ERROR(inserting.Commit(), "error committing the inserted rows");
    committed = true;
  }
  LogInfo("transfer {} finished inserting final csvs", transfer.id);
  return {};
}

Status MergeFinalCsvs(const FinalCsvQueue& final_csvs, const System& target, std::span<const ColumnInfo> columns,
                      std::string_view schema, std::string_view table, const TransferJob& transfer) {
  // Work tables go on every path, after the delete statement that reads them.
  ScopeExit drop_temp_tables([&] {
    if (!transfer.keep_temp_tables) DropTempTables(target, transfer);
  });
  if (auto merged = LoadFinalCsvs(
          final_csvs,
          [&](const FinalCsvInfo& csv) -> Result<int64_t> {
            // A merge checks its own load of the file; once it ran, the file's rows are in.
            if (Status ran = MergeThroughWorkTable(target, csv, transfer, columns, schema, table); !ran) {
              return std::unexpected(std::move(ran).error());
            }
            return std::max<int64_t>(csv.row_count, 0);
          },
          "error merge inserting final csv", transfer);
      !merged) {
    return merged;
  }
  if (transfer.merge_info && transfer.merge_info->delete_) {
    // The delete takes every target row whose key no work table holds: with a file lost on the way,
    // rows the source still has would go. It runs only once every row read is known to be loaded,
    // and never after a failure or a cancel (which return above).
    if (transfer.cancellation.stop_requested()) return std::unexpected(StoppedEarly(transfer));
    RAVLEN_RETURN_IF_ERROR(VerifyAllRowsLoaded(*transfer.progress), "error merge deleting unmatched target rows");
    // A delete that cannot be built or fails leaves target rows the source no longer has, so the
    // merge is not done.
    auto statement = target.BuildMergeDeleteStatement(transfer, schema, table);
    if (!statement) return WrapError(statement.error(), "error building merge delete statement");
    if (!statement->empty()) {
      if (auto deleted = target.Exec(*statement); !deleted) {
        return WrapError(deleted.error(), "error merge deleting unmatched target rows");
      }
    }
  }
  LogInfo("transfer {} finished inserting final csvs", transfer.id);
  return {};
}

namespace {

using FinalCsvLoop = Status (*)(const FinalCsvQueue&, const System&, std::span<const ColumnInfo>, std::string_view,
                                std::string_view, const TransferJob&);

// The task between conversion and loading that a target's staging needs: each final file is staged
// while the loader loads the previous one.
class StagingTask {
 public:
  StagingTask(FinalFileStaging& staging, const TransferJob& transfer, FinalCsvQueue final_csvs,
              FinalCsvQueue staged)
      : staging_(staging),
        transfer_(transfer),
        final_csvs_(std::move(final_csvs)),
        staged_(std::move(staged)),
        // Stops on the transfer's cancellation, and when the loader has ended.
        forward_cancellation_(transfer.cancellation, [this] { stop_.request_stop(); }) {}

  void Run() {
    ScopeExit release([&] {
      final_csvs_->Abandon();
      staged_->Close();
    });
    const std::stop_token stop = stop_.get_token();
    for (;;) {
      std::optional<FinalCsvInfo> csv = final_csvs_->Receive(stop);
      if (!csv) break;
      if (Status staged = staging_.Stage(*csv); !staged) return Report(staged.error());
      if (!staged_->Send(std::move(*csv), stop)) return;
    }
    if (!stop.stop_requested()) staging_.Finished();
  }

  void Stop() { stop_.request_stop(); }

  // Read once the task has ended.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  // The transfer learns of the failure through its cancellation; the failure is also kept, so that
  // a loader that found the staged queue closed cannot end as if every file had come.
  void Report(const Error& error) {
    failure_ = error;
    ReportStageFailure(transfer_, failure_->message());
  }

  FinalFileStaging& staging_;
  TransferJob transfer_;
  FinalCsvQueue final_csvs_;
  FinalCsvQueue staged_;
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> forward_cancellation_;
  std::optional<Error> failure_;
};

Status LoadThroughStaging(FinalFileStaging& staging, const FinalCsvQueue& final_csvs, std::span<const ColumnInfo> columns,
                          const System& target, const TransferJob& transfer, FinalCsvLoop loop) {
  const FinalCsvQueue staged = FinalCsvQueue::element_type::Make();
  StagingTask task(staging, transfer, final_csvs, staged);
  // A jthread: should the loader unwind, the staging still ends (its queues are given up) and is joined.
  std::jthread staging_thread([&] { RunReportingUnexpected(transfer, [&] { task.Run(); }); });
  Status loaded = loop(staged, target, columns, TargetSchema(transfer), transfer.target_table, transfer);
  task.Stop();
  staging_thread.join();
  if (loaded && task.failure()) loaded = std::unexpected(*task.failure());
  if (!loaded) staging.Discard();
  return loaded;
}

// Chains the conversion (and the target's staging, if it has one) with a loader loop over the
// transfer's target table. This is where a transfer's loading enters the target dialect.
Status ConvertAndLoad(const PipeFileQueue& pipe_files, std::span<const ColumnInfo> columns, const System& target,
                      const TransferJob& transfer, StageTasks& tasks, FinalCsvLoop loop, std::string_view context) {
  ScopeExit abandon([&] { pipe_files->Abandon(); });
  const std::unique_ptr<FinalFileStaging> staging = target.OpenFinalFileStaging(transfer);
  // Asked before anything is converted: a target that cannot take the files takes none.
  if (staging) RAVLEN_RETURN_IF_ERROR(staging->Prepare(), context);
  RAVLEN_ASSIGN_OR_RETURN(
      std::unique_ptr<FinalFileEncoder> encoder,
      target.PlanFinalFileEncoder(transfer, columns, TargetSchema(transfer), transfer.target_table),
      fmt::format("{} :: error planning the final files", context));
  const FinalCsvQueue final_csvs = ConvertPipeFiles(pipe_files, columns, target, transfer, tasks, std::move(encoder));
  Status loaded = staging ? LoadThroughStaging(*staging, final_csvs, columns, target, transfer, loop)
                          : loop(final_csvs, target, columns, TargetSchema(transfer), transfer.target_table, transfer);
  RAVLEN_RETURN_IF_ERROR(std::move(loaded), context);
  return {};
}

}  // namespace

Status InsertPipeFiles(const PipeFileQueue& pipe_files, std::span<const ColumnInfo> columns, const System& target,
                       const TransferJob& transfer, StageTasks& tasks) {
  return ConvertAndLoad(pipe_files, columns, target, transfer, tasks, InsertFinalCsvs, "error inserting final csvs");
}

Status MergePipeFiles(const PipeFileQueue& pipe_files, std::span<const ColumnInfo> columns, const System& target,
                      const TransferJob& transfer, StageTasks& tasks) {
  return ConvertAndLoad(pipe_files, columns, target, transfer, tasks, MergeFinalCsvs, "error upserting final csvs");
}

}  // namespace ravlen
