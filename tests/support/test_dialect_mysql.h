// MySQL as the database tests reach it: the MariaDB server of scripts/test-servers.sh, through the
// mariadb client.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/test_dialect.h"
#include "support/test_servers.h"

namespace ravlen::testing {

namespace internal {

inline std::string MysqlCanonical(std::string_view c, Kind kind) {
  switch (kind) {
    case Kind::kInt: return fmt::format("CAST({} AS CHAR)", c);
    case Kind::kExact:
      return fmt::format(
          "IF(LOCATE('.', CAST({0} AS CHAR)) > 0, TRIM(TRAILING '.' FROM TRIM(TRAILING '0' FROM "
          "CAST({0} AS CHAR))), CAST({0} AS CHAR))",
          c);
    case Kind::kRounded: return fmt::format("CAST(CAST({} AS DECIMAL(40,6)) AS CHAR)", c);
    case Kind::kDouble: return fmt::format("CAST({} AS CHAR)", c);
    // FLOAT prints six digits; as DOUBLE it shows the stored value exactly.
    case Kind::kSingle: return fmt::format("CAST(CAST({} AS DOUBLE) AS CHAR)", c);
    case Kind::kText: return std::string(c);
    case Kind::kJson: return std::string(c);
    case Kind::kBytes: return fmt::format("LOWER(HEX({}))", c);
    case Kind::kDate: return fmt::format("DATE_FORMAT({}, '%Y-%m-%d')", c);
    case Kind::kTimestamp: return fmt::format("DATE_FORMAT({}, '%Y-%m-%d %H:%i:%s.%f')", c);
    case Kind::kDateTime: return fmt::format("DATE_FORMAT({}, '%Y-%m-%d %H:%i:%s')", c);
    case Kind::kTime: return fmt::format("TIME_FORMAT({}, '%H:%i:%s.%f')", c);
    case Kind::kBool: return fmt::format("CAST(CAST({} AS SIGNED) AS CHAR)", c);
    // A uuid column shows its text; a binary(16) column holds the bytes.
    case Kind::kUuid:
      return fmt::format(
          "IF({0} IS NULL OR LENGTH(CAST({0} AS CHAR)) = 36, CAST({0} AS CHAR), LOWER(CONCAT_WS('-', "
          "HEX(SUBSTR({0}, 1, 4)), HEX(SUBSTR({0}, 5, 2)), HEX(SUBSTR({0}, 7, 2)), HEX(SUBSTR({0}, 9, 2)), "
          "HEX(SUBSTR({0}, 11, 6)))))",
          c);
    case Kind::kRaw: return fmt::format("CAST({} AS CHAR)", c);
  }
  return std::string(c);
}

inline std::string MysqlRowListing(std::span<const std::string> texts, std::string_view from,
                                   std::string_view order_by) {
  std::vector<std::string> fields;
  for (const std::string& text : texts) fields.push_back(fmt::format("COALESCE(LOWER(HEX({})), '-')", text));
  return fmt::format("SET time_zone = '+00:00'; SELECT CONCAT_WS(',', {}) FROM {} ORDER BY {}", fmt::join(fields, ", "),
                     from, order_by);
}

inline std::string MysqlJoined(std::string_view expression, std::string_view order_by) {
  return fmt::format("GROUP_CONCAT({} ORDER BY {} SEPARATOR ' ')", expression, order_by);
}

inline std::string MysqlLiteral(Kind kind, std::string_view text) {
  switch (kind) {
    case Kind::kInt:
    case Kind::kExact:
    case Kind::kRounded:
    case Kind::kDouble:
    case Kind::kSingle: return std::string(text);
    case Kind::kBytes: return fmt::format("x'{}'", text);
    default: break;
  }
  // Without NO_BACKSLASH_ESCAPES in the sql_mode a backslash escapes, so it is doubled as well.
  std::string quoted = "'";
  for (const char c : text) {
    quoted += c;
    if (c == '\'' || c == '\\') quoted += c;
  }
  return quoted + "'";
}

inline std::string MysqlColumnNames(std::string_view table) {
  return fmt::format(
      "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = '{}' ORDER BY ORDINAL_POSITION",
      table);
}

// A plain TEXT holds 64 KB only.
inline constexpr CreatableType kMysqlTypes[] = {
    {Kind::kInt, "bigint"},
    {Kind::kExact, "decimal(30,10)"},
    {Kind::kDouble, "double"},
    {Kind::kSingle, "float"},
    {Kind::kText, "longtext"},
    {Kind::kJson, "json"},
    {Kind::kBytes, "longblob"},
    {Kind::kDate, "date"},
    {Kind::kTimestamp, "datetime(6)"},
    {Kind::kTime, "time(6)"},
    {Kind::kBool, "tinyint(1)"},
    {Kind::kUuid, "uuid"},
};

}  // namespace internal

inline constexpr TestDialect kMysql{
    .name = "my",
    .type = "mysql",
    .connection = MysqlDsn,
    .schema = "",
    .quote = '`',
    .table_options = " DEFAULT CHARSET = utf8mb4",
    .max_identifier_length = 64,
    .before_merges = "",
    .run = RunMariadb,
    .query = QueryMariadb,
    .canonical = internal::MysqlCanonical,
    .row_listing = internal::MysqlRowListing,
    .joined = internal::MysqlJoined,
    .literal = internal::MysqlLiteral,
    .column_names = internal::MysqlColumnNames,
    .creatable_types = internal::kMysqlTypes,
};

}  // namespace ravlen::testing
