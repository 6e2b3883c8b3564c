// The process's only store of transfers: identifier to Transfer, copied in and out by value under
// one lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfers/model.h"

namespace ravlen {

// Keeps the registry's records beyond the process (the API's state folder). The registry calls it
// under its lock, so that records reach it in the order they were stored.
class TransferRecorder {
 public:
  virtual ~TransferRecorder() = default;
  virtual Status Save(const Transfer& transfer) = 0;
  virtual Status Forget(const std::string& id) = 0;
};

class SafeTransferMap {
 public:
  // From now on every record stored or deleted also goes to `recorder` (none: memory only). The
  // recorder must outlive its use: detach it before it goes away.
  void SetRecorder(TransferRecorder* recorder);

  // Stores the copy under the identifier.
  void Set(const std::string& id, const Transfer& transfer);

  // Sets the copy's status, stores it, logs "transfer <id> status set to <status>" and returns it.
  // The transfer is taken by reference and copied here, so that a caller passing `t.id` together
  // with `std::move(t)` cannot hand over an identifier that the move has already emptied.
  Transfer SetStatus(const std::string& id, std::string_view status, const Transfer& transfer);

  // Signals the copy's cancellation token before taking the lock, logs "transfer <id> cancelled", then
  // does what SetStatus does.
  Transfer CancelAndSetStatus(const std::string& id, std::string_view status, const Transfer& transfer);

  // Signals the transfer's cancellation and logs "transfer <id> cancelled". The stored status stays
  // as it is: the run records "cancelled" once it has released everything it held.
  void Cancel(const Transfer& transfer);

  // Waits until the stored status is final (neither queued nor running) or `limit` has passed, and
  // returns the stored record then; absent when none is stored by then.
  std::optional<Transfer> WaitUntilEnded(const std::string& id, std::chrono::milliseconds limit) const;

  std::optional<Transfer> Get(const std::string& id) const;

  // Copies of the entries with that status.
  std::vector<Transfer> GetWithStatus(std::string_view wanted) const;

  // Copies of all entries; later changes do not reach it.
  std::map<std::string, Transfer> GetEntireMap() const;

  void Delete(const std::string& id);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable stored_;  // notified whenever a record is stored
  std::map<std::string, Transfer> transfers_;
  TransferRecorder* recorder_ = nullptr;
};

}  // namespace ravlen
