// LOAD DATA LOCAL INFILE: the one file a statement may send, stopping it on the server, its warnings,
// and the session whose loads share one transaction.
#include "executors/mysql_pool_internal.h"

#include <errmsg.h>
#include <mysql.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.h"

namespace ravlen::mysql_pool_internal {
namespace {

// The one file a statement may send, and what went wrong with it. The client library calls the
// four functions below by the name the server read from the statement.
struct LocalFileGrant {
  explicit LocalFileGrant(std::string_view path) : allowed_path(path) {}
  LocalFileGrant(const LocalFileGrant&) = delete;
  LocalFileGrant& operator=(const LocalFileGrant&) = delete;
  ~LocalFileGrant() { CloseFile(); }

  void CloseFile() noexcept {
    if (file != nullptr) std::fclose(file);
    file = nullptr;
  }

  std::string allowed_path;
  std::FILE* file = nullptr;
  unsigned error_code = 0;
  std::string error;
};

constexpr size_t kLocalFileBufferBytes = size_t{1} << 20;

int OpenGrantedFile(void** handle, const char* name, void* userdata) noexcept {
  auto* grant = static_cast<LocalFileGrant*>(userdata);
  *handle = grant;
  const std::string_view requested = name != nullptr ? std::string_view(name) : std::string_view();
  if (requested != grant->allowed_path) {
    grant->error_code = CR_UNKNOWN_ERROR;
    grant->error = fmt::format("refused to send local file '{}': only '{}' may be sent by this statement", requested,
                               grant->allowed_path);
    return 1;
  }
  grant->file = std::fopen(grant->allowed_path.c_str(), "rb");
  if (grant->file == nullptr) {
    grant->error_code = CR_FILE_NOT_FOUND;
    grant->error = fmt::format("cannot open local file '{}': {}", grant->allowed_path, std::strerror(errno));
    return 1;
  }
  // The library asks for one packet's worth at a time; a large stream buffer reads the file in a
  // few hundred system calls instead of one per packet.
  std::setvbuf(grant->file, nullptr, _IOFBF, kLocalFileBufferBytes);
  return 0;
}

int ReadGrantedFile(void* handle, char* buffer, unsigned int length) noexcept {
  auto* grant = static_cast<LocalFileGrant*>(handle);
  const size_t read = std::fread(buffer, 1, length, grant->file);
  if (read < length && std::ferror(grant->file) != 0) {
    grant->error_code = CR_FILE_READ;
    grant->error = fmt::format("cannot read local file '{}': {}", grant->allowed_path, std::strerror(errno));
    return -1;
  }
  return static_cast<int>(read);
}

void EndGrantedFile(void* handle) noexcept {
  if (handle != nullptr) static_cast<LocalFileGrant*>(handle)->CloseFile();
}

int DescribeGrantError(void* handle, char* buffer, unsigned int length) noexcept {
  if (length == 0) return CR_UNKNOWN_ERROR;
  const auto* grant = static_cast<const LocalFileGrant*>(handle);
  const std::string_view message = grant != nullptr ? std::string_view(grant->error) : "unknown local file error";
  // The library uses the text as a printf format: a '%' in a path must arrive as itself.
  size_t used = 0;
  for (const char c : message) {
    const size_t needed = c == '%' ? 2 : 1;
    if (used + needed >= length) break;
    if (c == '%') buffer[used++] = '%';
    buffer[used++] = c;
  }
  buffer[used] = '\0';
  return grant != nullptr && grant->error_code != 0 ? static_cast<int>(grant->error_code) : CR_UNKNOWN_ERROR;
}

// Allows the grant's file for as long as it lives; on every way out the connection is back to
// refusing every file, with the library's own handler and no pointer to the grant left behind.
class LocalFilePermission {
 public:
  LocalFilePermission(MYSQL* connection, LocalFileGrant& grant) : connection_(connection) {
    const unsigned on = 1;
    mysql_options(connection_, MYSQL_OPT_LOCAL_INFILE, &on);
    mysql_set_local_infile_handler(connection_, OpenGrantedFile, ReadGrantedFile, EndGrantedFile, DescribeGrantError,
                                   &grant);
  }
  LocalFilePermission(const LocalFilePermission&) = delete;
  LocalFilePermission& operator=(const LocalFilePermission&) = delete;
  ~LocalFilePermission() {
    mysql_set_local_infile_handler(connection_, nullptr, nullptr, nullptr, nullptr, connection_);
    mysql_set_local_infile_default(connection_);
    const unsigned off = 0;
    mysql_options(connection_, MYSQL_OPT_LOCAL_INFILE, &off);
  }

