/*
 * Checks the Snowflake dialect's type mapping, quoting, catalog and key queries, select lists and
 * DDL without a live database. Most tests build a fixture whose dialect talks to a scripted
 * database: a test scripts answers under a fragment of the SQL, calls the dialect or the shared
 * readers on top of it, then compares the result, the error text or the logged statements. Answers
 * have to be scripted before the call that reads them, and the log grows over a whole test, so
 * each test starts a fixture of its own. The last test instead opens a connection through the ODBC
 * driver manager.
 */
#include "snowflake/snowflake.h"

#include <sql.h>
#include <sqlext.h>

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/column_names.h"
#include "core/readers.h"
#include "support/odbc_dialect_tests.h"
#include "support/scripted_executor.h"

namespace ravlen {
namespace {

using ::testing::HasSubstr;

using SnowflakeFixture = testing::ScriptedDialect<Snowflake>;

// What Snowflake's ODBC driver reports for a result column (its type name and SQL type code), the
// name the driver type table reads, and the pipe type that name stands for (nothing when refused).
struct DescriptionCase {
  // Matched after upper-casing, so "byteint" and "BYTEINT" are the same name here.
  std::string type_name;
  // Decides only when the name is neither a known synonym nor one of the deliberately unmapped
  // types.
  SQLSMALLINT sql_type;
  // Does double duty: it is the name the first step must return, and for a refused type it is also
  // the name the error message must end with.
  std::string expected;
  std::optional<PipeType> pipe_type;
};

// The rows follow the order of the lookups: known name, unmapped name, type code, then whatever is
// left. "NUMBER(38,0)" is in neither name list, so SQL_DECIMAL makes it FIXED. "SOMETHING" has a
// code with no mapping either, so it keeps its own name and is refused under it.
TEST(SnowflakeDriverTypeName, NamesEveryTypeFromTheDriversDescription) {
  const DescriptionCase cases[] = {
      {"NUMBER", SQL_DECIMAL, "FIXED", PipeType::kDecimal},
      {"DECIMAL", SQL_DECIMAL, "FIXED", PipeType::kDecimal},
      {"BIGINT", SQL_BIGINT, "FIXED", PipeType::kDecimal},
      {"byteint", SQL_TINYINT, "FIXED", PipeType::kDecimal},
      {"FIXED", SQL_DECIMAL, "FIXED", PipeType::kDecimal},
      {"FLOAT", SQL_DOUBLE, "REAL", PipeType::kFloat64},
      {"DOUBLE PRECISION", SQL_DOUBLE, "REAL", PipeType::kFloat64},
      {"float4", SQL_DOUBLE, "REAL", PipeType::kFloat64},
      {"VARCHAR", SQL_VARCHAR, "TEXT", PipeType::kNvarchar},
      {"VARCHAR", SQL_WVARCHAR, "TEXT", PipeType::kNvarchar},
      {"STRING", SQL_WLONGVARCHAR, "TEXT", PipeType::kNvarchar},
      {"CHARACTER", SQL_CHAR, "TEXT", PipeType::kNvarchar},
      {"BINARY", SQL_BINARY, "BINARY", PipeType::kVarbinary},
      {"VARBINARY", SQL_VARBINARY, "BINARY", PipeType::kVarbinary},
      {"BOOLEAN", SQL_BIT, "BOOLEAN", PipeType::kBool},
      {"DATE", SQL_TYPE_DATE, "DATE", PipeType::kDate},
      {"TIME", SQL_TYPE_TIME, "TIME", PipeType::kTime},
      // The three timestamps share one code; only the name tells them apart.
      {"TIMESTAMP_NTZ", SQL_TYPE_TIMESTAMP, "TIMESTAMP_NTZ", PipeType::kDatetime},
      {"TIMESTAMP_LTZ", SQL_TYPE_TIMESTAMP, "TIMESTAMP_LTZ", PipeType::kDatetimetz},
      {"timestamp_tz", SQL_TYPE_TIMESTAMP, "TIMESTAMP_TZ", PipeType::kDatetimetz},
      {"DATETIME", SQL_TYPE_TIMESTAMP, "TIMESTAMP_NTZ", PipeType::kDatetime},
      {"VARIANT", SQL_VARCHAR, "VARIANT", PipeType::kNvarchar},
      {"OBJECT", SQL_VARCHAR, "OBJECT", PipeType::kNvarchar},
      {"ARRAY", SQL_VARCHAR, "ARRAY", PipeType::kNvarchar},
      // Older drivers name nothing and report Snowflake's own codes.
      {"", 2000, "TIMESTAMP_LTZ", PipeType::kDatetimetz},
      {"", 2001, "TIMESTAMP_TZ", PipeType::kDatetimetz},
      {"", 2002, "TIMESTAMP_NTZ", PipeType::kDatetime},
      {"", 2003, "ARRAY", PipeType::kNvarchar},
      {"", 2004, "OBJECT", PipeType::kNvarchar},
      {"", 2005, "VARIANT", PipeType::kNvarchar},
      {"", SQL_NUMERIC, "FIXED", PipeType::kDecimal},
      {"", SQL_INTEGER, "FIXED", PipeType::kDecimal},
      {"", SQL_REAL, "REAL", PipeType::kFloat64},
      {"", SQL_WLONGVARCHAR, "TEXT", PipeType::kNvarchar},
      {"", SQL_BIT, "BOOLEAN", PipeType::kBool},
      {"", SQL_TYPE_DATE, "DATE", PipeType::kDate},
      {"", SQL_TYPE_TIME, "TIME", PipeType::kTime},
      {"", SQL_TYPE_TIMESTAMP, "TIMESTAMP_NTZ", PipeType::kDatetime},
      {"", SQL_LONGVARBINARY, "BINARY", PipeType::kVarbinary},
      // Types no table maps keep a name the refusal can show, even where the code alone would map.
      {"GEOGRAPHY", SQL_BINARY, "GEOGRAPHY", std::nullopt},
      {"geometry", SQL_BINARY, "GEOMETRY", std::nullopt},
      {"VECTOR", SQL_VARCHAR, "VECTOR", std::nullopt},
      {"TIMESTAMP", SQL_TYPE_TIMESTAMP, "TIMESTAMP", std::nullopt},  // which one is a session setting
      {"", SQL_GUID, "SQL TYPE -11", std::nullopt},
      // A driver's own spelling of a type it describes by a known code goes by the code.
      {"NVARCHAR2", SQL_WVARCHAR, "TEXT", PipeType::kNvarchar},
      {"NUMBER(38,0)", SQL_DECIMAL, "FIXED", PipeType::kDecimal},
      {"SOMETHING", SQL_GUID, "SOMETHING", std::nullopt},
  };
  SnowflakeFixture f;
  for (const DescriptionCase& c : cases) {
    SCOPED_TRACE(c.type_name + " " + std::to_string(c.sql_type));
    // Both steps run in the order a query's result columns take them: the description becomes a
    // driver table name, and that name is then looked up as the column's database_type.
    const std::string name = SnowflakeDriverTypeName({.name = "c", .sql_type = c.sql_type, .type_name = c.type_name});
    EXPECT_EQ(name, c.expected);
    // The second argument is ignored by this dialect; only database_type counts.
    auto pipe_type = f.dialect.DriverTypeToPipeType(ColumnType{.name = "c", .database_type = name}, "");
    if (c.pipe_type) {
      EXPECT_EQ(pipe_type, *c.pipe_type);
    } else {
      // An assertion that stops the test, because the next line reads error(), which only a failed
      // result has.
      ASSERT_FALSE(pipe_type.has_value());
      // The message carries the upper-cased name, so a column reported as "geometry" is refused as
      // GEOMETRY.
      EXPECT_EQ(pipe_type.error().message(), "unsupported database type for snowflake: " + name);
    }
  }
}

// The catalog lookup does no case folding and knows no synonyms, unlike the path for result
// columns, which upper-cases and translates the name first.
TEST(Snowflake, MapsTheCatalogsTypeNamesExactly) {
  SnowflakeFixture f;
  const std::pair<std::string_view, PipeType> mapped[] = {
      {"BOOLEAN", PipeType::kBool},
      {"NUMBER", PipeType::kDecimal},
      {"FLOAT", PipeType::kFloat64},
      {"DATE", PipeType::kDate},
      {"TIME", PipeType::kTime},
      {"TIMESTAMP_NTZ", PipeType::kDatetime},
      {"TIMESTAMP_LTZ", PipeType::kDatetimetz},
      {"TIMESTAMP_TZ", PipeType::kDatetimetz},
      {"TEXT", PipeType::kNvarchar},
      // JSON texts all three: an OBJECT written as hex bytes would no longer be the same value.
      {"VARIANT", PipeType::kNvarchar},
      {"ARRAY", PipeType::kNvarchar},
      {"OBJECT", PipeType::kNvarchar},
      {"BINARY", PipeType::kVarbinary},
      {"GEOGRAPHY", PipeType::kVarbinary},
      {"GEOMETRY", PipeType::kVarbinary},
  };
  for (const auto& [name, type] : mapped) EXPECT_EQ(f.dialect.DbTypeToPipeType(name), type) << name;
  // The driver table's names and lower-case spellings are no catalog's.
  for (std::string_view name : {"VECTOR", "number", "FIXED", "REAL", "VARCHAR", ""}) {
    // FIXED and REAL exist only in the driver table, where the catalog says NUMBER and FLOAT.
    // Accepting them here would mean the two tables had been mixed up.
    auto refused = f.dialect.DbTypeToPipeType(name);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().message(), fmt::format("unsupported database type for snowflake: {}", name));
  }
  // The reverse mix-up: NUMBER is a catalog name, and the driver lookup accepts it only once
  // SnowflakeDriverTypeName has turned it into FIXED.
  auto driver = f.dialect.DriverTypeToPipeType(ColumnType{.name = "c", .database_type = "NUMBER"}, "");
  ASSERT_FALSE(driver.has_value());
  EXPECT_EQ(driver.error().message(), "unsupported database type for snowflake: NUMBER");
}

// A source column and the type text a new Snowflake table must declare for it.
struct CreateCase {
  ColumnInfo column;
  std::string expected;
};

// `ok` set to false stands for a source that declared no precision, in which case both numbers
// must be ignored. `type` lets a money column carry a precision and scale, to show that they do
// not change its fixed number(19,4).
ColumnInfo Decimal(int64_t precision, int64_t scale, bool ok = true, PipeType type = PipeType::kDecimal) {
  return {.name = "amount", .pipe_type = type, .decimal_ok = ok, .precision = precision, .scale = scale};
}

// The decimal rows depend on the order of the checks. Decimal(70, 10, false) must be caught as
// undeclared before the 38-digit limit is tested, or it would be refused. Decimal(12, -1) passes
// that limit and only then falls back for its negative scale. Decimal(2, 5) comes last: its scale
// exceeds its precision, so the scale is used for both.
TEST(Snowflake, CreatesColumnTypesThatHoldTheValues) {
  SnowflakeFixture f;
  const CreateCase cases[] = {
      {{.pipe_type = PipeType::kBool}, "boolean"},
      {{.pipe_type = PipeType::kInt16}, "number"},
      {{.pipe_type = PipeType::kInt64}, "number"},
      {Decimal(10, 2), "number(10,2)"},
      {Decimal(38, 0), "number(38,0)"},
      {Decimal(38, 38), "number(38,38)"},
      {Decimal(0, 0, false), "number(38,18)"},    // PostgreSQL's bare numeric
      {Decimal(70, 10, false), "number(38,18)"},  // no declared precision: the digits mean nothing
      {Decimal(0, 2), "number(38,18)"},
      {Decimal(12, -1), "number(38,18)"},  // how the readers write an unknown scale
      {Decimal(2, 5), "number(5,5)"},      // Oracle's number(2,5): below 0.001, five digits
      {Decimal(19, 4, true, PipeType::kMoney), "number(19,4)"},
      {{.pipe_type = PipeType::kMoney}, "number(19,4)"},
      {{.pipe_type = PipeType::kFloat32}, "real"},
      {{.pipe_type = PipeType::kFloat64}, "real"},
      {{.pipe_type = PipeType::kDate}, "date"},
      {{.pipe_type = PipeType::kTime}, "time"},
      {{.pipe_type = PipeType::kDatetime}, "datetime"},
      {{.pipe_type = PipeType::kDatetimetz}, "timestamp_tz"},
      {{.pipe_type = PipeType::kVarchar, .length_ok = true, .length = 10}, "text"},
      {{.pipe_type = PipeType::kNtext}, "text"},
      {{.pipe_type = PipeType::kXml}, "text"},
      {{.pipe_type = PipeType::kVarbit}, "text"},
      {{.pipe_type = PipeType::kJson}, "variant"},
      {{.pipe_type = PipeType::kVarbinary, .length_ok = true, .length = 16}, "varbinary"},
      {{.pipe_type = PipeType::kBlob}, "varbinary"},
      {{.pipe_type = PipeType::kUuid}, "varbinary"},
  };
  for (const CreateCase& c : cases) {
    // Names the failing row, since many rows share one pipe type and differ only in precision and
    // scale.
    SCOPED_TRACE(fmt::format("{} ({},{}) -> {}", PipeTypeName(c.column.pipe_type), c.column.precision, c.column.scale,
                             c.expected));
    EXPECT_EQ(f.dialect.PipeTypeToCreateType(c.column), c.expected);
  }
  // The first two exceed 38 by precision, the third by scale alone. Without the scale check,
  // (38,39) would reach the branch for a scale above the precision and come out as number(39,39),
  // wider than Snowflake allows.
  for (const ColumnInfo& wide : {Decimal(39, 0), Decimal(65, 30), Decimal(38, 39)}) {
    auto refused = f.dialect.PipeTypeToCreateType(wide);
    ASSERT_FALSE(refused.has_value());
    // The message repeats the numbers the source declared, not adjusted ones, so a user can find
    // the column in the source.
    EXPECT_EQ(refused.error().message(),
              fmt::format("unsupported decimal for snowflake: column amount is decimal({},{}), wider than the 38 "
                          "digits of snowflake's number",
                          wide.precision, wide.scale));
  }
}

TEST(Snowflake, QuotesEveryNameExactlyAndKnowsItsReservedWords) {
  SnowflakeFixture f;
  // A double quote inside a name is doubled, so it cannot end the quoted identifier early.
  EXPECT_EQ(f.dialect.Escape("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(f.dialect.Escape("ORDERS"), "\"ORDERS\"");
  EXPECT_EQ(GetSchemaPeriodTable("PUBLIC", "ORDERS", f.dialect, true), "\"PUBLIC\".\"ORDERS\"");
  // Schema and table are quoted separately with the dot outside the quotes; case, the space and
  // inner quotes all survive.
  EXPECT_EQ(GetSchemaPeriodTable("sales", "Order \"Lines\"", f.dialect, true), "\"sales\".\"Order \"\"Lines\"\"\"");
  // "alter" and "with" are the first and last words of the sorted list, so both ends of the binary
  // search are covered.
  for (std::string_view word : {"select", "current_timestamp", "with", "alter", "using"}) {
    EXPECT_TRUE(f.dialect.IsReservedKeyword(word)) << word;
  }
  // The search compares whole words in exact case: upper-case spellings miss, and "selects" does
  // not match through its prefix.
  for (std::string_view word : {"Select", "SELECT", "number", "user", "selects", ""}) {
    EXPECT_FALSE(f.dialect.IsReservedKeyword(word)) << word;
  }
  // A name written bare reads as upper case.
  EXPECT_TRUE(SameUnquotedName("orders", "ORDERS", f.dialect));
  // Swapping the arguments changes the answer, so this is no case-blind comparison: the bare name
  // folds to ORDERS, which is not the catalog's orders.
  EXPECT_FALSE(SameUnquotedName("ORDERS", "orders", f.dialect));
}

TEST(SnowflakeStringLiteral, DoublesQuotesAndBackslashes) {
  EXPECT_EQ(SnowflakeStringLiteral("ORDERS"), "'ORDERS'");
  EXPECT_EQ(SnowflakeStringLiteral("O'Brien"), "'O''Brien'");
  // The text is a, backslash, quote, b, backslash. Each backslash and the quote come out twice.
  // The final backslash matters most: left single, it would escape the closing quote and the
  // literal would run on into the rest of the statement.
  EXPECT_EQ(SnowflakeStringLiteral("a\\'b\\"), "'a\\\\''b\\\\'");
  EXPECT_EQ(SnowflakeStringLiteral(""), "''");
}

TEST(Snowflake, ColumnQueryComparesNamesAsTheCatalogHoldsThem) {
  SnowflakeFixture f;
  // The schema holds a backslash and the table a quote, so both escapes have to show up in the
  // logged query.
  ASSERT_TRUE(f.dialect.GetTableColumnInfosRows("Sales\\EU", "O'Brien").has_value());
  // Matches the entire log, so an additional query would fail the test as surely as a changed one.
  EXPECT_THAT(
      f.database->Log(),
      ::testing::ElementsAre(
          "\n\t\tSELECT\n\t\t\tcolumns.COLUMN_NAME AS col_name,\n\t\t\tcolumns.DATA_TYPE AS col_type,\n\t\t\t"
          "coalesce(columns.NUMERIC_PRECISION, -1) AS col_precision,\n\t\t\tcoalesce(columns.NUMERIC_SCALE, -1) "
          "AS col_scale,\n\t\t\tcoalesce(columns.CHARACTER_MAXIMUM_LENGTH, -1) AS col_length,\n\t\t\tfalse as "
          "is_primary_key\n\t\tFROM\n\t\t\tINFORMATION_SCHEMA.COLUMNS columns\n\t\tWHERE \n\t\t\t"
          "columns.TABLE_SCHEMA = 'Sales\\\\EU'\n\t\t\tAND columns.TABLE_NAME = 'O''Brien'\n\t\tORDER BY\n\t\t\t"
          "columns.ORDINAL_POSITION;"));
  f.database->Answer("INFORMATION_SCHEMA", testing::ScriptedAnswer::Failing("002003: does not exist"));
  // Only the prefix belongs to this dialect; what follows the separator comes from the layer
  // below.
  EXPECT_THAT(f.dialect.GetTableColumnInfosRows("S", "T").error().message(),
              ::testing::StartsWith("error getting table column infos rows :: "));
  // This call only builds text and runs nothing, so the string itself is compared, with the same
  // two names to show that it escapes them the same way.
  EXPECT_EQ(f.dialect.BuildTableRowEstimateQuery("Sales\\EU", "O'Brien"),
            "SELECT row_count FROM INFORMATION_SCHEMA.TABLES WHERE table_schema = 'Sales\\\\EU' AND table_name = "
            "'O''Brien'");
}

// The shared reader over what the catalog answers: numbers as the driver's texts, the flag as a
// boolean.
TEST(Snowflake, ReadsColumnsFromItsCatalogRows) {
  // Goes from catalog rows through the shared reader to column infos, and then on to the types a
  // new table would get.
  SnowflakeFixture f;
  // The headers are upper case although the query writes its aliases in lower case, since
  // Snowflake folds unquoted aliases. The "-1" texts are what the query's coalesce puts in place
  // of a null precision, scale or length.
  testing::ScriptedAnswer answer = testing::ScriptedAnswer::Texts(
      {"COL_NAME", "COL_TYPE", "COL_PRECISION", "COL_SCALE", "COL_LENGTH", "IS_PRIMARY_KEY"},
      {{"ID", "NUMBER", "38", "0", "-1", false},
       {"note", "TEXT", "-1", "-1", "16777216", false},
       {"seen", "TIMESTAMP_TZ", "-1", "-1", "-1", false},
       {"doc", "OBJECT", "-1", "-1", "-1", false}});
  f.database->Answer("INFORMATION_SCHEMA.COLUMNS", std::move(answer));
  auto columns = GetTableColumnInfos("PUBLIC", "T", f.dialect);
  ASSERT_TRUE(columns.has_value()) << columns.error().message();
  // A -1 stays in the number fields, so the ok flags tell whether a value counts: decimal_ok is
  // set for ID alone and length_ok for note alone.
  const std::vector<ColumnInfo> expected = {
      {.name = "ID", .pipe_type = PipeType::kDecimal, .decimal_ok = true, .precision = 38, .scale = 0, .length = -1},
      {.name = "note",
       .pipe_type = PipeType::kNvarchar,
       .precision = -1,
       .scale = -1,
       .length_ok = true,
       .length = 16777216},
      {.name = "seen", .pipe_type = PipeType::kDatetimetz, .precision = -1, .scale = -1, .length = -1},
      {.name = "doc", .pipe_type = PipeType::kNvarchar, .precision = -1, .scale = -1, .length = -1},
  };
  EXPECT_EQ(*columns, expected);
  std::vector<std::string> created;
  // Going back is not always the identity: doc is an OBJECT in the catalog, is read as text, and
  // is therefore created as text.
  for (const ColumnInfo& column : *columns) created.push_back(f.dialect.PipeTypeToCreateType(column).value());
  EXPECT_THAT(created, ::testing::ElementsAre("number(38,0)", "text", "timestamp_tz", "text"));
}

// SHOW ... KEYS as Snowflake answers it: one row per key column, in no promised order, the key
// position as a number (the driver may hand it over as text or as an integer).
testing::ScriptedAnswer ShowKeys(std::vector<std::vector<testing::Cell>> rows) {
  // Includes columns the grouping does not need, placed around the ones it does, so that reading
  // by fixed position would pick the wrong values.
  return testing::ScriptedAnswer::Texts({"created_on", "database_name", "schema_name", "table_name", "column_name",
                                         "key_sequence", "constraint_name", "rely", "comment"},
                                        std::move(rows));
}

TEST(Snowflake, GroupsTheKeyColumnsShowListsIntoOneRowPerKey) {
  SnowflakeFixture f;
  // LINE is listed first but has key position 2, so the rows must be reordered. The positions are
  // texts here and integers in the unique keys below, which covers both forms.
  f.database->Answer("SHOW PRIMARY KEYS",
                     ShowKeys({
                         {"2024-01-01", "DB", "PUBLIC", "T", "LINE", "2", "PK_T", "false", nullptr},
                         {"2024-01-01", "DB", "PUBLIC", "T", "ORDER", "1", "PK_T", "false", nullptr},
                     }));
  // UQ_B comes before UQ_A and its columns arrive in the order 3, 1, 2. Keys are collected in a
  // map sorted by name, and the columns of each are then sorted by position.
  f.database->Answer("SHOW UNIQUE KEYS",
                     ShowKeys({
                         {"2024-01-01", "DB", "PUBLIC", "T", "c", 3, "UQ_B", "false", nullptr},
                         {"2024-01-01", "DB", "PUBLIC", "T", "Say \"hi\", twice", 1, "UQ_B", "false", nullptr},
                         {"2024-01-01", "DB", "PUBLIC", "T", "a", 2, "UQ_B", "false", nullptr},
                         {"2024-01-01", "DB", "PUBLIC", "T", "CODE", 1, "UQ_A", "false", nullptr},
                     }));
  auto primary = GetTablePrimaryKeyInfos("PUBLIC", "T", f.dialect);
  ASSERT_TRUE(primary.has_value()) << primary.error().message();
  // One row for the whole key, with ORDER (1) ahead of LINE (2). Column order matters to a caller
  // that takes the list as the key's definition.
  EXPECT_EQ(*primary, (std::vector<IndexInfo>{{"T", "PK_T", "\"ORDER\", \"LINE\""}}));
  auto unique = GetTableUniqueIndexInfos("PUBLIC", "T", f.dialect);
  ASSERT_TRUE(unique.has_value()) << unique.error().message();
  // The first column of UQ_B contains both quotes and a comma. Its inner quotes are doubled, so a
  // reader can tell that comma from the ones separating columns.
  EXPECT_EQ(*unique, (std::vector<IndexInfo>{{"T", "UQ_A", "\"CODE\""},
                                             {"T", "UQ_B", "\"Say \"\"hi\"\", twice\", \"a\", \"c\""}}));
  // The merge reads the names back whole, the comma inside a name included.
  auto key = ReadMergeKey("PUBLIC", "T", f.dialect);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  // CODE is the single column of UQ_A, which sorts ahead of UQ_B. The primary key on ORDER and
  // LINE is not what the merge uses here.
  EXPECT_THAT(*key, ::testing::ElementsAre("CODE"));
  // The second SHOW UNIQUE KEYS comes from ReadMergeKey, which queries again instead of reusing
  // the earlier answer, and sends no further primary key query.
  EXPECT_THAT(f.database->LogContaining("SHOW"), ::testing::ElementsAre("SHOW PRIMARY KEYS IN TABLE \"PUBLIC\".\"T\"",
                                                                        "SHOW UNIQUE KEYS IN TABLE \"PUBLIC\".\"T\"",
                                                                        "SHOW UNIQUE KEYS IN TABLE \"PUBLIC\".\"T\""));
}

TEST(Snowflake, FindsShowsColumnsByNameInAnyCase) {
  SnowflakeFixture f;
  // Holds just the four needed columns, in another order and in mixed case. Position 2 belongs to
  // b and 1 to a, so the expected list also proves that Key_Sequence was matched to the right
  // column.
  f.database->Answer("SHOW PRIMARY KEYS",
                     testing::ScriptedAnswer::Texts({"CONSTRAINT_NAME", "Key_Sequence", "COLUMN_NAME", "TABLE_NAME"},
                                                    {{"PK", "2", "b", "t"}, {"PK", "1", "a", "t"}}));
  auto primary = GetTablePrimaryKeyInfos("s", "t", f.dialect);
  ASSERT_TRUE(primary.has_value()) << primary.error().message();
  EXPECT_EQ(*primary, (std::vector<IndexInfo>{{"t", "PK", "\"a\", \"b\""}}));
}

TEST(Snowflake, ATableWithoutKeysHasNone) {
  SnowflakeFixture f;
  // The fragment "SHOW" matches primary and unique key queries alike. The headers are still
  // required with no rows, because the columns are located before the first row is read.
  f.database->Answer("SHOW", ShowKeys({}));
  auto rows = f.dialect.GetTableKeyRows(TableKey::kPrimary, "it's", "O'Brien");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  // Having no keys is a successful, empty row set at this level, neither an error nor a null
  // pointer.
  ASSERT_NE(*rows, nullptr);
  EXPECT_FALSE((*rows)->Next());
  // One layer up, the shared reader turns the empty row set into an error that names the table
  // without quoting it.
  EXPECT_EQ(GetTablePrimaryKeyInfos("it's", "O'Brien", f.dialect).error().message(),
            "no primary key found for table it's.O'Brien");
  EXPECT_EQ(ReadMergeKey("it's", "O'Brien", f.dialect).error().message(),
            "no primary key found for table it's.O'Brien");
  // A single quote needs no escaping inside a double-quoted identifier, so both names appear
  // unchanged.
  EXPECT_EQ(f.database->LogContaining("SHOW").front(), "SHOW PRIMARY KEYS IN TABLE \"it's\".\"O'Brien\"");
}

TEST(Snowflake, KeyQueryFailuresSayWhichQuery) {
  SnowflakeFixture f;
  f.database->Answer("SHOW PRIMARY", testing::ScriptedAnswer::Failing("002003 (02000): Table 'T' does not exist"));
  // Lacks key_sequence, without which the columns of a key could not be put in order.
  f.database->Answer("SHOW UNIQUE", testing::ScriptedAnswer::Texts({"table_name", "column_name", "constraint_name"},
                                                                   {{"T", "a", "UQ"}}));
  // Each layer puts its own context in front: the dialect's purpose, then the executor's note and
  // the statement, then the database's message.
  EXPECT_EQ(f.dialect.GetTableKeyRows(TableKey::kPrimary, "S", "T").error().message(),
            "error getting table primary keys infos rows :: error running dql on target :: SHOW PRIMARY KEYS IN TABLE "
            "\"S\".\"T\" :: 002003 (02000): Table 'T' does not exist");
  // There is no "error scanning keys" here, because the column lookup fails before any row is
  // scanned.
  EXPECT_EQ(f.dialect.GetTableKeyRows(TableKey::kUnique, "S", "T").error().message(),
            "error getting table unique indexes infos rows :: the answer has no column key_sequence");

  // A new fixture, so the answers scripted on f for the same statements play no part.
  SnowflakeFixture g;
  g.database->Answer("SHOW", ShowKeys({{"2024-01-01", "DB", "S", "T", "a", "first", "PK", "false", nullptr}}));
  // This time the columns are found and the failure lies in converting one row's position, so the
  // scanning context appears between the dialect's text and the conversion error.
  EXPECT_EQ(g.dialect.GetTableKeyRows(TableKey::kPrimary, "S", "T").error().message(),
            "error getting table primary keys infos rows :: error scanning keys :: converting \"first\" to int64: "
            "invalid syntax");
}

TEST(Snowflake, SelectsTimesAsTextAndZonedTimestampsInUtc) {
  SnowflakeFixture f;
  // None of these types needs converting, so the dialect leaves the query to the base class, which
  // selects everything with a star.
  const std::vector<ColumnInfo> plain = {{.name = "ID", .pipe_type = PipeType::kDecimal},
                                         {.name = "born", .pipe_type = PipeType::kDatetime},
                                         {.name = "day", .pipe_type = PipeType::kDate}};
  EXPECT_EQ(f.dialect.SelectTableQuery("\"PUBLIC\".\"T\"", plain), "SELECT * FROM \"PUBLIC\".\"T\"");
  // A single time or zoned timestamp column is enough to replace the star with a full list, so the
  // untouched columns must be written out too, each in its original place.
  const std::vector<ColumnInfo> converted = {{.name = "ID", .pipe_type = PipeType::kDecimal},
                                             {.name = "at", .pipe_type = PipeType::kTime},
                                             {.name = "Seen \"at\"", .pipe_type = PipeType::kDatetimetz},
                                             {.name = "born", .pipe_type = PipeType::kDatetime}};
  // Each converted expression is aliased back to its column's own quoted name, so the result keeps
  // the table's column names.
  EXPECT_EQ(f.dialect.SelectTableQuery("\"PUBLIC\".\"T\"", converted),
            "SELECT \"ID\", TO_VARCHAR(\"at\", 'HH24:MI:SS.FF9') AS \"at\", CONVERT_TIMEZONE('UTC', \"Seen "
            "\"\"at\"\"\")::TIMESTAMP_NTZ(9) AS \"Seen \"\"at\"\"\", \"born\" FROM \"PUBLIC\".\"T\"");
  // With one column the list must have neither a leading nor a trailing comma.
  const std::vector<ColumnInfo> only_time = {{.name = "T", .pipe_type = PipeType::kTime}};
  EXPECT_EQ(f.dialect.SelectTableQuery("\"S\".\"T\"", only_time),
            "SELECT TO_VARCHAR(\"T\", 'HH24:MI:SS.FF9') AS \"T\" FROM \"S\".\"T\"");
}

TEST(Snowflake, CreatesSchemasAndTablesOnlyWhereMissingAndDropsOnlyWhatIsThere) {
  SnowflakeFixture f;
  // Two columns are marked as key to show a composite key, one of them with quotes in its name so
  // that the key clause has to escape it as well.
  const std::vector<ColumnInfo> columns = {
      {.name = "ID", .pipe_type = PipeType::kInt64, .is_primary_key = true},
      {.name = "Name \"x\"", .pipe_type = PipeType::kNvarchar, .is_primary_key = true},
      {.name = "amount", .pipe_type = PipeType::kMoney},
  };
  ASSERT_TRUE(CreateSchemaIfNotExists("it's \"Mixed\"", f.dialect).has_value());
  ASSERT_TRUE(CreateTableIfNotExists("PUBLIC", "ORDERS", columns, f.dialect, true).has_value());
  // Differs from the table above only in case and must stay a separate name. The final false
  // leaves the primary key clause out, although the columns are still marked as key.
  ASSERT_TRUE(CreateTableIfNotExists("PUBLIC", "orders", columns, f.dialect, false).has_value());
  ASSERT_TRUE(DropTableIfExists("PUBLIC", "O'Brien", f.dialect).has_value());
  // These are the only statements sent: existence is left to the "if not exists" and "if exists"
  // clauses, with no catalog query beforehand.
  EXPECT_THAT(f.database->Log(),
              ::testing::ElementsAre(
                  "CREATE SCHEMA IF NOT EXISTS \"it's \"\"Mixed\"\"\"",
                  "create table if not exists \"PUBLIC\".\"ORDERS\" (\"ID\" number, \"Name \"\"x\"\"\" text, "
                  "\"amount\" number(19,4), primary key (\"ID\",\"Name \"\"x\"\"\"))",
                  "create table if not exists \"PUBLIC\".\"orders\" (\"ID\" number, \"Name \"\"x\"\"\" text, "
                  "\"amount\" number(19,4))",
                  "drop table if exists \"PUBLIC\".\"O'Brien\""));
}

// Uses no scripted database: NewSnowflake builds its own ODBC pool, and the made-up driver name
// makes opening it fail.
TEST(NewSnowflake, ReportsAConnectionStringTheDriverManagerCannotUse) {
  auto opened =
      NewSnowflake(ConnectionInfo{.name = "dw",
                                  .type = "snowflake",
                                  .connection_string = "Driver={No Such Driver};Server=acct.snowflakecomputing"
                                                       ".com;Uid=loader;Pwd=secret"});
  ASSERT_FALSE(opened.has_value());
  // Only the prefix is fixed here; the remainder depends on the driver manager installed on the
  // machine.
  EXPECT_THAT(opened.error().message(), ::testing::StartsWith("error opening snowflake db :: "));
  // The connection string contains a password, and the error text must not repeat it.
  EXPECT_THAT(opened.error().message(), ::testing::Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace ravlen
