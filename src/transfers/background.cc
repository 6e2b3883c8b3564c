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

void RunTransferToEnd(Transfer transfer, SafeTransferMap& registry) {
  ScopeExit remove_folder([&] {
    if (!transfer.keep_files) RemoveTransferTmpDir(transfer.tmp_dir);
  });

  auto ran = RunTransfer(transfer, registry);
  if (ran) return;

  transfer.error = fmt::format("error running transfer {} :: {}", transfer.id, ran.error().message());
  // A cancellation with no stage failure behind it, or a status a client set, means the client
  // stopped the run: it ends "cancelled", not "error", and it is not an error of ours.
  const std::optional<Transfer> stored = registry.Get(transfer.id);
  if (ran.error().IsCancelled() || (stored && stored->status == status::kCancelled)) {
    registry.SetStatus(transfer.id, status::kCancelled, transfer);
    LogInfo("{}", transfer.error);
    return;
  }
  registry.CancelAndSetStatus(transfer.id, status::kError, transfer);
  LogError("{}", transfer.error);
}

namespace {

void RecordUnexpectedFailure(const std::string& id, std::string_view failure, SafeTransferMap& registry) {
  std::optional<Transfer> transfer = registry.Get(id);
  if (!transfer) return;
  transfer->error = fmt::format("error running transfer {} :: {}", id, failure);
  registry.CancelAndSetStatus(id, status::kError, *transfer);
  LogError("{}", transfer->error);
}

}  // namespace

BackgroundRuns::~BackgroundRuns() { CancelAndWaitAll(); }

void BackgroundRuns::Start(Transfer transfer, SafeTransferMap& registry) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::stop_source cancel = transfer.cancel;
  std::lock_guard lock(mutex_);
  JoinFinishedLocked();
  runs_.push_back(Run{
      .thread = std::thread([transfer = std::move(transfer), &registry, finished]() mutable {
        const std::string id = transfer.id;
        try {
          RunTransferToEnd(std::move(transfer), registry);
        } catch (const std::exception& e) {
          // A failure nothing expected still ends the transfer as an error rather than the process.
          RecordUnexpectedFailure(id, e.what(), registry);
        } catch (...) {
          RecordUnexpectedFailure(id, "unknown failure", registry);
        }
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
