/*
 * Passes the arguments unchanged to the opener of the chosen client library and returns its
 * executor or error as it is.
 */
#include "executors/open_connection_pool.h"

#include "executors/mysql_executor.h"
#include "executors/postgres_executor.h"

namespace ravlen {

Result<std::unique_ptr<DbExecutor>> OpenConnectionPool(std::string_view name, std::string_view connection_string,
                                                       ClientLibrary library, const ConnectOptions& options) {
  switch (library) {
    case ClientLibrary::kLibpq: return OpenPostgresPool(name, connection_string, options);
    case ClientLibrary::kMariadb: return OpenMysqlPool(name, connection_string, options);
    case ClientLibrary::kOdbc: return OpenOdbcPool(name, connection_string, options);
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return Fail("error opening connection to {} :: unknown client library", name);
}

}  // namespace ravlen
