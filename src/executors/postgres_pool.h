// The PostgreSQL executor over libpq. Exposed pieces are the pure parts, for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "executors/executor.h"

namespace ravlen {

// The name a result column's type goes by: upper-case names for the built-in types the client
// knows, the type identifier in decimal for every other type.
std::string PostgresDriverTypeName(uint32_t type_oid);

// Length, precision and scale from the type modifier and size, the value kind from the type.
// Nullability is filled in separately from the catalog.
ColumnType DescribePostgresColumn(std::string name, uint32_t type_oid, int type_size, int type_modifier);

// The number at the very end of a command tag ("INSERT 0 5" gives 5, "CREATE TABLE" gives 0).
int64_t AffectedRowsFromCommandTag(std::string_view tag);

// One setting of a connection string as libpq reads it (URI parts percent-decoded).
struct PostgresSetting {
  std::string keyword;
  std::string value;

  friend bool operator==(const PostgresSetting&, const PostgresSetting&) = default;
};

// Reads a conninfo text or postgres:// URI as libpq does, giving every setting it makes in libpq's
// keyword order. It also checks what libpq would only check when connecting (ports, host names,
// connect_timeout), because a password holding '/' or '@' that was not percent-encoded makes a URI
// put the rest of it into the host or port, and libpq's complaint would then quote it. Messages
// keep libpq's words but never a part of the connection string.
Result<std::vector<PostgresSetting>> ParsePostgresConnectionString(std::string_view connection_string);

// libpq's own limit for each host it tries, from connect_timeout: none when the setting is absent,
// zero or negative, and never less than the 2 seconds libpq makes of smaller values.
std::optional<std::chrono::seconds> PostgresConnectTimeout(const std::vector<PostgresSetting>& settings);

// `message` with every double-quoted part from the first one that `keep` refuses up to the last
// quote of the message replaced by "***". A quoted value may itself hold quotes, so nothing after
// a refused part can be told apart from the value.
std::string MaskQuotedParts(std::string_view message, const std::function<bool(std::string_view)>& keep);

}  // namespace ravlen