 private:
  MYSQL* connection_;
};

// Enough to tell what went wrong without flooding a log with one line per bad row.
constexpr int kWarningsShown = 10;

Result<std::vector<StatementWarning>> ReadWarnings(MysqlPool::Lease& lease) {
  MYSQL* connection = lease.get();
  const std::string sql = fmt::format("SHOW WARNINGS LIMIT {}", kWarningsShown);
  if (mysql_real_query(connection, sql.data(), sql.size()) != 0) return StatementFailure(lease);
  MYSQL_RES* result = mysql_store_result(connection);
  if (result == nullptr) return StatementFailure(lease);
  std::vector<StatementWarning> warnings;
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    const unsigned long* lengths = mysql_fetch_lengths(result);
    auto field = [&](unsigned column_idx) {
      return row[column_idx] != nullptr ? std::string(row[column_idx], lengths[column_idx]) : std::string();
    };
    StatementWarning warning{.level = field(0), .code = 0, .message = field(2)};
    const std::string code = field(1);
    std::from_chars(code.data(), code.data() + code.size(), warning.code);
    warnings.push_back(std::move(warning));
  }
  mysql_free_result(result);
  return warnings;
}

// Stops the statement that one connection is running, from another connection of the pool, once
// `stop` is signalled: Connector/C cannot interrupt its own blocking call, and the server ends a
// statement only when told so over a second link. It lives exactly as long as the statement, and
// its destruction waits for a kill under way, so the kill never reaches a later statement.
class StatementStopper {
 public:
  StatementStopper(std::shared_ptr<MysqlPool> pool, unsigned long thread_id, std::stop_token stop)
      : pool_(std::move(pool)), thread_id_(thread_id) {
    if (!stop.stop_possible()) return;
    watcher_ = std::jthread([this, stop = std::move(stop)](std::stop_token statement_done) {
      std::mutex mutex;
      std::condition_variable_any wake;
      // Made before the lock is taken: it runs at once on this thread when `stop` is already set.
      std::stop_callback on_stop(stop, [&] {
        std::lock_guard lock(mutex);
        wake.notify_all();
      });
      std::unique_lock lock(mutex);
      wake.wait(lock, statement_done, [&] { return stop.stop_requested(); });
      if (stop.stop_requested()) Kill();
    });
  }
  StatementStopper(const StatementStopper&) = delete;
  StatementStopper& operator=(const StatementStopper&) = delete;

 private:
  void Kill() {
    auto lease = pool_->Acquire();
    auto killed = lease ? RunStatement(*lease, fmt::format("KILL QUERY {}", thread_id_))
                        : Result<int64_t>(std::unexpected(std::move(lease).error()));
    if (!killed) LogWarning("error stopping a running load :: {}", killed.error().message());
  }

  std::shared_ptr<MysqlPool> pool_;
  unsigned long thread_id_;
  std::jthread watcher_;  // last: joined before the members it uses go
};

}  // namespace

