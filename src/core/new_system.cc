// Choosing the dialect is the one place that names every database system.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/system.h"
#include "mysql/mysql.h"
#include "postgresql/postgresql.h"
#include "transfers/model.h"

namespace ravlen {
namespace {

struct Dialect {
  std::string_view type;
  Result<std::unique_ptr<System>> (*open)(const ConnectionInfo& connection);
};

// The systems this build can open; validation refuses the others before a transfer is registered.
constexpr std::array<Dialect, 2> kDialects = {{
    {"postgresql", NewPostgresql},
    {"mysql", NewMysql},
}};

const Dialect* FindDialect(std::string_view type) {
  const auto found = std::ranges::find(kDialects, type, &Dialect::type);
  return found == kDialects.end() ? nullptr : &*found;
}

}  // namespace

bool IsSystemTypeSupported(std::string_view type) { return FindDialect(type) != nullptr; }

Result<std::unique_ptr<System>> NewSystem(const ConnectionInfo& connection) {
  if (const Dialect* dialect = FindDialect(connection.type)) return dialect->open(connection);
  if (IsSystemType(connection.type)) {
    return Fail("error opening {} db :: this version of ravlen cannot connect to {} yet", connection.type,
                connection.type);
  }
  return Fail("unsupported system type {}", connection.type);
}

}  // namespace ravlen
