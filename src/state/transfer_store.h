// The API's transfer records kept in an SQLite database in a state folder, so that a restart (a
// deploy, a crash, a reboot) does not forget them. A record holds what the API's answers show and
// nothing more: connection strings, user names, passwords and parameters are stored masked.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "transfers/model.h"
#include "transfers/registry.h"

struct sqlite3;

namespace ravlen {

inline constexpr std::string_view kStateDatabaseName = "transfers.db";
inline constexpr std::string_view kStateLockName = "lock";

class TransferStore final : public TransferRecorder {
 public:
  // Opens the folder (made with mode 0700 when missing) and its database, taking the folder's lock
  // for as long as the store lives: two servers writing one history would overwrite each other.
  static Result<std::unique_ptr<TransferStore>> Open(const std::filesystem::path& dir);
  ~TransferStore() override;
  TransferStore(const TransferStore&) = delete;
  TransferStore& operator=(const TransferStore&) = delete;

  // Every record, with a fresh cancellation pair each; the order is the identifiers'.
  Result<std::vector<Transfer>> LoadAll();

  // The whole record, its status and figures included.
  Status Save(const Transfer& transfer) override;
  Status Forget(const std::string& id) override;

  // The figures of transfers that are running, in one write. A record whose stored status is no
  // longer "running" keeps what it has: a final status is never overwritten by older figures.
  Status SaveProgress(std::span<const Transfer> running);

  // Removes the records that ended before `cutoff` and returns their identifiers.
  Result<std::vector<std::string>> ForgetEndedBefore(std::chrono::system_clock::time_point cutoff);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  TransferStore(std::filesystem::path dir, int lock_fd, sqlite3* db);
  Status SaveLocked(const Transfer& transfer);

  std::filesystem::path dir_;
  int lock_fd_ = -1;
  std::mutex mutex_;  // one writer at a time on the connection
  sqlite3* db_ = nullptr;
};

}  // namespace ravlen
