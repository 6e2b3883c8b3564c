/*
 * Carries out the command-line commands in the foreground and turns each outcome into an exit
 * status of 0 or 1. Apart from the snapshot hold, which only opens the source, each command starts
 * from NewTransfer, which also makes a folder on disk, so the code after it has to decide when
 * that folder goes. A partitioned source without an index is prepared once and then copied by
 * several workers that share an index counter, a stop flag and the caller's Runtime. Prepare and
 * verify go through RunOnWholeSource instead, which clears the partitioning first.
 */
#include "transfers/cli_transfer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "common/scope_exit.h"
#include "common/uuid.h"
#include "dialects/dialects.h"
#include "transfers/dry_run.h"
#include "transfers/progress_report.h"
#include "transfers/run.h"
#include "transfers/tmp_dirs.h"
#include "transfers/validation.h"

namespace ravlen {

namespace {

// A failed id is passed on as the error of `dirs`, so the one check below covers both steps and
// `*id` is only read when it holds a value.
Result<Transfer> NewTransfer(const Input& input, const Runtime& runtime) {
  auto id = NewUuidV4();
  auto dirs = id ? CreateTransferTmpDirs(runtime.tmp_root, *id) : std::unexpected(id.error());
  if (!dirs) return WrapError(std::move(dirs).error(), "error creating transfer tmp dirs");
  return BuildTransfer(*id, input, *dirs);
}

}  // namespace

int HandleCliDryRun(const Input& input, Runtime& runtime) {
  auto transfer = NewTransfer(input, runtime);
  if (!transfer) {
    LogError("{}", transfer.error().message());
    return 1;
  }
  const TransferPlan plan = PlanTransfer(*transfer, runtime.tools);
  // The folder exists only because a transfer is built with one. It can go before printing, which
  // reads nothing but the transfer and the plan in memory.
  RemoveTransferTmpDir(transfer->tmp_dir);
  std::fputs(FormatTransferPlan(*transfer, plan).c_str(), stdout);
  std::fflush(stdout);
  return plan.CouldRun() ? 0 : 1;
}

namespace {

struct CliRun {
  int exit_status = 0;
  bool cancelled = false;
};

// Builds, validates, registers and runs one transfer, with a redrawn progress line when asked.
CliRun RunOneCliTransfer(const Input& input, Runtime& runtime, bool redraw_progress) {
  auto created = NewTransfer(input, runtime);
  if (!created) {
    LogError("{}", created.error().message());
    return {.exit_status = 1};
  }
  Transfer& transfer = *created;
  if (const ValidationErrors errors = Validate(transfer, runtime.tools); !errors.empty()) {
    LogError("error validating transfer :: {}", FormatValidationErrors(errors));
    RemoveTransferTmpDir(transfer.tmp_dir);
    return {.exit_status = 1};
  }

  // Registered only once validation has passed, so a refused transfer never shows up in the
  // registry.
  runtime.registry.Set(transfer.id, transfer);
  LogInfo("created transfer {} from {} to {}", transfer.id, transfer.source_info.connection_info.name,
          transfer.target_info.connection_info.name);

  Status ran;
  {
    // The inner block ends the reporter's life before the summary and error lines below are
    // logged.
    const ProgressReporter reporter(transfer.id, transfer.progress, redraw_progress);
    ran = RunTransferCatchingUnexpected(transfer, runtime.registry);
  }
  if (!ran) {
    // This one answer decides the status in the summary, whether the folder stays, and whether
    // RunEveryPartition starts further partitions.
    const bool cancelled = RecordFailedRun(transfer, ran.error(), runtime.registry);
    if (cancelled) LogError("{}", transfer.error);
    LogTransferSummary(transfer, cancelled ? status::kCancelled : status::kError);
    // The folder of a failed transfer stays so that its files can be looked at.
    if (!cancelled) return {.exit_status = 1};
    // Stopped on request (a signal): its loaders are gone and nothing is half-loaded, but the files
    // of a stopped transfer invite loading them again by hand, so they go unless asked to stay.
    if (!transfer.keep_files) RemoveTransferTmpDir(transfer.tmp_dir);
    return {.exit_status = 1, .cancelled = true};
  }

  LogTransferSummary(transfer, status::kComplete);
  if (!transfer.keep_files) RemoveTransferTmpDir(transfer.tmp_dir);
  return {};
}

// Every partition of the source, each an ordinary transfer of one index. Each partition is all or
// nothing, so a failed one is repaired by running its index again.
int RunEveryPartition(const Input& input, Runtime& runtime, int parallel) {
  if (HandleCliPrepare(input, runtime) != 0) return 1;
  const int count = input.source_info.partition.count;
  // With 8 partitions, a `parallel` of 3 gives 3 workers, 20 gives 8, and 0 or less gives 8.
  const int at_once = parallel > 0 ? std::min(parallel, count) : count;
  std::atomic<int> next{0};
  std::atomic<bool> stopped{false};
  // Each slot starts as failed, so a partition that a stop kept from starting is still listed for
  // a rerun. A worker writes only the slots of the indexes it drew, which is why the vector needs
  // no lock.
  std::vector<CliRun> runs(static_cast<size_t>(count), CliRun{.exit_status = 1});
  {
    // Leaving this block joins the workers, so `runs` is complete before it is read below.
    std::vector<std::jthread> workers;
    for (int worker = 0; worker < at_once; ++worker) {
      workers.emplace_back([&] {
        // Each draw from the counter is atomic, so no two workers get the same index. With 5
        // partitions and 2 workers, 0 and 1 go first and whoever finishes takes 2; a worker ends
        // when it draws 5 or more. An index drawn after a stop is not run.
        for (int index = next++; index < count && !stopped; index = next++) {
          Input share = input;
          // A transfer named orders becomes orders-partition-2 for index 2.
          share.name = fmt::format("{}-partition-{}", input.name, index);
          share.source_info.partition.index = index;
          // The prepare step did these once.
          share.target_info.drop_table_if_exists = false;
          share.target_info.create_schema_if_not_exists = false;
          share.target_info.create_table_if_not_exists = false;
          runs[static_cast<size_t>(index)] = RunOneCliTransfer(share, runtime, false);
          // A stop on request starts no further partition.
          if (runs[static_cast<size_t>(index)].cancelled) stopped = true;
        }
      });
    }
  }
  std::vector<int> failed;
  for (int index = 0; index < count; ++index) {
    if (runs[static_cast<size_t>(index)].exit_status != 0) failed.push_back(index);
  }
  if (failed.empty()) {
    LogInfo("every one of the {} partitions is complete", count);
    return 0;
  }
  LogError("partitions {} of {} did not complete; each left the target as it was: run each again with "
           "-source-partition-index",
           fmt::join(failed, ", "), count);
  return 1;
}

// The prepare and verify steps concern the whole source: `step` runs on a validated transfer of it,
// whose folder goes afterwards. Returns 0 when the step succeeded, 1 on a failure (logged).
int RunOnWholeSource(Input input, Runtime& runtime, const std::function<Status(Transfer&)>& step) {
  // Without this, the step would see one share or a split instead of all the rows.
  input.source_info.partition = {};
  auto created = NewTransfer(input, runtime);
  if (!created) {
    LogError("{}", created.error().message());
    return 1;
  }
  Transfer& transfer = *created;
  // Declared after `created`, so it runs while the transfer still exists, on a validation failure
  // as well as after the step.
  ScopeExit remove_folder([&] { RemoveTransferTmpDir(transfer.tmp_dir); });
  if (const ValidationErrors errors = Validate(transfer, runtime.tools); !errors.empty()) {
    LogError("error validating transfer :: {}", FormatValidationErrors(errors));
    return 1;
  }
  return step(transfer) ? 0 : 1;
}

}  // namespace

int HandleCliTransfer(const Input& input, Runtime& runtime, int parallel) {
  const SourcePartitioning& partition = input.source_info.partition;
  // A partitioned source with an index of 0 or more is a single transfer of that share and takes
  // the path below.
  if (partition.Partitioned() && partition.index < 0) return RunEveryPartition(input, runtime, parallel);
  // The progress line is redrawn only when stderr is a terminal; workers running side by side
  // never redraw theirs.
  return RunOneCliTransfer(input, runtime, ::isatty(STDERR_FILENO) == 1).exit_status;
}

int HandleCliPrepare(const Input& input, Runtime& runtime) {
  return RunOnWholeSource(input, runtime, [&](Transfer& transfer) -> Status {
    runtime.registry.Set(transfer.id, transfer);
    if (Status prepared = RunTransfer(transfer, runtime.registry, RunOptions{.prepare_only = true}); !prepared) {
      RecordRunError(transfer, prepared.error(), runtime.registry);
      return prepared;
    }
    LogInfo("prepared target table {}", transfer.target_info.table);
    return {};
  });
}

int HandleCliVerify(const Input& input, Runtime& runtime) {
  return RunOnWholeSource(input, runtime, [](Transfer& transfer) -> Status {
    Status verified = VerifyRowCounts(transfer);
    if (!verified) LogError("{}", verified.error().message());
    return verified;
  });
}

int HandleCliHoldSnapshot(const Input& input, std::stop_token stop) {
  const ConnectionInfo& connection = input.source_info.connection_info;
  auto source = NewSystem(connection, stop);
  if (!source) {
    LogError("error creating source system :: {}", source.error().message());
    return 1;
  }
  auto held = (*source)->ExportSnapshot();
  if (!held) {
    LogError("{}", held.error().message());
    return 1;
  }
  std::printf("%s\n", (*held)->id().c_str());
  // A script reading the id through a pipe would otherwise wait for it as long as the snapshot is
  // held.
  std::fflush(stdout);
  LogInfo("holding snapshot {} of {} until stopped: give it to each partition as -source-snapshot {}",
          (*held)->id(), connection.name, (*held)->id());
  std::mutex mutex;
  std::condition_variable_any stopped;
  std::unique_lock lock(mutex);
  // The predicate is never true, so only the stop token ends this wait, at once if the stop was
  // already requested. The mutex guards no data; the wait merely requires a lock. `held` and
  // `source` stay alive until the function returns.
  stopped.wait(lock, stop, [] { return false; });
  LogInfo("released snapshot {}", (*held)->id());
  return 0;
}

}  // namespace ravlen
