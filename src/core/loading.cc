/*
 * Takes pipe files through optional key deletion and conversion to final CSVs, then loads those
 * into the target one by one. The deletion runs as a background task between two queues, while the
 * loader loop drains the last queue on the caller's thread. Whoever stops reading abandons its
 * input queue, so a failure at the end travels back to the producers. In the other direction, a
 * stage failure is recorded in the transfer and cancels it, and the loop looks there for the real
 * reason before it reports a plain cancellation.
 */
#include "core/loading.h"

#include <filesystem>
#include <vector>

#include "common/log.h"
#include "common/scope_exit.h"
#include "core/csv.h"
#include "core/final_csvs.h"
#include "transfers/model.h"

namespace ravlen {
namespace {

// Why a loader loop ends before its queue did: a background stage that failed recorded its failure
// before signalling the cancellation, and the transfer ends with it; otherwise a client cancelled.
Error StoppedEarly(const Transfer& transfer) {
  // Without ch_info there is nowhere to look up a stage failure, so the end counts as a
  // cancellation.
  if (transfer.ch_info) {
    if (auto failure = transfer.ch_info->StageError()) return Error(std::move(*failure));
  }
  return Error::Cancelled();
}

// A file that is already gone is no error: remove then answers false and leaves the error code
// clear.
Status RemoveFinalCsv(const std::string& path) {
  std::error_code removed;
  std::filesystem::remove(path, removed);
  if (removed) return Fail("error removing final csv :: remove {}: {}", path, removed.message());
  return {};
}

using LoadCommand = Status (System::*)(const FinalCsvInfo&, const Transfer&, std::span<const ColumnInfo>,
                                       std::string_view, std::string_view) const;

// Takes every final CSV of the queue in file order and loads it with `load`. A loader that stops
// early gives the queue up, so that the stages before it stop at their next hand-over.
Status LoadFinalCsvs(const FinalCsvQueue& final_csvs, const System& target, LoadCommand load,
                     std::string_view failure_context, std::span<const ColumnInfo> columns, std::string_view schema,
                     std::string_view table, const Transfer& transfer) {
  ScopeExit abandon([&] { final_csvs->Abandon(); });
  for (;;) {
    auto final_csv = final_csvs->Receive(transfer.context);
    // Tested before the empty result, because Receive may come back empty on a stop as well as at
    // the end of the queue. In the other order a cancelled transfer would be answered as a
    // complete one. A file received just as the stop arrives is not loaded either.
    if (transfer.context.stop_requested()) return std::unexpected(StoppedEarly(transfer));
    if (!final_csv) return {};
    if (auto loaded = (target.*load)(*final_csv, transfer, columns, schema, table); !loaded) {
      // A loader stopped by the cancellation says only that; when a stage's failure set it off,
      // that failure is the reason the transfer ends.
      if (loaded.error().IsCancelled()) return std::unexpected(StoppedEarly(transfer));
      return WrapError(loaded.error(), failure_context);
    }
    // Reached only after the load succeeded, so the file of a failed load stays on disk.
    if (!transfer.keep_files) {
      if (auto removed = RemoveFinalCsv(final_csv->file_path); !removed) return removed;
    }
  }
}

// Answers a view into the transfer, which must outlive it.
std::string_view TargetSchema(const Transfer& transfer) { return transfer.target_info.connection_info.schema; }

// Drops the work tables that the merge commands recorded; a failure is logged and the next one tried.
void DropTempTables(const System& target, std::string_view schema, std::string_view table,
                    const Transfer& transfer) {
  if (!transfer.ch_info) return;
  for (const std::string& name : transfer.ch_info->TempTableNames()) {
    auto statement = target.BuildDropTempTableQuery(transfer, schema, table, name);
    // A name with no statement to run is passed over; only a drop that was run and failed is
    // logged.
    if (!statement || statement->empty()) continue;
    if (auto dropped = target.Exec(*statement); !dropped) {
      LogError("error removing temp table ({}) : {}", name, dropped.error().message());
    }
  }
}

// Deletes the target rows whose primary keys stand in the key file of each pipe file, then hands
// that pipe file on. It runs on a background task after its creator has returned, so it keeps its
// own copies of the columns and the transfer; the target and the registry are references and must
// outlive the task.
class PkDeleter {
 public:
  PkDeleter(PipeFileQueue input, PipeFileQueue output, std::span<const ColumnInfo> columns, const System& target,
            const Transfer& transfer, SafeTransferMap& registry)
      : input_(std::move(input)),
        output_(std::move(output)),
        columns_(columns.begin(), columns.end()),
        target_(target),
        formatters_(target.GetSqlFormatters()),
        transfer_(transfer),
        registry_(registry),
        prefix_(Prefix()) {
    // Key types are gathered in column order, the same order in which Prefix lists the key names.
    // Fields of the key file are matched to them by position.
    for (const ColumnInfo& column : columns_) {
      if (column.is_primary_key) key_types_.push_back(column.pipe_type);
    }
  }

