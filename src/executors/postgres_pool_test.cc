#include "executors/postgres_pool.h"

#include <gtest/gtest.h>

namespace ravlen {
namespace {

TEST(DescribePostgresColumn, ReadsSizesFromTheTypeModifier) {
  const struct {
    uint32_t oid;
    int size;
    int modifier;
    bool has_length;
    int64_t length;
    bool has_precision_scale;
    int64_t precision;
    int64_t scale;
  } cases[] = {
      {1043, -1, 24, true, 20, false, 0, 0},                   // varchar(20)
      {1042, -1, 9, true, 5, false, 0, 0},                     // char(5)
      {1042, -1, 4, false, 0, false, 0, 0},                    // a modifier of 4 holds no length
      {1700, -1, 4 + (10 << 16) + 2, false, 0, true, 10, 2},   // numeric(10,2)
      {1700, -1, -1, false, 0, false, 0, 0},                   // numeric
      {1700, -1, 3, false, 0, false, 0, 0},                    // too small to hold precision; no size either
      {23, 4, -1, false, 0, false, 0, 0},                      // integer
      {1083, 8, 3, true, 8, false, 0, 0},                      // time(3): the size stands in
      {1560, -1, 8, false, 0, false, 0, 0},                    // bit(8): no size to fall back on
  };
  for (const auto& c : cases) {
    const ColumnType column = DescribePostgresColumn("c", c.oid, c.size, c.modifier);
    EXPECT_EQ(column.has_length, c.has_length) << c.oid << " " << c.modifier;
    EXPECT_EQ(column.length, c.length) << c.oid << " " << c.modifier;
    EXPECT_EQ(column.has_precision_scale, c.has_precision_scale) << c.oid << " " << c.modifier;
    EXPECT_EQ(column.precision, c.precision) << c.oid;
    EXPECT_EQ(column.scale, c.scale) << c.oid;
    EXPECT_FALSE(column.has_nullable);
  }
}

TEST(PostgresDriverTypeName, NamesBuiltInTypesAndNumbersTheRest) {
  EXPECT_EQ(PostgresDriverTypeName(23), "INT4");
  EXPECT_EQ(PostgresDriverTypeName(1042), "BPCHAR");
  EXPECT_EQ(PostgresDriverTypeName(1184), "TIMESTAMPTZ");
  EXPECT_EQ(PostgresDriverTypeName(142), "142");
  EXPECT_EQ(PostgresDriverTypeName(3802), "JSONB");
  EXPECT_EQ(PostgresDriverTypeName(790), "790");
}

TEST(AffectedRowsFromCommandTag, TakesTheTrailingNumber) {
  EXPECT_EQ(AffectedRowsFromCommandTag("INSERT 0 5"), 5);
  EXPECT_EQ(AffectedRowsFromCommandTag("UPDATE 12"), 12);
  EXPECT_EQ(AffectedRowsFromCommandTag("CREATE TABLE"), 0);
  EXPECT_EQ(AffectedRowsFromCommandTag(""), 0);
}

}  // namespace
}  // namespace ravlen