Result<LocalLoadOutcome> LoadLocalFile(const std::shared_ptr<MysqlPool>& pool, MysqlPool::Lease& lease,
                                       std::string_view sql, std::string_view allowed_path, OnLoadWarnings on_warnings,
                                       std::stop_token stop) {
  const bool own_transaction = on_warnings == OnLoadWarnings::kRollBack;
  if (own_transaction) {
    if (auto started = RunStatement(lease, "START TRANSACTION"); !started) {
      return WrapError(std::move(started).error(), "error starting the load's transaction");
    }
  }
  // A failure after the transaction began leaves nothing behind; a broken connection is closed
  // instead, which ends the transaction too.
  auto roll_back = [&] { (void)RunStatement(lease, "ROLLBACK"); };

  LocalLoadOutcome outcome;
  {
    LocalFileGrant grant(allowed_path);
    LocalFilePermission permission(lease.get(), grant);
    Result<int64_t> affected;
    {
      StatementStopper stopper(pool, mysql_thread_id(lease.get()), stop);
      affected = RunStatement(lease, sql, &outcome.warning_count);
    }
    // Stopped, or finished just as the stop came: either way none of its rows may stay.
    if (stop.stop_requested()) {
      if (own_transaction) roll_back();
      return std::unexpected(Error::Cancelled());
    }
    if (!affected) {
      if (own_transaction) roll_back();
      return std::unexpected(std::move(affected).error());
    }
    outcome.affected_rows = *affected;
  }
  if (outcome.warning_count > 0) {
    auto warnings = ReadWarnings(lease);
    if (!warnings) {
      if (own_transaction) roll_back();
      return WrapError(std::move(warnings).error(),
                       fmt::format("error reading the {} warnings of the load", outcome.warning_count));
    }
    outcome.warnings = std::move(*warnings);
  }
  if (own_transaction) {
    if (outcome.warning_count > 0) {
      // A table that keeps no transactions keeps its rows, and the rollback says so in a warning.
      uint64_t rollback_warnings = 0;
      if (auto undone = RunStatement(lease, "ROLLBACK", &rollback_warnings); !undone) {
        return WrapError(std::move(undone).error(), "error rolling back a load that left warnings");
      }
      outcome.rolled_back = rollback_warnings == 0;
    } else if (auto committed = RunStatement(lease, "COMMIT"); !committed) {
      return WrapError(std::move(committed).error(), "error committing the load");
    }
  }
  return outcome;
}

namespace {

class MysqlPoolSession final : public MysqlSession {
 public:
  MysqlPoolSession(std::shared_ptr<MysqlPool> pool, MysqlPool::Lease lease)
      : pool_(std::move(pool)), lease_(std::move(lease)) {}

  ~MysqlPoolSession() override {
    if (!in_transaction_) return;
    // Closing the connection would end the transaction the same way, had the rollback failed.
    if (!RunStatement(lease_, "ROLLBACK")) lease_.MarkBroken();
  }

  Status Begin() override {
    if (auto started = RunStatement(lease_, "START TRANSACTION"); !started) {
      return WrapError(std::move(started).error(), "error starting the load's transaction");
    }
    in_transaction_ = true;
    return {};
  }

  Status Commit() override {
    if (auto committed = RunStatement(lease_, "COMMIT"); !committed) {
      return WrapError(std::move(committed).error(), "error committing the load");
    }
    in_transaction_ = false;
    return {};
  }

  Result<LocalLoadOutcome> ExecWithLocalFile(std::string_view sql, std::string_view allowed_path,
                                             OnLoadWarnings on_warnings, std::stop_token stop) override {
    // Inside the session's transaction a load of its own would commit the rows before it; the
    // caller undoes a load with warnings by not committing.
    if (in_transaction_) on_warnings = OnLoadWarnings::kKeep;
    return LoadLocalFile(pool_, lease_, sql, allowed_path, on_warnings, std::move(stop));
  }

 private:
  std::shared_ptr<MysqlPool> pool_;
  MysqlPool::Lease lease_;
  bool in_transaction_ = false;
};

}  // namespace

std::unique_ptr<MysqlSession> MakeMysqlSession(std::shared_ptr<MysqlPool> pool, MysqlPool::Lease lease) {
  return std::make_unique<MysqlPoolSession>(std::move(pool), std::move(lease));
}

}  // namespace ravlen::mysql_pool_internal