  void Run() {
    // Scope exits run in reverse: the input is abandoned first, then the output closed. Both come
    // after DeleteAll has reported its failure, so a reader that sees the output end can already
    // find the reason.
    ScopeExit close_output([this] { output_->Close(); });
    ScopeExit abandon_input([this] { input_->Abandon(); });
    RunReportingUnexpected(transfer_, registry_, [this] { DeleteAll(); });
  }

 private:
  void DeleteAll() {
    while (auto pipe_file = input_->Receive(transfer_.context)) {
      if (transfer_.context.stop_requested()) return;
      if (!DeleteKeysOf(pipe_file->pk_file_path)) return;
      // The file moves on only when all its deletes have succeeded. Sent earlier, its new rows
      // could be loaded first and then be removed by the delete for the same keys.
      if (!output_->Send(std::move(*pipe_file), transfer_.context)) return;
    }
    // The loop also ends when a stop empties Receive, so completion is logged only without one.
    if (!transfer_.context.stop_requested()) LogInfo("transfer {} finished deleting pks", transfer_.id);
  }

  void Report(std::string message) { ReportStageFailure(transfer_, registry_, std::move(message)); }

  // Builds the fixed start of each statement. For key columns a and b it reads "delete from s.t
  // where (a,b) in (", to which tuples such as (1,2),(3,4) are added.
  std::string Prefix() const {
    std::string prefix = "delete from ";
    prefix += GetSchemaPeriodTable(TargetSchema(transfer_), transfer_.target_info.table, target_, true);
    prefix += " where (";
    bool first = true;
    for (const ColumnInfo& column : columns_) {
      if (!column.is_primary_key) continue;
      if (!first) prefix += ',';
      first = false;
      prefix += EscapeIfNeeded(column.name, target_);
    }
    prefix += ") in (";
    return prefix;
  }

  // Closes the list and runs it, then resets the text and the count for the next batch. After a
  // failure neither is reset, and the caller must stop.
  bool ExecStatement(std::string_view failure_context) {
    statement_ += ')';
    if (auto deleted = target_.Exec(statement_); !deleted) {
      Report(deleted.error().Wrap(failure_context).message());
      return false;
    }
    statement_ = prefix_;
    tuples_ = 0;
    return true;
  }

  bool DeleteKeysOf(const std::string& pk_file_path) {
    auto reader = CsvFileReader::Open(pk_file_path);
    if (!reader) {
      Report(reader.error().Wrap("error opening pipe file").message());
      return false;
    }
    // Starts clean for each file, so no tuple is carried from one key file into the next.
    statement_ = prefix_;
    tuples_ = 0;
    for (;;) {
      auto more = reader->Next();
      if (!more) {
        Report(more.error().Wrap("error reading csv row").message());
        return false;
      }
      if (!*more) break;
      if (tuples_ > 0) statement_ += ',';
      statement_ += '(';
      for (size_t i = 0; i < reader->field_count() && i < key_types_.size(); ++i) {
        if (i > 0) statement_ += ',';
        const std::string_view field = reader->field(i);
        // As in the pipe files: only an unquoted marker is a null.
        if (field == transfer_.null && !reader->field_quoted(i)) {
          // Written bare, without a formatter. A quoted field with the same text is real data and
          // goes on to the formatter below.
          statement_ += "null";
          continue;
        }
        const TextFormatter formatter = formatters_[PipeTypeIndex(key_types_[i])];
        if (formatter == nullptr) {
          Report(fmt::format("error formatting sql value :: no sql formatter for {}", PipeTypeName(key_types_[i])));
          return false;
        }
        // The formatter appends straight to the statement. What a failed one may leave behind is
        // never executed, because the false answer ends the whole run.
        if (auto formatted = formatter(field, statement_); !formatted) {
          Report(formatted.error().Wrap("error formatting sql value").message());
          return false;
        }
      }
      statement_ += ')';
      // With 14 keys, two statements of six run here and the last two keys are left for the end of
      // the file.
      if (++tuples_ == kTuplesPerStatement && !ExecStatement("error deleting pks in middle")) return false;
    }
    if (auto closed = reader->Close(); !closed) {
      Report(closed.error().Wrap("error closing pipe file").message());
      return false;
    }
    // After 12 keys the count is back at 0 and nothing is left to run; without this test the
    // statement would hold an empty "in ()" list.
    return tuples_ == 0 || ExecStatement("error deleting pks at end");
  }

  static constexpr int kTuplesPerStatement = 6;

