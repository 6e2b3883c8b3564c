#include "executors/open_connection_pool.h"

namespace ravlen {

Result<std::unique_ptr<DbExecutor>> OpenMysqlPool(std::string_view name, std::string_view /*dsn*/,
                                                     std::chrono::seconds /*ping_limit*/) {
  return Fail("error opening connection to {} :: this client library is not built yet", name);
}

}  // namespace ravlen
