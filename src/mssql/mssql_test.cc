/*
 * Pins down how the SQL Server dialect names types, quotes identifiers, writes its DDL and catalog
 * queries, and reads the answers. Most tests build a fresh fixture holding the dialect and a
 * scripted database: calls on the dialect leave their statements in the database's log, and
 * answers registered beforehand are what the shared readers then parse. Type names take two
 * routes, one from the driver's description of a result column and one from the catalog, and the
 * tests keep the two apart. The last test goes through the real opening path and expects it to
 * fail.
 */
#include "mssql/mssql.h"

#include <sql.h>
#include <sqlext.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/readers.h"
#include "support/odbc_dialect_tests.h"
#include "support/scripted_executor.h"

namespace ravlen {
namespace {

using ::testing::HasSubstr;

using MssqlFixture = testing::ScriptedDialect<Mssql>;

// What Microsoft's driver and FreeTDS report for each column type, and the name the type tables read.
struct DescriptionCase {
  // Empty stands for a driver that reports no name; the type code alone then has to decide.
  std::string type_name;
  SQLSMALLINT sql_type;
  std::string expected;
};

// The name is taken first, in upper case and without what follows the type, so "int identity"
// becomes INT. Only an empty name falls back to the code, and a code without a known name is
// spelled out, so 12345 gives "SQL TYPE 12345".
TEST(MssqlDriverTypeName, NamesEveryTypeFromTheDriversDescription) {
  const DescriptionCase cases[] = {
      {"bit", SQL_BIT, "BIT"},
      {"tinyint", SQL_TINYINT, "TINYINT"},
      {"int identity", SQL_INTEGER, "INT"},  // Microsoft's driver on an identity column
      {"bigint", SQL_BIGINT, "BIGINT"},
      {"float", SQL_FLOAT, "FLOAT"},
      {"money", SQL_DECIMAL, "MONEY"},
      {"smallmoney", SQL_DECIMAL, "SMALLMONEY"},
      {"numeric", SQL_NUMERIC, "NUMERIC"},
      {"varchar", SQL_VARCHAR, "VARCHAR"},  // varchar(max) too: size 0
      {"text", SQL_LONGVARCHAR, "TEXT"},
      {"nvarchar", SQL_WVARCHAR, "NVARCHAR"},
      {"ntext", SQL_WLONGVARCHAR, "NTEXT"},
      {"xml", -152, "XML"},
      {"varbinary", SQL_VARBINARY, "VARBINARY"},
      {"image", SQL_LONGVARBINARY, "IMAGE"},
      {"timestamp", SQL_BINARY, "TIMESTAMP"},  // rowversion: refused from a query
      {"date", SQL_TYPE_DATE, "DATE"},
      {"time", -154, "TIME"},
      {"datetime", SQL_TYPE_TIMESTAMP, "DATETIME"},
      {"datetime2", SQL_TYPE_TIMESTAMP, "DATETIME2"},
      {"smalldatetime", SQL_TYPE_TIMESTAMP, "SMALLDATETIME"},
      {"datetimeoffset", -155, "DATETIMEOFFSET"},
      {"uniqueidentifier", SQL_GUID, "UNIQUEIDENTIFIER"},
      // Drivers that leave the name out are read by the type code.
      {"", -154, "TIME"},
      {"", -155, "DATETIMEOFFSET"},
      {"", SQL_GUID, "UNIQUEIDENTIFIER"},
      {"", SQL_TYPE_TIMESTAMP, "DATETIME2"},
      {"", SQL_WLONGVARCHAR, "NTEXT"},
      // Types no table maps keep a name the refusal can show.
      {"udt", -151, "UDT"},
      {"geography", -151, "GEOGRAPHY"},
      {"sql_variant", -150, "SQL_VARIANT"},
      {"", 12345, "SQL TYPE 12345"},
  };
  for (const DescriptionCase& c : cases) {
    // Several rows have an empty name, so the trace carries the code as well to tell them apart.
    SCOPED_TRACE(c.type_name + " " + std::to_string(c.sql_type));
    // The name has to win over the code because codes are shared: money and smallmoney both come
    // as SQL_DECIMAL, and SQL_TYPE_TIMESTAMP is DATETIME with the name "datetime" but DATETIME2
    // with no name.
    EXPECT_EQ(MssqlDriverTypeName({.name = "c", .sql_type = c.sql_type, .type_name = c.type_name}), c.expected);
  }
}

// The same type can map differently by route: varbinary is a blob when a query returns it and
// varbinary when the catalog lists it, and timestamp is refused from a query yet accepted as a
// table's column.
TEST(Mssql, MapsDriverAndCatalogTypeNamesWhereTheTwoTablesDiffer) {
  MssqlFixture f;
  // Fills in only the name and the database type, so these lookups are decided without a length or
  // precision.
  const auto driver = [&](std::string_view name) {
    return f.dialect.DriverTypeToPipeType(ColumnType{.name = "c", .database_type = std::string(name)}, "");
  };
  EXPECT_EQ(driver("VARBINARY"), PipeType::kBlob);
  EXPECT_EQ(f.dialect.DbTypeToPipeType("varbinary"), PipeType::kVarbinary);
  EXPECT_EQ(f.dialect.DbTypeToPipeType("timestamp"), PipeType::kVarbinary);
  // The refusal repeats the name as it was passed in: upper case on the driver route here, lower
  // case for the catalog's sql_variant below.
  EXPECT_EQ(driver("TIMESTAMP").error().message(), "unsupported database type for mssql: TIMESTAMP");
  EXPECT_EQ(driver("GEOGRAPHY").error().message(), "unsupported database type for mssql: GEOGRAPHY");
  EXPECT_EQ(f.dialect.DbTypeToPipeType("sql_variant").error().message(),
            "unsupported database type for mssql: sql_variant");
  EXPECT_EQ(driver("DATETIMEOFFSET"), PipeType::kDatetimetz);
  EXPECT_EQ(driver("TIME"), PipeType::kTime);
  EXPECT_EQ(driver("UNIQUEIDENTIFIER"), PipeType::kUuid);
  EXPECT_EQ(f.dialect.DbTypeToPipeType("smallmoney"), PipeType::kMoney);
  // The catalog names are lower case, the driver names upper case.
  EXPECT_FALSE(f.dialect.DbTypeToPipeType("INT").has_value());
  // The lookup does not fold case, so the driver route depends on MssqlDriverTypeName having
  // raised the name to upper case first.
  EXPECT_FALSE(driver("int").has_value());
}

struct CreateCase {
  ColumnInfo column;
  std::string expected;
};

// With length_ok false the length must be ignored: a varchar of 10 would become varchar(20), but
// without a trusted length it becomes varchar(8000).
ColumnInfo Sized(PipeType type, int64_t length, bool length_ok = true) {
  return {.name = "c", .pipe_type = type, .length_ok = length_ok, .length = length};
}
// With ok false the precision and scale are ignored and the widest default, decimal(38,18), is
// used. The name matters only to the error text.
ColumnInfo Decimal(int64_t precision, int64_t scale, bool ok = true, std::string name = "c") {
  return {.name = std::move(name), .pipe_type = PipeType::kDecimal, .decimal_ok = ok, .precision = precision,
          .scale = scale};
}

// Declared lengths are doubled and then held against the type's limit, 8000 for varchar and 4000
// for nvarchar. So varchar 4000 becomes varchar(8000), while 4001 would need 8002 and becomes
// varchar(max); nvarchar turns at 2001 in the same way. A length of 0 means max, and INT64_MAX
// must reach max too, without the doubling overflowing.
TEST(Mssql, CreatesColumnTypesThatHoldTheValues) {
  MssqlFixture f;
  const CreateCase cases[] = {
      {Decimal(10, 0), "decimal(10,0)"},  // an integer decimal stays exact
      {Decimal(10, 2), "decimal(10,2)"},
      {Decimal(38, 38), "decimal(38,38)"},
      {Decimal(38, 0), "decimal(38,0)"},
      {Decimal(0, 0, false), "decimal(38,18)"},  // no declared precision
      {Sized(PipeType::kVarchar, 4000), "varchar(8000)"},
      {Sized(PipeType::kVarchar, 4001), "varchar(max)"},
      {Sized(PipeType::kVarchar, 0), "varchar(max)"},
      {Sized(PipeType::kVarchar, 10, false), "varchar(8000)"},
      {Sized(PipeType::kVarbit, 5), "varchar(10)"},
      {Sized(PipeType::kNvarchar, 2000), "nvarchar(4000)"},
      {Sized(PipeType::kNvarchar, 2001), "nvarchar(max)"},
      {Sized(PipeType::kJson, 2001), "nvarchar(max)"},
      {Sized(PipeType::kNvarchar, INT64_MAX), "nvarchar(max)"},
      {Sized(PipeType::kVarbinary, 16), "varbinary(32)"},
      {Sized(PipeType::kVarbinary, 1, false), "varbinary(8000)"},
      {{.pipe_type = PipeType::kDatetimetz}, "datetime2"},
      {{.pipe_type = PipeType::kDatetime}, "datetime2"},
      {{.pipe_type = PipeType::kInt32}, "integer"},
      {{.pipe_type = PipeType::kBlob}, "varbinary(max)"},
      {{.pipe_type = PipeType::kNtext}, "nvarchar(max)"},
      {{.pipe_type = PipeType::kUuid}, "uniqueidentifier"},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(f.dialect.PipeTypeToCreateType(c.column), c.expected);
  }
  // A precision above 38 is refused rather than cut down, since a narrower column could not hold
  // the values. The message names the column so that the user can find it.
  EXPECT_EQ(f.dialect.PipeTypeToCreateType(Decimal(65, 30, true, "amount")).error().message(),
            "column amount is decimal(65,30) :: a mssql decimal holds at most 38 digits");
}

TEST(Mssql, QuotesInBracketsAndKnowsItsReservedWords) {
  MssqlFixture f;
  // Only the closing bracket is doubled, because it alone could end the quoted name early.
  EXPECT_EQ(f.dialect.Escape("a]b"), "[a]]b]");
  EXPECT_EQ(f.dialect.Escape("Order Lines"), "[Order Lines]");
  // Matching ignores case, and an entry of two words counts only as a whole: "within group" is
  // reserved, "within" on its own is not.
  for (std::string_view word : {"select", "Select", "within group", "RAISEERROR", "user"}) {
    EXPECT_TRUE(f.dialect.IsReservedKeyword(word)) << word;
  }
  for (std::string_view word : {"raiserror", "name", "within"}) EXPECT_FALSE(f.dialect.IsReservedKeyword(word)) << word;
  // Schema and table are judged separately: a plain lower-case name stays bare, while a space, a
  // reserved word, a capital letter or a bracket brings the quotes.
  EXPECT_EQ(GetSchemaPeriodTable("dbo", "people", f.dialect, true), "dbo.people");
  EXPECT_EQ(GetSchemaPeriodTable("dbo", "Order Lines", f.dialect, true), "dbo.[Order Lines]");
  EXPECT_EQ(GetSchemaPeriodTable("dbo", "select", f.dialect, true), "dbo.[select]");
  EXPECT_EQ(GetSchemaPeriodTable("Sales", "x]y", f.dialect, true), "[Sales].[x]]y]");
}

// Each name appears both as text in the existence check and as an identifier in the CREATE, and
// the two need different escaping. CREATE SCHEMA must be the first statement of its batch, so it
// runs inside EXEC, where the bracketed name is escaped once more as part of a string.
TEST(Mssql, CreatesSchemasAndTablesOnlyWhereMissing) {
  MssqlFixture f;
  const std::vector<ColumnInfo> columns = {
      {.name = "id", .pipe_type = PipeType::kInt32, .is_primary_key = true},
      {.name = "Name", .pipe_type = PipeType::kNvarchar, .length_ok = true, .length = 50},
  };
  ASSERT_TRUE(CreateSchemaIfNotExists("dbo", f.dialect).has_value());
  // The last argument decides whether the primary key is declared: false leaves the clause out
  // although id is marked as a key, true adds "primary key (id)".
  ASSERT_TRUE(CreateTableIfNotExists("dbo", "people", columns, f.dialect, false).has_value());
  // This name holds both special characters: as text only the quote doubles, N'O''Brien]s', and as
  // an identifier only the bracket does, [O'Brien]]s].
  ASSERT_TRUE(CreateTableIfNotExists("it's", "O'Brien]s", columns, f.dialect, true).has_value());
  ASSERT_TRUE(CreateSchemaIfNotExists("it's", f.dialect).has_value());
  EXPECT_THAT(
      f.database->Log(),
      ::testing::ElementsAre(
          "\n\tIF NOT EXISTS (SELECT * FROM sys.schemas WHERE name = N'dbo')\n\tBEGIN\n\t\tEXEC(N'CREATE SCHEMA dbo')\n"
          "\tEND",
          "IF NOT EXISTS (SELECT * FROM sys.tables WHERE name = N'people' AND schema_id = SCHEMA_ID(N'dbo')) BEGIN "
          "CREATE TABLE dbo.people (id integer, [Name] nvarchar(100)) END",
          "IF NOT EXISTS (SELECT * FROM sys.tables WHERE name = N'O''Brien]s' AND schema_id = SCHEMA_ID(N'it''s')) "
          "BEGIN CREATE TABLE [it's].[O'Brien]]s] (id integer, [Name] nvarchar(100), primary key (id)) END",
          "\n\tIF NOT EXISTS (SELECT * FROM sys.schemas WHERE name = N'it''s')\n\tBEGIN\n\t\tEXEC(N'CREATE SCHEMA "
          "[it''s]')\n\tEND"));
}

// A quote in the table name has to be doubled in each query, or it would end the literal and break
// the statement.
TEST(Mssql, CatalogQueriesAddressTheOneTableWithNamesAsLiterals) {
  MssqlFixture f;
  ASSERT_TRUE(f.dialect.GetTableColumnInfosRows("sales", "O'Brien").has_value());
  ASSERT_TRUE(f.dialect.GetTableKeyRows(TableKey::kUnique, "sales", "O'Brien").has_value());
  ASSERT_TRUE(f.dialect.GetTableKeyRows(TableKey::kPrimary, "sales", "O'Brien").has_value());
  const std::vector<std::string> log = f.database->Log();
  // Stops the test here if a call ran more or fewer statements, since the checks below index the
  // log by position.
  ASSERT_EQ(log.size(), 3u);
  // The key columns are joined from the left so that columns outside the key stay in the answer
  // with flag 0. COALESCE turns an absent precision, scale or length into -1, which spares the
  // reader from handling nulls.
  EXPECT_EQ(log[0],
            "\n\t\tWITH PrimaryKeys AS (\n\t\t\tSELECT c.COLUMN_NAME\n\t\t\t  FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS AS "
            "tc\n\t\t\t  JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE AS c \n\t\t\t\tON (tc.CONSTRAINT_NAME = "
            "c.CONSTRAINT_NAME AND tc.CONSTRAINT_SCHEMA = c.CONSTRAINT_SCHEMA AND tc.TABLE_NAME = c.TABLE_NAME)\n\t\t\t "
            "WHERE tc.CONSTRAINT_TYPE = 'PRIMARY KEY'\n\t\t\t   AND tc.TABLE_SCHEMA = 'sales'\n\t\t\t   AND "
            "tc.TABLE_NAME = 'O''Brien'\n\t\t)\n\t\t\n\t\tSELECT columns.COLUMN_NAME AS col_name,\n\t\t\t   "
            "columns.DATA_TYPE AS col_type,\n\t\t\t   COALESCE(columns.NUMERIC_PRECISION, -1) AS col_precision,\n\t\t\t "
            "  COALESCE(columns.NUMERIC_SCALE, -1) AS col_scale,\n\t\t\t   COALESCE(columns.CHARACTER_MAXIMUM_LENGTH, "
            "-1) AS col_length,\n\t\t\t   CASE WHEN pk.COLUMN_NAME IS NOT NULL THEN 1 ELSE 0 END AS "
            "col_is_primary\n\t\t  FROM INFORMATION_SCHEMA.COLUMNS AS columns\n\t\t  LEFT JOIN PrimaryKeys pk ON "
            "(columns.COLUMN_NAME = pk.COLUMN_NAME)\n\t\t WHERE columns.TABLE_SCHEMA = 'sales'\n\t\t   AND "
            "columns.TABLE_NAME = 'O''Brien'\n\t\t ORDER BY columns.ORDINAL_POSITION;");
  // Both key queries share one body and differ only in the filter checked below. Reading the XML
  // through value() turns entities back into characters, so a column name with an ampersand comes
  // back as it is.
  for (const std::string& index_query : {log[1], log[2]}) {
    EXPECT_THAT(index_query, HasSubstr("AND schema_name(t.schema_id) = 'sales'\n\t    AND t.[name] = 'O''Brien'\n"));
    EXPECT_THAT(index_query, HasSubstr("FOR xml PATH (''), TYPE).value('.', 'nvarchar(max)')"));
  }
  // The unique query leaves the primary key out, so the two kinds of key never overlap.
  EXPECT_THAT(log[1], HasSubstr("WHERE is_unique = 1 AND is_primary_key = 0\n"));
  EXPECT_THAT(log[2], HasSubstr("WHERE is_primary_key = 1\n"));
  // Index 0 is the heap and 1 the clustered index, and a table has one or the other. Summing over
  // further indexes would count the same rows again.
  EXPECT_EQ(f.dialect.BuildTableRowEstimateQuery("sales", "O'Brien"),
            "SELECT SUM(p.rows) FROM sys.partitions AS p JOIN sys.tables AS t ON t.object_id = p.object_id JOIN "
            "sys.schemas AS s ON s.schema_id = t.schema_id WHERE s.name = 'sales' AND t.name = 'O''Brien' AND "
            "p.index_id IN (0, 1);");
}

// The shared readers over what the catalog answers: SQL Server's integers and flags, its quoted
// index column lists.
TEST(Mssql, ReadsColumnsAndKeysFromItsCatalogRows) {
  MssqlFixture f;
  // Answers are picked by a fragment of the query, so they must be registered before the reader
  // runs.
  f.database->Answer("INFORMATION_SCHEMA.COLUMNS",
                     testing::ScriptedAnswer::Texts(
                         {"col_name", "col_type", "col_precision", "col_scale", "col_length", "col_is_primary"},
                         {{"id", "int", 10, 0, -1, 1},
                          {"amount", "decimal", 12, 4, -1, 0},
                          {"note", "nvarchar", -1, -1, -1, 0},
                          {"stamp", "timestamp", -1, -1, -1, 0}}));
  // This fragment occurs in the unique key query only; the primary key query filters on 1.
  f.database->Answer("is_primary_key = 0",
                     testing::ScriptedAnswer::Texts({"table_name", "index_name", "index_columns"},
                                                    {{"dbo.t", "ux_a", "\"a, b\", \"c\"\"d\""}}));
  auto columns = GetTableColumnInfos("dbo", "t", f.dialect);
  ASSERT_TRUE(columns.has_value()) << columns.error().message();
  ASSERT_EQ(columns->size(), 4u);
  EXPECT_TRUE((*columns)[0].is_primary_key);
  EXPECT_EQ((*columns)[1].pipe_type, PipeType::kDecimal);
  EXPECT_EQ((*columns)[1].precision, 12);
  EXPECT_EQ((*columns)[1].scale, 4);
  // A length of -1 comes through unchanged instead of being turned into a real size.
  EXPECT_EQ((*columns)[2].length, -1);
  EXPECT_EQ((*columns)[3].pipe_type, PipeType::kVarbinary);
  auto index = GetTableUniqueIndexInfos("dbo", "t", f.dialect);
  ASSERT_TRUE(index.has_value()) << index.error().message();
  // The list is handed on unsplit, still quoted. It names two columns, one called a, b and one
  // called c"d, so a comma or a doubled quote inside the quotes must not be taken as a separator.
  EXPECT_EQ(index->front().index_columns, "\"a, b\", \"c\"\"d\"");
}

TEST(NewMssql, ReportsAConnectionStringTheDriverManagerCannotUse) {
  auto opened = NewMssql(ConnectionInfo{.name = "sales", .type = "mssql",
                                        .connection_string = "Driver={No Such Driver};Server=127.0.0.1;Pwd=secret"});
  ASSERT_FALSE(opened.has_value());
  // Only the prefix is fixed; the text after it depends on the driver manager installed on the
  // machine.
  EXPECT_THAT(opened.error().message(), ::testing::StartsWith("error opening mssql db :: "));
  // The connection string carries a password, which must not reach an error message that ends up
  // in logs.
  EXPECT_THAT(opened.error().message(), ::testing::Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace ravlen
