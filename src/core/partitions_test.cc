#include "core/partitions.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fakes.h"

namespace ravlen {
namespace {

using testing::BareDialect;

std::vector<std::string> Conditions(const PartitionSplit& split) {
  const BareDialect system;
  std::vector<std::string> conditions;
  for (int index = 0; index < split.count; ++index) conditions.push_back(PartitionCondition(system, split, index, "c"));
  return conditions;
}

// Contiguous ranges: the first also takes NULLs and everything below the bounds, the last everything
// above, so that no row falls between two partitions, whatever the bounds.
TEST(PartitionCondition, RangesCoverEveryValue) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    std::string_view label;
    PartitionSplit split;
    std::vector<std::string> expected;
  } cases[] = {
      {"four of 1..1000", {.column = "c", .count = 4, .bounds = PartitionBounds{1, 1000}},
       {"(c < 251 OR c IS NULL)", "(c >= 251 AND c < 501)", "(c >= 501 AND c < 751)", "c >= 751"}},
      {"more partitions than values", {.column = "c", .count = 4, .bounds = PartitionBounds{5, 6}},
       {"(c < 6 OR c IS NULL)", "(c >= 6 AND c < 6)", "(c >= 6 AND c < 6)", "c >= 6"}},
      {"one value", {.column = "c", .count = 2, .bounds = PartitionBounds{7, 7}}, {"(c < 7 OR c IS NULL)", "c >= 7"}},
      {"the whole int64 range", {.column = "c", .count = 2, .bounds = PartitionBounds{kMin, kMax}},
       {"(c < 0 OR c IS NULL)", "c >= 0"}},
      {"negative values", {.column = "c", .count = 3, .bounds = PartitionBounds{-10, -1}},
       {"(c < -6 OR c IS NULL)", "(c >= -6 AND c < -2)", "c >= -2"}},
      {"a source without values", {.column = "c", .count = 3}, {"1=1", "1=0", "1=0"}},
      {"one partition", {.column = "c", .count = 1, .bounds = PartitionBounds{1, 9}}, {"1=1"}},
      {"by hash", {.column = "c", .count = 3, .by_hash = true},
       {"(hash(c) % 3 = 0 OR c IS NULL)", "hash(c) % 3 = 1", "hash(c) % 3 = 2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Conditions(c.split), c.expected) << c.label;
  }
}

TEST(PartitionBounds, ParseAndFormat) {
  EXPECT_EQ(ParsePartitionBounds("1,1000"), (PartitionBounds{1, 1000}));
  EXPECT_EQ(ParsePartitionBounds(" -5 , +7 "), (PartitionBounds{-5, 7}));
  EXPECT_EQ(FormatPartitionBounds({-5, 7}), "-5,7");
  for (const std::string_view bad : {"", "1", "1,", "a,b", "9,1", "1.5,2"}) {
    EXPECT_FALSE(ParsePartitionBounds(bad)) << bad;
  }
}

TEST(SelectPartition, NarrowsTheSourceStatement) {
  const BareDialect system;
  EXPECT_EQ(SelectPartition(system, "SELECT a, b FROM t", {.column = "b", .count = 2, .bounds = PartitionBounds{0, 9}}, 1),
            "SELECT * FROM (SELECT a, b FROM t) ravlen_source WHERE b >= 5");
}

}  // namespace
}  // namespace ravlen
