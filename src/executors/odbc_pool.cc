#include "executors/open_connection_pool.h"

namespace ravlen {

Result<std::unique_ptr<DbExecutor>> OpenOdbcPool(std::string_view name, std::string_view /*connection_string*/,
                                                     std::chrono::seconds /*ping_limit*/) {
  return Fail("error opening connection to {} :: this client library is not built yet", name);
}

}  // namespace ravlen
