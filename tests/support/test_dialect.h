// What the database tests need to know about one system to run transfers from and into its test
// server and to compare what arrived: one TestDialect per system, registered in test_dialects.h.
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/test_servers.h"

namespace ravlen::testing {

// How a compared column is rendered. Every dialect writes a value of one kind as the same text, so
// that a value reads alike on every system whatever column type the target created for it.
enum class Kind {
  kInt,
  kExact,    // an exact decimal without trailing zeros
  kRounded,  // any number, to six decimal places
  kDouble,   // compared as doubles: the systems print them differently
  kSingle,   // compared as floats
  kText,
  kJson,       // as PostgreSQL's jsonb writes the document
  kBytes,      // lowercase hex
  kDate,       // YYYY-MM-DD
  kTimestamp,  // YYYY-MM-DD HH:MM:SS.ffffff, an instant in UTC
  kDateTime,   // YYYY-MM-DD HH:MM:SS, for sources whose times have no fraction
  kTime,       // HH:MM:SS.ffffff, with 24:00:00 as itself
  kBool,       // 0 or 1
  kUuid,       // lowercase, with hyphens, whether held as text or as 16 bytes
  kRaw,        // the server's own text: for values only one system has
};

// A column to compare, named as standard SQL quotes (with "); each dialect puts its own quotes in.
// The name may be an expression of the columns.
struct ComparedColumn {
  std::string name;
  Kind kind;
};

// The column type a dialect creates for values of a kind, when tests build tables of their own.
struct CreatableType {
  Kind kind;
  std::string_view type;
};

struct TestDialect {
  std::string_view name;  // short, in test and table names: pg_to_my
  std::string_view type;  // the system type a transfer's connection names
  std::string (*connection)();
  std::string_view schema;         // the test tables' schema, empty where a connection has one database only
  char quote;                      // around identifiers
  std::string_view table_options;  // after CREATE TABLE (...), for texts in every alphabet
  size_t max_identifier_length;
  // What the test database needs before ravlen can merge into it, as the README asks of its users.
  std::string_view before_merges;
  // A statement run on the test server; a query's bare rows, one a line, fields tab- or |-separated.
  CommandResult (*run)(std::string_view sql);
  CommandResult (*query)(std::string_view sql);
  // An expression giving the column's canonical text, NULL for NULL.
  std::string (*canonical)(std::string_view column, Kind kind);
  // A query listing, in `order_by` order and with times in UTC, one line per row: each of `texts`
  // as the hex of its UTF-8 bytes, "-" for NULL, joined by commas.
  std::string (*row_listing)(std::span<const std::string> texts, std::string_view from, std::string_view order_by);
  // An aggregate joining the expression's texts of all rows with blanks, in `order_by` order.
  std::string (*joined)(std::string_view expression, std::string_view order_by);
  // A literal of the kind from its canonical text.
  std::string (*literal)(Kind kind, std::string_view canonical_text);
  // A query giving the names of a table's columns in order, one a line.
  std::string (*column_names)(std::string_view table);
  std::span<const CreatableType> creatable_types;

  std::string Quote(std::string_view identifier) const { return fmt::format("{0}{1}{0}", quote, identifier); }
  std::string Qualified(std::string_view table) const {
    return schema.empty() ? std::string(table) : fmt::format("{}.{}", schema, table);
  }
  // SQL written with standard quotes, in this dialect's.
  std::string InDialect(std::string_view sql) const {
    std::string out(sql);
    std::ranges::replace(out, '"', quote);
    return out;
  }
  std::optional<std::string_view> ColumnType(Kind kind) const {
    for (const CreatableType& creatable : creatable_types) {
      if (creatable.kind == kind) return creatable.type;
    }
    return std::nullopt;
  }
};

}  // namespace ravlen::testing
