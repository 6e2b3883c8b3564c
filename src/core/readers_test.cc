#include "core/readers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fakes.h"

namespace ravlen {
namespace {

using testing::BareDialect;
using testing::FakeDatabase;
using testing::FakeRows;

TEST(GetQueryColumnInfos, CopiesTheDriverFactsAndNeverMarksKeys) {
  FakeRows rows({{.name = "id", .database_type = "int64", .scan_type = ValueKind::kInt, .has_nullable = true},
                 {.name = "price",
                  .database_type = "decimal",
                  .scan_type = ValueKind::kText,
                  .has_precision_scale = true,
                  .precision = 12,
                  .scale = 2},
                 {.name = "label", .database_type = "varchar", .has_length = true, .length = 20}},
                {});
  ::testing::internal::CaptureStdout();
  auto columns = GetQueryColumnInfos(rows, BareDialect());
  const std::string output = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(columns) << columns.error().message();
  ASSERT_EQ(columns->size(), 3u);
  EXPECT_EQ((*columns)[0], (ColumnInfo{.name = "id",
                                       .pipe_type = PipeType::kInt64,
                                       .scan_type = "int64",
                                       .nullable_ok = true,
                                       .nullable = false}));
  EXPECT_EQ((*columns)[1], (ColumnInfo{.name = "price",
                                       .pipe_type = PipeType::kDecimal,
                                       .scan_type = "string",
                                       .decimal_ok = true,
                                       .precision = 12,
                                       .scale = 2}));
  // No scan kind: still described, with one warning naming the column.
  EXPECT_EQ((*columns)[2].scan_type, "");
  EXPECT_TRUE((*columns)[2].length_ok);
  EXPECT_THAT(output, ::testing::HasSubstr("WARNING\t"));
  EXPECT_THAT(output, ::testing::HasSubstr("error getting scantype for column label :: the driver reports no scan "
                                           "type for the database type varchar"));
}

TEST(GetQueryColumnInfos, EmptyRowSetAndFailures) {
  EXPECT_TRUE(GetQueryColumnInfos(FakeRows({}, {}), BareDialect()).value().empty());

  auto rejected = GetQueryColumnInfos(FakeRows({{.name = "a", .database_type = "int64"},
                                                {.name = "b", .database_type = "money!"}},
                                               {}),
                                      BareDialect());
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(), "error getting pipe types :: unsupported database type for bare: money!");

  FakeRows broken({{.name = "a", .database_type = "int64"}}, {});
  broken.columns_error_ = "closed";
  auto no_names = GetQueryColumnInfos(broken, BareDialect());
  ASSERT_FALSE(no_names);
  EXPECT_EQ(no_names.error().message(), "error getting column names :: closed");
}

std::vector<Value> CatalogRow(std::string_view name, std::string_view type, int64_t precision, int64_t scale,
                              int64_t length, bool primary) {
  return {Value::Text(name), Value::Text(type), Value::Int(precision), Value::Int(scale), Value::Int(length),
          Value::Bool(primary)};
}

TEST(GetTableColumnInfos, DerivesTheKnownFlagsFromTheNumbers) {
  auto database = std::make_shared<FakeDatabase>();
  database->query_rows = {CatalogRow("a", "decimal", -1, 0, -1, true), CatalogRow("b", "decimal", 0, 2, 0, false),
                          CatalogRow("c", "varchar", -1, -1, 40, false)};
  auto columns = GetTableColumnInfos("s", "t", BareDialect(database));
  ASSERT_TRUE(columns) << columns.error().message();
  ASSERT_EQ(columns->size(), 3u);
  EXPECT_FALSE((*columns)[0].decimal_ok);
  EXPECT_FALSE((*columns)[0].length_ok);
  EXPECT_TRUE((*columns)[0].is_primary_key);
  EXPECT_TRUE((*columns)[1].decimal_ok);
  EXPECT_FALSE((*columns)[1].length_ok);
  EXPECT_TRUE((*columns)[2].length_ok);
  EXPECT_EQ((*columns)[2].length, 40);
  for (const ColumnInfo& column : *columns) {
    EXPECT_FALSE(column.nullable_ok);
    EXPECT_EQ(column.scan_type, "");
  }
}

TEST(GetTableColumnInfos, ReadsTheDeclaredTypeWhereTheCatalogHasOne) {
  auto database = std::make_shared<FakeDatabase>();
  std::vector<Value> with_type = CatalogRow("a", "decimal", 12, 2, -1, false);
  with_type.push_back(Value::Text("numeric(12,2)"));
  std::vector<Value> without_type = CatalogRow("b", "nvarchar", -1, -1, -1, false);
  without_type.push_back(Value::Null());
  database->query_rows = {with_type, without_type};
  database->query_types.resize(7);
  auto columns = GetTableColumnInfos("s", "t", BareDialect(database));
  ASSERT_TRUE(columns) << columns.error().message();
  ASSERT_EQ(columns->size(), 2u);
  EXPECT_EQ((*columns)[0].declared_type, "numeric(12,2)");
  EXPECT_EQ((*columns)[1].declared_type, "");
}

TEST(GetTableColumnInfos, Failures) {
  auto database = std::make_shared<FakeDatabase>();
  auto none = GetTableColumnInfos("sales", "missing", BareDialect(database));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no columns found for table sales.missing");

  database->query_rows = {CatalogRow("a", "int64", -1, -1, -1, false), CatalogRow("geo", "geometry", -1, -1, -1, false)};
  auto rejected = GetTableColumnInfos("s", "t", BareDialect(database));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(), "error getting pipe type for column geo :: unsupported database type for bare: geometry");

