/*
 * Keeps the one ordered list of dialect descriptors and answers each lookup from it: by type name,
 * as printable text, as loader programs and as an opened system. The list's order carries over to
 * the printed types and the loaders, so moving an entry changes both.
 */
#include "dialects/dialects.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "mssql/dialect.h"
#include "mysql/dialect.h"
#include "oracle/dialect.h"
#include "postgresql/dialect.h"
#include "snowflake/dialect.h"

namespace ravlen {

std::span<const DialectDescriptor* const> RegisteredDialects() {
  // A new dialect is its folder plus one line here.
  static const auto kDialects = std::to_array<const DialectDescriptor*>({
      &PostgresqlDialect(),
      &MysqlDialect(),
      &MssqlDialect(),
      &OracleDialect(),
      &SnowflakeDialect(),
  });
  // The span only views the array, which is static so that the view stays valid after the return.
  return kDialects;
}

const DialectDescriptor* FindDialect(std::string_view type) {
  const auto dialects = RegisteredDialects();
  const auto found = std::ranges::find(dialects, type, &DialectDescriptor::type);
  return found == dialects.end() ? nullptr : *found;
}

std::string DialectTypeList() {
  std::string list = "[";
  for (const DialectDescriptor* dialect : RegisteredDialects()) {
    // A size of 1 is the bare "[", so the first type gets no space before it.
    if (list.size() > 1) list += ' ';
    list += dialect->type;
  }
  list += ']';
  return list;
}

std::vector<LoaderProgram> DialectLoaders() {
  std::vector<LoaderProgram> loaders;
  for (const DialectDescriptor* dialect : RegisteredDialects()) {
    // A dialect without a loader adds nothing, so the result can be shorter than the registry.
    if (dialect->loader) loaders.push_back(*dialect->loader);
  }
  return loaders;
}

Result<std::unique_ptr<System>> NewSystem(const ConnectionInfo& connection, std::stop_token stop) {
  const DialectDescriptor* dialect = FindDialect(connection.type);
  if (dialect == nullptr) {
    return Fail("unsupported system type {} :: the known types are {}", connection.type, DialectTypeList());
  }
  return dialect->open(connection, std::move(stop));
}

}  // namespace ravlen
