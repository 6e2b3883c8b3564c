// Choosing the dialect is the one place that names every database system.
#include <fmt/format.h>

#include "core/system.h"
#include "mysql/mysql.h"
#include "postgresql/postgresql.h"
#include "transfers/model.h"

namespace ravlen {

Result<std::unique_ptr<System>> NewSystem(const ConnectionInfo& connection) {
  if (connection.type == "postgresql") return NewPostgresql(connection);
  if (connection.type == "mysql") return NewMysql(connection);
  if (connection.type == "mssql" || connection.type == "oracle" || connection.type == "snowflake") {
    return Fail("error opening {} db :: this version of ravlen cannot connect to {} yet", connection.type,
                connection.type);
  }
  return Fail("unsupported system type {}", connection.type);
}

}  // namespace ravlen
