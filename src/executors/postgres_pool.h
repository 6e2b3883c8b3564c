// The PostgreSQL executor over libpq. Exposed pieces are the pure parts, for tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "core/column.h"

namespace ravlen {

// The name a result column's type goes by: upper-case names for the built-in types the client
// knows, the type identifier in decimal for every other type.
std::string PostgresDriverTypeName(uint32_t type_oid);

// Length, precision and scale from the type modifier and size, the value kind from the type.
// Nullability is filled in separately from the catalog.
ColumnType DescribePostgresColumn(std::string name, uint32_t type_oid, int type_size, int type_modifier);

// The number at the very end of a command tag ("INSERT 0 5" gives 5, "CREATE TABLE" gives 0).
int64_t AffectedRowsFromCommandTag(std::string_view tag);

}  // namespace ravlen
