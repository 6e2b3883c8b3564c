// Running one statement on a connection of the pool to its last result.
#include "executors/mysql_pool_internal.h"

#include <mysql.h>

namespace ravlen::mysql_pool_internal {

// Runs one statement and reads every result it answers with, so that the connection is ready for
// the next one. `warnings` receives the warning count of the statement's own result.
Result<int64_t> RunStatement(MysqlPool::Lease& lease, std::string_view sql, uint64_t* warnings) {
  MYSQL* connection = lease.get();
  if (mysql_real_query(connection, sql.data(), sql.size()) != 0) return StatementFailure(lease);
  int64_t affected = 0;
  bool first = true;
  while (true) {
    if (MYSQL_RES* rows = mysql_use_result(connection)) {
      mysql_free_result(rows);  // rows nobody asked for; reading them keeps the connection usable
      if (mysql_errno(connection) != 0) return StatementFailure(lease);
    } else if (mysql_field_count(connection) != 0) {
      return StatementFailure(lease);
    } else {
      affected = static_cast<int64_t>(mysql_affected_rows(connection));
    }
    if (first && warnings != nullptr) *warnings = mysql_warning_count(connection);
    first = false;
    const int next = mysql_next_result(connection);
    if (next < 0) break;
    if (next > 0) return StatementFailure(lease);
  }
  return affected;
}

}  // namespace ravlen::mysql_pool_internal
