/*
 * Keeps transfers in a map guarded by one mutex and passes each store or deletion on to an
 * optional recorder. Storing a record wakes the threads that wait for a transfer to end; they
 * recheck its status under the same mutex. Cancelling signals the stop source a transfer shares
 * with its copies, and does so without holding the mutex. A recorder failure is logged and leaves
 * the change in memory standing.
 */
#include "transfers/registry.h"

#include "common/log.h"

namespace ravlen {

namespace {

// Any status other than queued or running counts as ended, including one this code does not know.
bool IsFinal(std::string_view stored_status) {
  return stored_status != status::kQueued && stored_status != status::kRunning;
}

// A record that could not be kept is still served from memory; only a restart would lose it.
void Record(TransferRecorder* recorder, const Transfer& transfer) {
  if (recorder == nullptr) return;
  if (auto saved = recorder->Save(transfer); !saved) {
    LogError("error saving transfer {} in the state folder :: {}", transfer.id, saved.error().message());
  }
}

}  // namespace

void SafeTransferMap::SetRecorder(TransferRecorder* recorder) {
  std::lock_guard lock(mutex_);
  // Because recorder calls are made under this lock, none is still using the previous recorder
  // once this returns, and the caller may then destroy it.
  recorder_ = recorder;
}

void SafeTransferMap::Set(const std::string& id, const Transfer& transfer) {
  {
    std::lock_guard lock(mutex_);
    transfers_.insert_or_assign(id, transfer);
    Record(recorder_, transfer);
  }
  // Notified after the lock is released, so a woken waiter can take it at once.
  stored_.notify_all();
}

Transfer SafeTransferMap::SetStatus(const std::string& id, std::string_view status, const Transfer& stored) {
  Transfer transfer = stored;
  transfer.status = std::string(status);
  {
    std::lock_guard lock(mutex_);
    // Inserts when the identifier is absent, so a status set after a deletion brings the record
    // back.
    transfers_.insert_or_assign(id, transfer);
    // Logged under the lock so that the log shows status changes in the order they were stored.
    LogInfo("transfer {} status set to {}", transfer.id, status);
    Record(recorder_, transfer);
  }
  stored_.notify_all();
  return transfer;
}

Transfer SafeTransferMap::CancelAndSetStatus(const std::string& id, std::string_view status,
                                             const Transfer& transfer) {
  // The copy shares its stop state with the original, so a stop requested here reaches the tokens
  // of every copy of the transfer.
  std::stop_source cancel = transfer.cancel;
  cancel.request_stop();
  LogInfo("transfer {} cancelled", transfer.id);
  return SetStatus(id, status, transfer);
}

void SafeTransferMap::Cancel(const Transfer& transfer) {
  std::stop_source cancel = transfer.cancel;
  cancel.request_stop();
  LogInfo("transfer {} cancelled", transfer.id);
}

std::optional<Transfer> SafeTransferMap::WaitUntilEnded(const std::string& id, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // A record a clear removed meanwhile comes back when the run stores its end.
  stored_.wait_for(lock, limit, [&] {
    const auto found = transfers_.find(id);
    return found != transfers_.end() && IsFinal(found->second.status);
  });
  const auto found = transfers_.find(id);
  if (found == transfers_.end()) return std::nullopt;
  // After a timeout this can still be a queued or running record; the caller has to look at its
  // status.
  return found->second;
}

std::optional<Transfer> SafeTransferMap::Get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto found = transfers_.find(id);
  if (found == transfers_.end()) return std::nullopt;
  return found->second;
}

std::vector<Transfer> SafeTransferMap::GetWithStatus(std::string_view wanted) const {
  std::lock_guard lock(mutex_);
  std::vector<Transfer> found;
  for (const auto& [id, transfer] : transfers_) {
    if (transfer.status == wanted) found.push_back(transfer);
  }
  return found;
}

std::map<std::string, Transfer> SafeTransferMap::GetEntireMap() const {
  std::lock_guard lock(mutex_);
  return transfers_;
}

void SafeTransferMap::Delete(const std::string& id) {
  std::lock_guard lock(mutex_);
  transfers_.erase(id);
  if (recorder_ == nullptr) return;
  // Asked even when the map held no such entry, so a record kept only by the recorder is removed
  // too.
  if (auto forgotten = recorder_->Forget(id); !forgotten) {
    LogError("error removing transfer {} from the state folder :: {}", id, forgotten.error().message());
  }
}

}  // namespace ravlen
