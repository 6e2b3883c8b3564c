// The PostgreSQL client's executor: besides statements and queries it keeps one connection for a
// series of statements and feeds files to COPY ... FROM STDIN, which only the PostgreSQL dialect uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "executors/executor.h"

namespace ravlen {

// One connection of the pool, held until the session ends, so that several statements share its
// transaction. A session that ends inside a transaction rolls it back; a connection whose state is
// unknown is closed rather than handed to the next caller.
class PostgresSession {
 public:
  virtual ~PostgresSession() = default;

  virtual Result<int64_t> Exec(std::string_view sql) = 0;
  // The first value of the first row a query answers (empty for NULL or no row).
  virtual Result<std::string> QueryValue(std::string_view sql) = 0;
  // Ends the open transaction with COMMIT, and fails when the server rolled it back instead.
  virtual Status Commit() = 0;
  // Runs `copy_statement`, a COPY ... FROM STDIN, with the bytes of the file at `path` as its data,
  // and answers the rows the server stored. When `stop` is signalled the copy is cancelled on the
  // server at once, wherever it is (sending, or waiting for a lock), and the result is a cancellation.
  virtual Result<int64_t> CopyFromFile(std::string_view copy_statement, const std::string& path,
                                       std::stop_token stop) = 0;
};

class PostgresExecutor : public DbExecutor {
 public:
  Result<std::unique_ptr<PostgresSession>> OpenSession() { return DoOpenSession(); }

 protected:
  virtual Result<std::unique_ptr<PostgresSession>> DoOpenSession() = 0;
};

// With the messages of OpenConnectionPool (open_connection_pool.h).
Result<std::unique_ptr<PostgresExecutor>> OpenPostgresPool(std::string_view name, std::string_view conninfo,
                                                           const ConnectOptions& options);

}  // namespace ravlen
