// PostgreSQL as the database tests reach it: the server of scripts/test-servers.sh, through psql.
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

inline std::string PostgresqlCanonical(std::string_view c, Kind kind) {
  switch (kind) {
    case Kind::kInt: return fmt::format("{}::text", c);
    case Kind::kExact: return fmt::format("trim_scale({}::numeric)::text", c);
    case Kind::kRounded: return fmt::format("round({}::numeric, 6)::text", c);
    case Kind::kDouble: return fmt::format("{}::float8::text", c);
    case Kind::kSingle: return fmt::format("{}::float4::text", c);
    case Kind::kText: return fmt::format("{}::text", c);
    case Kind::kJson: return fmt::format("{}::jsonb::text", c);
    case Kind::kBytes: return fmt::format("encode({}::bytea, 'hex')", c);
    case Kind::kDate: return fmt::format("to_char({}::date, 'YYYY-MM-DD')", c);
    // A timestamp without zone reads as UTC, one with a zone is shown in UTC.
    case Kind::kTimestamp: return fmt::format("to_char({}::timestamptz, 'YYYY-MM-DD HH24:MI:SS.US')", c);
    case Kind::kDateTime: return fmt::format("to_char({}::timestamptz, 'YYYY-MM-DD HH24:MI:SS')", c);
    // As an interval, so that 24:00:00 reads as itself.
    case Kind::kTime: return fmt::format("to_char({}::time::interval, 'HH24:MI:SS.US')", c);
    case Kind::kBool: return fmt::format("{}::int::text", c);
    case Kind::kUuid: return fmt::format("{}::text", c);
    case Kind::kRaw: return fmt::format("{}::text", c);
  }
  return std::string(c);
}

inline std::string PostgresqlRowListing(std::span<const std::string> texts, std::string_view from,
                                        std::string_view order_by) {
  std::vector<std::string> fields;
  for (const std::string& text : texts) {
    fields.push_back(fmt::format("coalesce(encode(convert_to({}, 'UTF8'), 'hex'), '-')", text));
  }
  return fmt::format("SET TIME ZONE 'UTC'; SELECT {} FROM {} ORDER BY {}", fmt::join(fields, " || ',' || "), from,
                     order_by);
}

inline std::string PostgresqlJoined(std::string_view expression, std::string_view order_by) {
  return fmt::format("string_agg({}, ' ' ORDER BY {})", expression, order_by);
}

inline std::string PostgresqlLiteral(Kind kind, std::string_view text) {
  switch (kind) {
    case Kind::kInt:
    case Kind::kExact:
    case Kind::kRounded:
    case Kind::kDouble:
    case Kind::kSingle: return std::string(text);
    case Kind::kBytes: return fmt::format("'\\x{}'::bytea", text);
    default: break;
  }
  // Standard strings: only the quote is doubled, a backslash is itself.
  std::string quoted = "'";
  for (const char c : text) {
    quoted += c;
    if (c == '\'') quoted += c;
  }
  return quoted + "'";
}

inline std::string PostgresqlColumnNames(std::string_view table) {
  return fmt::format(
      "SELECT column_name FROM information_schema.columns WHERE table_schema = 'public' AND "
      "table_name = '{}' ORDER BY ordinal_position",
      table);
}

inline constexpr CreatableType kPostgresqlTypes[] = {
    {Kind::kInt, "bigint"},
    {Kind::kExact, "numeric(30,10)"},
    {Kind::kDouble, "double precision"},
    {Kind::kSingle, "real"},
    {Kind::kText, "text"},
    {Kind::kJson, "jsonb"},
    {Kind::kBytes, "bytea"},
    {Kind::kDate, "date"},
    {Kind::kTimestamp, "timestamp(6)"},
    {Kind::kTime, "time(6)"},
    {Kind::kBool, "boolean"},
    {Kind::kUuid, "uuid"},
};

}  // namespace internal

inline constexpr TestDialect kPostgresql{
    .name = "pg",
    .type = "postgresql",
    .connection = PostgresUri,
    .schema = "public",
    .quote = '"',
    .table_options = "",
    .max_identifier_length = 63,
    .before_merges = "CREATE SCHEMA IF NOT EXISTS ravlen",
    .run = RunPsql,
    .query = QueryPsql,
    .canonical = internal::PostgresqlCanonical,
    .row_listing = internal::PostgresqlRowListing,
    .joined = internal::PostgresqlJoined,
    .literal = internal::PostgresqlLiteral,
    .column_names = internal::PostgresqlColumnNames,
    .creatable_types = internal::kPostgresqlTypes,
};

}  // namespace ravlen::testing
