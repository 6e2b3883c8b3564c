// Running one statement on a connection of the pool, its parameters bound as UTF-16 texts.
#include "executors/odbc_pool_internal.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace ravlen::odbc_pool_internal {

// Leases a connection, binds each parameter to a new statement and runs the SQL. The returned
// Execution carries the lease, the statement and the bound texts together, because ODBC holds
// pointers into those texts.
Result<Execution> Execute(Pool& pool, std::string_view sql, BindValues params) {
  auto lease = pool.Acquire();
  if (!lease) return std::unexpected(std::move(lease).error());
  SQLHDBC connection = lease->get()->handle();
  SQLHSTMT raw = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &raw))) {
    // No statement exists yet, so the diagnostics come from the connection handle.
    Diagnostics diagnostics = ReadDiagnostics(SQL_HANDLE_DBC, connection);
    if (diagnostics.connection_lost) lease->MarkBroken();
    return FailWith(diagnostics);
  }
  // The lease moves into the Execution here, so a lost connection is marked through
  // execution.lease from now on.
  Execution execution{.lease = std::move(*lease), .statement = StatementHandle(raw)};

  // Texts travel as UTF-16 so that no driver code page can change them on the way.
  BoundParams& bound = execution.params;
  // Both vectors reach their full size before the first bind: SQLBindParameter stores the
  // addresses and reads them only at execution, so growing a vector later would leave dangling
  // pointers.
  bound.texts.resize(params.size());
  bound.lengths.resize(params.size());
  for (size_t param_idx = 0; param_idx < params.size(); ++param_idx) {
    std::vector<SQLWCHAR>& text = bound.texts[param_idx];
    AppendUtf8AsUtf16(text, params[param_idx]);
    // Counted before the terminator is added, so "abc" is bound as 3 units and 6 bytes.
    const size_t units = text.size();
    text.push_back(0);  // a valid pointer even for the empty text
    bound.lengths[param_idx] = static_cast<SQLLEN>(units * sizeof(SQLWCHAR));
    // The column size is at least 1, so an empty text is declared one unit wide while its length
    // stays 0 bytes.
    const SQLRETURN rc = SQLBindParameter(raw, static_cast<SQLUSMALLINT>(param_idx + 1), SQL_PARAM_INPUT, SQL_C_WCHAR,
                                          SQL_WVARCHAR, std::max<SQLULEN>(units, 1), 0, text.data(),
                                          bound.lengths[param_idx], &bound.lengths[param_idx]);
    if (!SQL_SUCCEEDED(rc)) {
      return WrapError(Error(ReadDiagnostics(SQL_HANDLE_STMT, raw).text),
                       fmt::format("error binding parameter {}", param_idx + 1));
    }
  }

  std::vector<SQLWCHAR> wide_sql;
  AppendUtf8AsUtf16(wide_sql, sql);
  wide_sql.push_back(0);
  const SQLRETURN rc = SQLExecDirectW(raw, wide_sql.data(), static_cast<SQLINTEGER>(wide_sql.size() - 1));
  // ODBC answers this when a searched update or delete touched no rows. It counts as success, and
  // the row set then describes zero columns and ends at the first Next.
  if (rc == SQL_NO_DATA) {
    execution.has_result = false;
  } else if (!SQL_SUCCEEDED(rc)) {
    Diagnostics diagnostics = ReadDiagnostics(SQL_HANDLE_STMT, raw);
    if (diagnostics.connection_lost) execution.lease.MarkBroken();
    return FailWith(diagnostics);
  }
  return execution;
}

}  // namespace ravlen::odbc_pool_internal
