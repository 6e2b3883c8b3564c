#include "transfers/background.h"

#include <atomic>
#include <memory>
#include <utility>

#include "common/log.h"
#include "common/memory.h"
#include "common/scope_exit.h"
#include "transfers/run.h"
#include "transfers/tmp_dirs.h"

namespace ravlen {

void RunTransferToEnd(Transfer transfer, SafeTransferMap& registry, TransferMetrics* metrics) {
  // Last of all, once the run's buffers are freed.
  ScopeExit hand_back_memory([] { ReleaseFreeMemory(); });
  if (metrics) metrics->Started(transfer.id, transfer.target_info.connection_info.type, transfer.progress);
  ScopeExit fold_metrics([&] {
    if (metrics) metrics->Finished(transfer.id);
  });

  auto ran = RunTransferCatchingUnexpected(transfer, registry);
  // A failed run's status waits for its folder to go too: a client that sees the end finds nothing
  // of the transfer left.
  if (!transfer.keep_files) RemoveTransferTmpDir(transfer.tmp_dir);
  if (ran) {
    LogTransferSummary(transfer, status::kComplete);
    return;
  }
  // A client's cancel is not an error of ours: it is logged as information.
  const bool cancelled = RecordFailedRun(transfer, ran.error(), registry);
  if (cancelled) LogInfo("{}", transfer.error);
  LogTransferSummary(transfer, cancelled ? status::kCancelled : status::kError);
}

BackgroundRuns::~BackgroundRuns() { CancelAndWaitAll(); }

void BackgroundRuns::Start(Transfer transfer, SafeTransferMap& registry, TransferMetrics* metrics) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::stop_source cancel = transfer.cancel;
  std::lock_guard lock(mutex_);
  JoinFinishedLocked();
  runs_.push_back(Run{
      .thread = std::thread([transfer = std::move(transfer), &registry, metrics, finished]() mutable {
        RunTransferToEnd(std::move(transfer), registry, metrics);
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
