#include "transfers/background.h"

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <memory>
#include <utility>

#include "common/log.h"
#include "common/scope_exit.h"
#include "transfers/run.h"
#include "transfers/tmp_dirs.h"

namespace ravlen {

namespace {

// The run, with a failure nothing expected (a C++ exception from a library) turned into its error,
// so that it ends the transfer as an error rather than the process.
Status RunCatchingUnexpected(const Transfer& transfer, SafeTransferMap& registry) {
  try {
    return RunTransfer(transfer, registry);
  } catch (const std::exception& e) {
    return Fail("unexpected failure: {}", e.what());
  } catch (...) {
    return Fail("unexpected failure");
  }
}

}  // namespace

void RunTransferToEnd(Transfer transfer, SafeTransferMap& registry) {
  ScopeExit remove_folder([&] {
    if (!transfer.keep_files) RemoveTransferTmpDir(transfer.tmp_dir);
  });

  auto ran = RunCatchingUnexpected(transfer, registry);
  if (ran) return;

  // A cancellation with no stage failure behind it, or a status a client set, means the client
  // stopped the run: it ends "cancelled", not "error", and it is not an error of ours.
  const std::optional<Transfer> stored = registry.Get(transfer.id);
  if (ran.error().IsCancelled() || (stored && stored->status == status::kCancelled)) {
    transfer.error = fmt::format("error running transfer {} :: {}", transfer.id, ran.error().message());
    registry.SetStatus(transfer.id, status::kCancelled, transfer);
    LogInfo("{}", transfer.error);
    return;
  }
  RecordRunError(transfer, ran.error(), registry);
}

BackgroundRuns::~BackgroundRuns() { CancelAndWaitAll(); }

void BackgroundRuns::Start(Transfer transfer, SafeTransferMap& registry) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::stop_source cancel = transfer.cancel;
  std::lock_guard lock(mutex_);
  JoinFinishedLocked();
  runs_.push_back(Run{
      .thread = std::thread([transfer = std::move(transfer), &registry, finished]() mutable {
        RunTransferToEnd(std::move(transfer), registry);
        finished->store(true, std::memory_order_release);
      }),
      .cancel = std::move(cancel),
      .finished = std::move(finished),
  });
}

size_t BackgroundRuns::Unfinished() {
  std::lock_guard lock(mutex_);
  JoinFinishedLocked();
  return runs_.size();
}

void BackgroundRuns::CancelAndWaitAll() {
  std::list<Run> runs;
  {
    std::lock_guard lock(mutex_);
    runs.swap(runs_);
  }
  for (Run& run : runs) run.cancel.request_stop();
  for (Run& run : runs) run.thread.join();
}

void BackgroundRuns::JoinFinishedLocked() {
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->finished->load(std::memory_order_acquire)) {
      it->thread.join();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace ravlen
