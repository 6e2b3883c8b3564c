// Carrying one validated transfer from start to end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "core/system.h"
#include "core/partitions.h"
#include "transfers/model.h"
#include "transfers/registry.h"

namespace ravlen {

// What only tests change: smaller pipe files make a few rows span several files, and a stand-in
// for a server that cannot run here takes the place of a connection's dialect.
struct RunOptions {
  int64_t pipe_file_rotation_bytes = 10'000'000;
  std::function<Result<std::unique_ptr<System>>(const ConnectionInfo&)> open_system;  // empty: NewSystem
  // Only the target steps that must happen once for every share of a partitioned copy (schema,
  // drop, create): no row is read or loaded.
  bool prepare_only = false;
};

// What the pipeline stages and the target dialect see of the transfer. A stage's failure signals the
// cancellation, so that the other stages stop; the run returns it.
TransferJob JobOf(const Transfer& transfer, const RunOptions& options = {});

// Clears the source columns' declared types when the target is another system, which would not
// know them.
void ForgetDeclaredTypesAcrossSystems(const Transfer& transfer, std::vector<ColumnInfo>& columns);

// The statement that reads the whole source: the table's select (of `columns`) or the query.
std::string SourceStatement(const Transfer& transfer, const System& source, std::span<const ColumnInfo> columns);

// How a partitioned source is split: by hash when asked, else by ranges of the given bounds or of
// the column's least and greatest value; a column whose values are not integers is split by hash,
// as every partition of it decides alike.
Result<PartitionSplit> PlanSplit(const System& source, std::string_view source_sql,
                                 const SourcePartitioning& partition);

// Compares the rows of the whole source (table or query, every share) with the target table's; a
// difference fails, naming both numbers.
Status VerifyRowCounts(const Transfer& transfer, const RunOptions& options = {});

// Runs the transfer on the caller's thread and records "running" and "complete" in the registry.
// It never records "error" itself: the caller does that with the returned error.
Status RunTransfer(Transfer transfer, SafeTransferMap& registry, const RunOptions& options = {});

// RunTransfer with a failure nothing expected (a C++ exception from a library) turned into its
// error, so that it ends the transfer as an error rather than the process.
Status RunTransferCatchingUnexpected(const Transfer& transfer, SafeTransferMap& registry);

// Records a run that ended with `error` and answers whether it was cancelled. A cancellation that no
// failure set off, or a status "cancelled" a client recorded, ends the transfer "cancelled", with
// the error text "error running transfer <id> :: <cause>" and nothing logged (the caller says how
// it reports a cancel); anything else is recorded by RecordRunError.
bool RecordFailedRun(Transfer& transfer, const Error& error, SafeTransferMap& registry);

// The one line every transfer ends with on the information logger: its rows, megabytes, seconds and
// rate when complete, or, after a failure or a cancel, how far it got.
void LogTransferSummary(const Transfer& transfer, std::string_view status);

// Cancels every transfer of the registry that is queued or running, as a client's cancel does.
void CancelEveryRunningTransfer(SafeTransferMap& registry);

// Records a run that ended with `error`: the transfer's Error "error running transfer <id> :: <cause>",
// the status "error" (which signals its cancellation, so stages still working stop) and one line on
// the error logger.
void RecordRunError(Transfer& transfer, const Error& error, SafeTransferMap& registry);

}  // namespace ravlen
