#include "transfers/registry.h"

#include "common/log.h"

namespace ravlen {

void SafeTransferMap::Set(const std::string& id, const Transfer& transfer) {
  std::lock_guard lock(mutex_);
  transfers_.insert_or_assign(id, transfer);
}

Transfer SafeTransferMap::SetStatus(const std::string& id, std::string_view status, const Transfer& stored) {
  Transfer transfer = stored;
  transfer.status = std::string(status);
  std::lock_guard lock(mutex_);
  transfers_.insert_or_assign(id, transfer);
  // Logged under the lock so that the log shows status changes in the order they were stored.
  LogInfo("transfer {} status set to {}", transfer.id, status);
  return transfer;
}

Transfer SafeTransferMap::CancelAndSetStatus(const std::string& id, std::string_view status,
                                             const Transfer& transfer) {
  std::stop_source cancel = transfer.cancel;
  cancel.request_stop();
  LogInfo("transfer {} cancelled", transfer.id);
  return SetStatus(id, status, transfer);
}

std::optional<Transfer> SafeTransferMap::Get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto found = transfers_.find(id);
  if (found == transfers_.end()) return std::nullopt;
  return found->second;
}

std::map<std::string, Transfer> SafeTransferMap::GetEntireMap() const {
  std::lock_guard lock(mutex_);
  return transfers_;
}

void SafeTransferMap::Delete(const std::string& id) {
  std::lock_guard lock(mutex_);
  transfers_.erase(id);
}

}  // namespace ravlen