  PipeFileQueue input_;
  PipeFileQueue output_;
  std::vector<ColumnInfo> columns_;
  const System& target_;
  SqlFormatters formatters_;
  Transfer transfer_;
  SafeTransferMap& registry_;
  // Members are initialized in declaration order, and Prefix() reads columns_, target_ and
  // transfer_, so this one must stay declared after them.
  const std::string prefix_;  // "delete from <table> where (<keys>) in ("
  std::vector<PipeType> key_types_;
  std::string statement_;
  int tuples_ = 0;
};

}  // namespace

Status InsertFinalCsvs(const FinalCsvQueue& final_csvs, const System& target, std::span<const ColumnInfo> columns,
                       std::string_view schema, std::string_view table, const Transfer& transfer) {
  if (auto loaded = LoadFinalCsvs(final_csvs, target, &System::RunInsertCmd, "error inserting final csv", columns,
                                  schema, table, transfer);
      !loaded) {
    return loaded;
  }
  LogInfo("transfer {} finished inserting final csvs", transfer.id);
  return {};
}

Status MergeFinalCsvs(const FinalCsvQueue& final_csvs, const System& target, std::span<const ColumnInfo> columns,
                      std::string_view schema, std::string_view table, const Transfer& transfer) {
  // Work tables go on every path, after the delete statement that reads them.
  ScopeExit drop_temp_tables([&] {
    if (!transfer.keep_temp_tables) DropTempTables(target, schema, table, transfer);
  });
  if (auto merged = LoadFinalCsvs(final_csvs, target, &System::RunMergeCmd, "error merge inserting final csv",
                                  columns, schema, table, transfer);
      !merged) {
    return merged;
  }
  // Runs after the last file has been merged. Any earlier, target rows whose match comes in a
  // later file would look unmatched and be deleted.
  if (transfer.merge_info && transfer.merge_info->delete_) {
    // A delete that cannot be built or fails leaves target rows the source no longer has, so the
    // merge is not done.
    auto statement = target.BuildMergeDeleteQuery(transfer, schema, table, "");
    if (!statement) return WrapError(statement.error(), "error building merge delete statement");
    // An empty statement means that the target has nothing to run here, which is no failure.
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
                                std::string_view, const Transfer&);

// Chains the conversion with a loader loop over the transfer's target table.
Status ConvertAndLoad(const PipeFileQueue& pipe_files, std::span<const ColumnInfo> columns, const System& target,
                      const Transfer& transfer, PipelineEnv& env, FinalCsvLoop loop, std::string_view context) {
  // Gives up the pipe files on every return, so that a stage still sending them stops when the
  // loading fails. The loop does the same for the final CSVs.
  ScopeExit abandon([&] { pipe_files->Abandon(); });
  const FinalCsvQueue final_csvs = ConvertPipeFiles(pipe_files, columns, target, transfer, env);
  RAVLEN_RETURN_IF_ERROR(loop(final_csvs, target, columns, TargetSchema(transfer), transfer.target_info.table, transfer),
                         context);
  return {};
}

}  // namespace

Status InsertPipeFiles(const PipeFileQueue& pipe_files, std::span<const ColumnInfo> columns, const System& target,
                       std::string_view text, const Transfer& transfer, PipelineEnv& env) {
  // The target may take the pipe files itself. Its status is then final, even a failure: the files
  // are not tried again through final CSVs.
  if (OverrideResult handled = target.InsertPipeFilesOverride(columns, transfer, pipe_files, text, env);
      handled.handled) {
    return handled.status;
  }
  return ConvertAndLoad(pipe_files, columns, target, transfer, env, InsertFinalCsvs, "error inserting final csvs");
}

Status MergePipeFiles(const PipeFileQueue& pipe_files, std::span<const ColumnInfo> columns, const System& target,
                      std::string_view /*text*/, const Transfer& transfer, PipelineEnv& env) {
  return ConvertAndLoad(pipe_files, columns, target, transfer, env, MergeFinalCsvs, "error upserting final csvs");
}

// Callers must read on from the returned queue. With nothing to delete it is the input queue
// itself and no task is started; otherwise the deleter consumes the input, and a second reader
// would take files away from it.
PipeFileQueue DeletePks(const PipeFileQueue& pipe_files, std::span<const ColumnInfo> columns, const System& target,
                        bool enabled, bool suppressed, const Transfer& transfer, PipelineEnv& env) {
  if (suppressed || !enabled) return pipe_files;
  PipeFileQueue output = HandOverQueue<PipeFileInfo>::Make();
  // Shared with the task's closure, which keeps the deleter alive after this function returns.
  auto deleter = std::make_shared<PkDeleter>(pipe_files, output, columns, target, transfer, env.registry);
  env.tasks.Start([deleter] { deleter->Run(); });
  return output;
}

}  // namespace ravlen
