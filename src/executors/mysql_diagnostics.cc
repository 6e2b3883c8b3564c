// The messages of failed statements, and whether a failure leaves the connection fit for reuse.
#include "executors/mysql_pool_internal.h"

#include <errmsg.h>
#include <mysql.h>

namespace ravlen::mysql_pool_internal {
namespace {

// Errors the client library raises itself (lost link, out of sync) rather than the server.
bool IsClientError(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || (code >= CER_MIN_ERROR && code <= CER_MAX_ERROR);
}

}  // namespace

Error ServerError(MYSQL* connection) {
  return Error(
      fmt::format("Error {} ({}): {}", mysql_errno(connection), mysql_sqlstate(connection), mysql_error(connection)));
}

// A failed statement leaves the connection usable after a server error; after a client error its
// state is unknown, so it is closed instead of reused.
std::unexpected<Error> StatementFailure(MysqlPool::Lease& lease) {
  MYSQL* connection = lease.get();
  if (IsClientError(mysql_errno(connection))) lease.MarkBroken();
  return std::unexpected(ServerError(connection));
}

}  // namespace ravlen::mysql_pool_internal