  database->query_rows = {{Value::Text("a"), Value::Text("int64"), Value::Text("x"), Value::Int(0), Value::Int(0),
                           Value::Bool(false)}};
  auto unreadable = GetTableColumnInfos("s", "t", BareDialect(database));
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().message(), ::testing::StartsWith("error scanning table column infos rows :: "));
}

TEST(IndexReaders, DialectsWithoutIndexQueriesReportNoneFound) {
  auto unique = GetTableUniqueIndexInfos("s", "t", BareDialect());
  ASSERT_FALSE(unique);
  EXPECT_EQ(unique.error().message(), "no unique index found for table s.t");
  auto primary = GetTablePrimaryKeyInfos("s", "t", BareDialect());
  ASSERT_FALSE(primary);
  EXPECT_EQ(primary.error().message(), "no primary key found for table s.t");
}

}  // namespace
}  // namespace ravlen

namespace ravlen {
namespace {

// The estimate comes in whatever kind the client delivers; a null, a negative figure (statistics
// never gathered) or no row at all is no estimate.
TEST(EstimateTableRows, ReadsTheCatalogsFigureOrNone) {
  struct Case {
    const char* name;
    std::vector<std::vector<Value>> rows;
    std::optional<int64_t> expected;
  };
  const Case cases[] = {
      {"a number", {{Value::Int(1234)}}, 1234},
      {"a text", {{Value::Text("987")}}, 987},
      {"a null", {{Value::Null()}}, std::nullopt},
      {"never gathered", {{Value::Int(-1)}}, std::nullopt},
      {"no such table", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto database = std::make_shared<FakeDatabase>();
    database->query_types = {{.name = "estimate"}};
    database->query_rows = c.rows;
    BareDialect dialect(database);
    dialect.row_estimate_query = "estimate s.t";
    auto estimate = EstimateTableRows("s", "t", dialect);
    ASSERT_TRUE(estimate) << estimate.error().message();
    EXPECT_EQ(*estimate, c.expected);
    EXPECT_EQ(database->statements, std::vector<std::string>{"estimate s.t"});
  }

  // A database without the figure is not asked.
  auto database = std::make_shared<FakeDatabase>();
  EXPECT_EQ(EstimateTableRows("s", "t", BareDialect(database)).value(), std::nullopt);
  EXPECT_TRUE(database->statements.empty());

  auto garbled = std::make_shared<FakeDatabase>();
  garbled->query_types = {{.name = "estimate"}};
  garbled->query_rows = {{Value::Text("many")}};
  BareDialect dialect(garbled);
  dialect.row_estimate_query = "estimate";
  auto failed = EstimateTableRows("s", "t", dialect);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("error estimating table rows :: "));
}

TEST(ColumnModelJson, WritesEveryKey) {
  const ColumnInfo column{.name = "amount", .pipe_type = PipeType::kDecimal, .decimal_ok = true, .precision = 12,
                          .scale = 2, .length = -1};
  EXPECT_EQ(ToJson(column).dump(),
            R"({"name":"amount","pipe-type":"decimal","scan-type":"","decimal-ok":true,"precision":12,"scale":2,)"
            R"("length-ok":false,"length":-1,"nullable-ok":false,"nullable":false,"is-primary-key":false})");
  EXPECT_EQ(ToJson(IndexInfo{"t", "t_pkey", "\"a\", \"b\""}).dump(),
            R"({"table-name":"t","index-name":"t_pkey","index-columns":"\"a\", \"b\""})");
  for (size_t i = 0; i < kPipeTypeCount; ++i) {
    EXPECT_EQ(ParsePipeType(kPipeTypeNames[i]), static_cast<PipeType>(i));
  }
  EXPECT_FALSE(ParsePipeType("NVARCHAR"));
}

}  // namespace
}  // namespace ravlen
