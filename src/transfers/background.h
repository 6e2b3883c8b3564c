// Transfers that run on their own threads while the API goes on answering requests.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include "transfers/metrics.h"
#include "transfers/model.h"
#include "transfers/registry.h"

namespace ravlen {

// Runs one transfer to its end on the calling thread: the run itself, the removal of the transfer's
// folder unless it keeps its files, then the "error" status and log line when it failed, or
// "cancelled" when a client or a signal stopped it.
// With `metrics`, the transfer counts there while it runs and its figures are folded in at its end.
void RunTransferToEnd(Transfer transfer, SafeTransferMap& registry, TransferMetrics* metrics = nullptr);

// One thread per transfer. Finished threads are joined as new runs start; whatever still runs
// when this object goes away is cancelled and waited for, so no run outlives the registry it
// writes to.
class BackgroundRuns {
 public:
  BackgroundRuns() = default;
  BackgroundRuns(const BackgroundRuns&) = delete;
  BackgroundRuns& operator=(const BackgroundRuns&) = delete;
  ~BackgroundRuns();

  void Start(Transfer transfer, SafeTransferMap& registry, TransferMetrics* metrics = nullptr);

  // Runs whose thread has not ended yet.
  size_t Unfinished();

  // Cancels every unfinished run and waits for all of them.
  void CancelAndWaitAll();

 private:
  struct Run {
    std::thread thread;
    std::stop_source cancel;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void JoinFinishedLocked();

  std::mutex mutex_;
  std::list<Run> runs_;
};

}  // namespace ravlen
