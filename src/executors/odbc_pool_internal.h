// What the files of the ODBC executor share: the driver's diagnostics, connections and the pool,
// statements run on them, and how each column of a row set is fetched.
#pragma once

#include <sql.h>
#include <sqltypes.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "executors/connection_pool.h"
#include "executors/executor.h"
#include "executors/odbc_pool.h"

namespace ravlen::odbc_pool_internal {

struct Diagnostics {
  std::string text;
  // An 08xxx state: the link is gone or unusable, so the connection must not go back to the pool.
  bool connection_lost = false;
};

Diagnostics ReadDiagnostics(SQLSMALLINT handle_type, SQLHANDLE handle);
std::unexpected<Error> FailWith(const Diagnostics& diagnostics);

// Disconnect failures seen while the executor closes its pool; the deleters of connections have no
// other way to report them.
class CloseProblems {
 public:
  void Begin() {
    std::lock_guard lock(mutex_);
    recording_ = true;
    text_.clear();
  }
  std::string End() {
    std::lock_guard lock(mutex_);
    recording_ = false;
    return std::move(text_);
  }
  void Record(std::string_view problem) {
    std::lock_guard lock(mutex_);
    if (!recording_) return;
    if (!text_.empty()) text_ += "; ";
    text_ += problem;
  }

 private:
  std::mutex mutex_;
  bool recording_ = false;
  std::string text_;
};

class OdbcConnection {
 public:
  OdbcConnection(SQLHDBC handle, std::shared_ptr<CloseProblems> problems)
      : handle_(handle), problems_(std::move(problems)) {}
  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;

  ~OdbcConnection() {
    if (connected_ && !SQL_SUCCEEDED(SQLDisconnect(handle_))) {
      problems_->Record(ReadDiagnostics(SQL_HANDLE_DBC, handle_).text);
      // A driver refuses to disconnect inside an open transaction (25000); without the rollback the
      // handle could not be freed either.
      SQLEndTran(SQL_HANDLE_DBC, handle_, SQL_ROLLBACK);
      SQLDisconnect(handle_);
    }
    SQLFreeHandle(SQL_HANDLE_DBC, handle_);
  }

  SQLHDBC handle() const { return handle_; }
  void SetConnected() { connected_ = true; }

 private:
  SQLHDBC handle_;
  std::shared_ptr<CloseProblems> problems_;
  bool connected_ = false;
};

using ConnectionHandle = std::unique_ptr<OdbcConnection>;
using Pool = ConnectionPool<ConnectionHandle>;

struct ConnectSettings {
  SQLHENV environment = SQL_NULL_HENV;
  std::string connection_string;      // kept only to keep passwords out of messages
  std::vector<SQLWCHAR> wide_string;  // NUL-terminated; SQLDriverConnectW wants it writable
  SQLUINTEGER login_timeout_seconds = 0;
  std::shared_ptr<CloseProblems> close_problems;
};

Result<SQLHENV> Environment();
Result<ConnectionHandle> Connect(ConnectSettings& settings);
Status CheckBracedValues(std::string_view text);

struct StatementFree {
  void operator()(SQLHSTMT handle) const { SQLFreeHandle(SQL_HANDLE_STMT, handle); }
};
using StatementHandle = std::unique_ptr<void, StatementFree>;

// Parameter texts must stay where the driver was told they are until the statement has run.
struct BoundParams {
  std::vector<std::vector<SQLWCHAR>> texts;
  std::vector<SQLLEN> lengths;
};

struct Execution {
  Pool::Lease lease;
  StatementHandle statement;
  BoundParams params;
  bool has_result = true;  // false when the statement answered SQL_NO_DATA
};

Result<Execution> Execute(Pool& pool, std::string_view sql, BindValues params);

enum class Fetch : uint8_t { kInt, kFloat, kBool, kBytes, kTimestamp, kDate, kText };

Fetch FetchFor(const OdbcColumnDescription& description);
Result<OdbcColumnDescription> DescribeColumn(SQLHSTMT statement, SQLUSMALLINT column, std::vector<SQLWCHAR>& scratch);

// The rows of an execution, with their columns described before the first row is fetched.
Result<std::unique_ptr<RowSet>> MakeOdbcRows(Execution execution, const OdbcTypeNamer& type_namer);

}  // namespace ravlen::odbc_pool_internal
