// The ODBC executor: statements and queries over a pool of driver connections, and its opening.
#include "executors/odbc_pool.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/interruptible.h"
#include "common/log.h"
#include "executors/odbc_pool_internal.h"
#include "executors/open_connection_pool.h"

namespace ravlen {
namespace {

using odbc_pool_internal::CheckBracedValues;
using odbc_pool_internal::CloseProblems;
using odbc_pool_internal::Connect;
using odbc_pool_internal::ConnectionHandle;
using odbc_pool_internal::ConnectSettings;
using odbc_pool_internal::Diagnostics;
using odbc_pool_internal::Environment;
using odbc_pool_internal::Execute;
using odbc_pool_internal::FailWith;
using odbc_pool_internal::MakeOdbcRows;
using odbc_pool_internal::Pool;
using odbc_pool_internal::ReadDiagnostics;

// Both kinds of statement go through Execute, whose answer carries the leased connection together
// with the statement and its parameters. That answer must live as long as the statement is used.
class OdbcExecutor final : public DbExecutor {
 public:
  OdbcExecutor(std::string name, std::shared_ptr<Pool> pool, std::shared_ptr<CloseProblems> close_problems,
               OdbcTypeNamer type_namer)
      : name_(std::move(name)),
        pool_(std::move(pool)),
        close_problems_(std::move(close_problems)),
        type_namer_(std::move(type_namer)) {}

  // Connections report a failed disconnect from their destructors, and CloseProblems keeps such
  // reports only between Begin and End. The pool must therefore be closed between the two.
  // `log_errors` adds a log line; the failure is returned either way.
  Status Close(bool log_errors) override {
    close_problems_->Begin();
    pool_->Close();
    const std::string problems = close_problems_->End();
    if (problems.empty()) return {};
    if (log_errors) LogError("error closing {} connection pool :: {}", name_, problems);
    return Fail("error closing {} connection pool :: {}", name_, problems);
  }

 protected:
  // Answers the row count of the first result only; the results after it are walked through for
  // their errors, and their counts are not added.
  Result<int64_t> DoExec(std::string_view sql, BindValues params) override {
    auto execution = Execute(*pool_, sql, params);
    if (!execution) return std::unexpected(std::move(execution).error());
    // After SQL_NO_DATA there is nothing to count, so the answer is 0 rows and not an error.
    if (!execution->has_result) return 0;
    SQLHSTMT stmt = execution->statement.get();
    SQLLEN count = 0;
    // Read before SQLMoreResults, which moves the statement on to the next result and its count.
    if (!SQL_SUCCEEDED(SQLRowCount(stmt, &count))) return FailWith(ReadDiagnostics(SQL_HANDLE_STMT, stmt));
    // The later statements of a batch report their failures only when their results are asked for.
    for (;;) {
      const SQLRETURN rc = SQLMoreResults(stmt);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) {
        Diagnostics diagnostics = ReadDiagnostics(SQL_HANDLE_STMT, stmt);
        // Marked while `execution` still holds the lease, because returning ends the lease and a
        // dead link must not serve another statement.
        if (diagnostics.connection_lost) execution->lease.MarkBroken();
        return FailWith(diagnostics);
      }
    }
    // Drivers answer -1 when they have no count, as after DDL or a SELECT; callers get 0 instead.
    return std::max<int64_t>(count, 0);
  }

  // The execution is moved on whole, so that the lease, the statement and the parameter buffers
  // stay together while the rows are read.
  Result<std::unique_ptr<RowSet>> DoQuery(std::string_view sql, BindValues params) override {
    auto execution = Execute(*pool_, sql, params);
    if (!execution) return std::unexpected(std::move(execution).error());
    return MakeOdbcRows(std::move(*execution), type_namer_);
  }

 private:
  std::string name_;
  std::shared_ptr<Pool> pool_;
  // The same object that Connect gives to each connection, which is how their destructors reach
  // Close.
  std::shared_ptr<CloseProblems> close_problems_;
  OdbcTypeNamer type_namer_;
};

}  // namespace

Result<std::unique_ptr<DbExecutor>> OpenOdbcPool(std::string_view name, std::string_view connection_string,
                                                 const ConnectOptions& options, OdbcTypeNamer type_namer) {
  const std::string opening = fmt::format("error opening connection to {}", name);
  if (connection_string.empty()) return Fail("{} :: the connection string is empty", opening);
  // Checked before the string goes to the driver manager; the refusal gives the attribute's number
  // and none of its text.
  if (auto checked = CheckBracedValues(connection_string); !checked) return WrapError(std::move(checked).error(), opening);
  auto environment = Environment();
  if (!environment) return WrapError(environment.error(), opening);

  auto settings = std::make_shared<ConnectSettings>();
  settings->environment = *environment;
  // Holds the password from the options too, so RedactPasswords can find that one as well as one
  // written in the string.
  settings->connection_string = WithPasswordIfNone(connection_string, options.password);
  AppendUtf8AsUtf16(settings->wide_string, settings->connection_string);
  // Connect passes SQL_NTS as the length, so the text must end in a NUL.
  settings->wide_string.push_back(0);
  // A negative limit becomes 0, which ODBC takes as no time-out; cast directly, -1 would turn into
  // 4294967295 seconds.
  settings->login_timeout_seconds = static_cast<SQLUINTEGER>(std::max<int64_t>(options.ping_limit.count(), 0));
  settings->close_problems = std::make_shared<CloseProblems>();

  // ODBC's asynchronous connect is optional for a driver (psqlODBC has none), so the blocking one
  // runs beside the caller, bounded by the login time-out, and a cancel does not wait for it.
  auto pool = Pool::Make([settings, stop = options.stop] {
    // Both lambdas share ownership of `settings`, so a connect still running after a cancel keeps
    // its strings and its problem list alive.
    return ConnectUnlessStopped<ConnectionHandle>(stop, [settings] { return Connect(*settings); });
  });
  // The ping is the first connection; it stays in the pool for the first statement.
  if (auto lease = pool->Acquire(); !lease)
    return WrapError(std::move(lease).error(), fmt::format("error pinging {}", name));
  return std::make_unique<OdbcExecutor>(std::string(name), std::move(pool), settings->close_problems,
                                        std::move(type_namer));
}

Result<std::unique_ptr<DbExecutor>> OpenOdbcPool(std::string_view name, std::string_view connection_string,
                                                 const ConnectOptions& options) {
  // nullptr makes an empty namer, so columns keep the driver's own type names.
  return OpenOdbcPool(name, connection_string, options, nullptr);
}

}  // namespace ravlen
