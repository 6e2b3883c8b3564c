// The MySQL client's executor: besides statements and queries it sends local files for LOAD DATA
// LOCAL INFILE, which only the MySQL dialect uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "executors/executor.h"

namespace ravlen {

// One message a statement left behind, as SHOW WARNINGS lists it.
struct StatementWarning {
  std::string level;
  unsigned code = 0;
  std::string message;
};

// What became of a statement that sent a local file. Such loads turn bad values into warnings
// instead of failing, so the warnings are the only verdict on the data.
struct LocalLoadOutcome {
  int64_t affected_rows = 0;
  uint64_t warning_count = 0;
  std::vector<StatementWarning> warnings;  // the first few of warning_count, in the server's order
  bool rolled_back = false;
};

enum class OnLoadWarnings {
  kKeep,      // the rows stay whatever the warnings
  kRollBack,  // the statement runs in its own transaction, undone when it leaves warnings
};

// One connection of the pool, held until the session ends, so that several loads share one
// transaction. A session that ends inside its transaction rolls it back.
class MysqlSession {
 public:
  virtual ~MysqlSession() = default;

  virtual Status Begin() = 0;
  virtual Status Commit() = 0;
  // As MysqlExecutor::ExecWithLocalFile, on the session's connection. Inside the session's
  // transaction a load never commits or rolls back by itself: `on_warnings` is taken as kKeep.
  virtual Result<LocalLoadOutcome> ExecWithLocalFile(std::string_view sql, std::string_view allowed_path,
                                                     OnLoadWarnings on_warnings, std::stop_token stop) = 0;
};

class MysqlExecutor : public DbExecutor {
 public:
  Result<std::unique_ptr<MysqlSession>> OpenSession() { return DoOpenSession(); }

  // Runs a statement that makes the client send one local file (LOAD DATA LOCAL INFILE). Only
  // `allowed_path` may be sent: the server names the file it wants, and any other name is refused.
  // The permission lasts for this statement alone. When `stop` is signalled the statement is
  // stopped on the server, its rows are rolled back and the result is a cancellation.
  Result<LocalLoadOutcome> ExecWithLocalFile(std::string_view sql, std::string_view allowed_path,
                                             OnLoadWarnings on_warnings = OnLoadWarnings::kKeep,
                                             std::stop_token stop = {}) {
    return DoExecWithLocalFile(sql, allowed_path, on_warnings, std::move(stop));
  }

 protected:
  virtual Result<LocalLoadOutcome> DoExecWithLocalFile(std::string_view sql, std::string_view allowed_path,
                                                       OnLoadWarnings on_warnings, std::stop_token stop) = 0;
  virtual Result<std::unique_ptr<MysqlSession>> DoOpenSession() = 0;
};

// With the messages of OpenConnectionPool (open_connection_pool.h).
Result<std::unique_ptr<MysqlExecutor>> OpenMysqlPool(std::string_view name, std::string_view dsn,
                                                     const ConnectOptions& options);

}  // namespace ravlen
