// The dialects the database tests run against, the directions of a copy between them, and what
// reading a test server back needs whatever its dialect.
//
// A test that runs per direction is a TEST_P over Direction, instantiated as
//
//   INSTANTIATE_TEST_SUITE_P(AllDirections, SomeTest, ::testing::ValuesIn(Directions()), DirectionName);
//
// so that each direction is a test of its own, named like pg_to_my, and a dialect added below
// joins every such test.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_dialect.h"
#include "support/test_dialect_mysql.h"
#include "support/test_dialect_postgresql.h"

namespace ravlen::testing {

// Every dialect with a server of scripts/test-servers.sh to run the tests against, each with its
// test_dialect_<system>.h. Systems whose servers cannot run here are tested against a scripted
// stand-in of their server instead (tests/db/mssql_fake_transfer_test.cc).
inline std::span<const TestDialect* const> TestDialects() {
  static constexpr const TestDialect* kAll[] = {&kPostgresql, &kMysql};
  return kAll;
}

inline void PrintTo(const TestDialect* dialect, std::ostream* out) { *out << dialect->type; }

struct Direction {
  const TestDialect* source;
  const TestDialect* target;

  std::string Name() const { return fmt::format("{}_to_{}", source->name, target->name); }
  bool SameSystem() const { return source == target; }
};

inline void PrintTo(const Direction& direction, std::ostream* out) { *out << direction.Name(); }

// Every source with every target, the same system included.
inline std::vector<Direction> Directions() {
  std::vector<Direction> directions;
  for (const TestDialect* source : TestDialects()) {
    for (const TestDialect* target : TestDialects()) directions.push_back({source, target});
  }
  return directions;
}

// For a test about one source's values: into every target.
inline std::vector<Direction> DirectionsFrom(const TestDialect& source) {
  std::vector<Direction> directions;
  for (const TestDialect* target : TestDialects()) directions.push_back({&source, target});
  return directions;
}

inline std::vector<Direction> DirectionsAcrossSystems() {
  std::vector<Direction> directions;
  for (const Direction& direction : Directions()) {
    if (!direction.SameSystem()) directions.push_back(direction);
  }
  return directions;
}

inline std::string DirectionName(const ::testing::TestParamInfo<Direction>& info) { return info.param.Name(); }

// What a test writes differently for each dialect sits in a table of entries, each with a `dialect`
// member; a registered dialect without an entry fails the test, which says so.
template <std::ranges::range Entries>
auto EntryFor(const Entries& entries, const TestDialect& dialect) -> const std::ranges::range_value_t<Entries>* {
  for (const auto& entry : entries) {
    if (entry.dialect == &dialect) return &entry;
  }
  ADD_FAILURE() << "this test has nothing for the " << dialect.type << " dialect yet";
  return nullptr;
}

inline void Sql(const TestDialect& dialect, std::string_view sql) {
  auto result = dialect.run(sql);
  ASSERT_EQ(result.exit_status, 0) << sql << "\n" << result.err;
}

inline void PrepareForMerges(const TestDialect& dialect) {
  if (!dialect.before_merges.empty()) Sql(dialect, dialect.before_merges);
}

// The query's output without its final line breaks.
inline std::string Scalar(const TestDialect& dialect, std::string_view sql) {
  auto result = dialect.query(sql);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  std::string out = result.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The rows of `from` in `order_by` order, one line each, every column's canonical text in hex ("-" for
// NULL) so that no value can break the listing or look like another.
inline std::string CanonicalListing(const TestDialect& dialect, std::string_view from,
                                    std::span<const ComparedColumn> columns, std::string_view order_by) {
  std::vector<std::string> texts;
  for (const ComparedColumn& column : columns)
    texts.push_back(dialect.canonical(dialect.InDialect(column.name), column.kind));
  auto result = dialect.query(dialect.row_listing(texts, from, order_by));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  return result.out;
}

using CanonicalRow = std::vector<std::optional<std::string>>;

// A listing's rows with their fields decoded, nullopt for NULL.
inline std::vector<CanonicalRow> DecodeListing(std::string_view listing) {
  std::vector<CanonicalRow> rows;
  size_t start = 0;
  for (size_t end; (end = listing.find('\n', start)) != std::string_view::npos; start = end + 1) {
    const std::string_view line = listing.substr(start, end - start);
    CanonicalRow row;
    size_t field_start = 0;
    for (;;) {
      const size_t field_end = std::min(line.find(',', field_start), line.size());
      const std::string_view field = line.substr(field_start, field_end - field_start);
      if (field == "-") {
        row.emplace_back();
      } else {
        std::string text;
        for (size_t i = 0; i + 1 < field.size(); i += 2) {
          text += static_cast<char>(std::stoi(std::string(field.substr(i, 2)), nullptr, 16));
        }
        row.emplace_back(std::move(text));
      }
      if (field_end == line.size()) break;
      field_start = field_end + 1;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Canonical texts of one kind that stand for the same value: floating-point numbers compare as
// numbers, since each system prints them its own way.
inline bool SameCanonicalValue(Kind kind, const std::string& a, const std::string& b) {
  switch (kind) {
    case Kind::kDouble: {
      const double x = std::strtod(a.c_str(), nullptr);
      const double y = std::strtod(b.c_str(), nullptr);
      return (std::isnan(x) && std::isnan(y)) || x == y;
    }
    case Kind::kSingle: {
      const auto x = static_cast<float>(std::strtod(a.c_str(), nullptr));
      const auto y = static_cast<float>(std::strtod(b.c_str(), nullptr));
      return (std::isnan(x) && std::isnan(y)) || x == y;
    }
    default: return a == b;
  }
}

inline std::string ShowCanonical(const std::optional<std::string>& value) {
  return value ? fmt::format("{:?}", *value) : std::string("NULL");
}

// Compares rows field by field, each failure naming its row and column.
inline void ExpectSameCanonicalRows(const std::vector<CanonicalRow>& target, const std::vector<CanonicalRow>& source,
                                    std::span<const ComparedColumn> columns) {
  ASSERT_EQ(target.size(), source.size());
  for (size_t r = 0; r < source.size(); ++r) {
    ASSERT_EQ(target[r].size(), columns.size()) << "row " << r;
    ASSERT_EQ(source[r].size(), columns.size()) << "row " << r;
    for (size_t c = 0; c < columns.size(); ++c) {
      const auto& a = target[r][c];
      const auto& b = source[r][c];
      const bool same = a.has_value() == b.has_value() && (!a || SameCanonicalValue(columns[c].kind, *a, *b));
      EXPECT_TRUE(same) << "row " << r << " column " << columns[c].name << ": target " << ShowCanonical(a)
                        << ", source " << ShowCanonical(b);
    }
  }
}

}  // namespace ravlen::testing
