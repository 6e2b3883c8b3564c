// Opening an executor: the pool is made from the connection string, then pinged once so that a
// wrong host, password or database fails the transfer before any table is touched.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "executors/executor.h"

namespace ravlen {

enum class ClientLibrary {
  kLibpq,    // PostgreSQL: libpq conninfo text or postgres:// URI
  kMariadb,  // MySQL: user:password@tcp(host:port)/dbname?parseTime=true&loc=...
  kOdbc,     // SQL Server, Oracle, Snowflake: a full ODBC connection string
};

// Failures read "error opening connection to <name> :: <cause>" when the connection string cannot be
// used, and "error pinging <name> :: <cause>" when the server cannot be reached in time.
Result<std::unique_ptr<DbExecutor>> OpenConnectionPool(std::string_view name, std::string_view connection_string,
                                                       ClientLibrary library, const ConnectOptions& options = {});

// The executors behind it, each with the same messages.
Result<std::unique_ptr<DbExecutor>> OpenOdbcPool(std::string_view name, std::string_view connection_string,
                                                 const ConnectOptions& options);

}  // namespace ravlen
