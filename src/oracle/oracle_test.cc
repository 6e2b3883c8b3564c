/*
 * Checks the SQL text, type mappings and error messages of the Oracle dialect without an Oracle
 * server. Tests that use the dialect build their own fixture, whose scripted database logs each
 * statement and can be told to answer or to fail it by a piece of the statement's text. Statements
 * are compared as whole strings in the order they were sent, so a change of wording, spacing or
 * call order in the dialect shows up here. The remaining tests call free functions directly: the
 * random text generator, and the opening of a connection, which has to fail in the driver manager.
 */
#include "oracle/oracle.h"

#include <sql.h>
#include <sqlext.h>

#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/readers.h"
#include "support/odbc_dialect_tests.h"
#include "support/scripted_executor.h"

namespace ravlen {
namespace {

using ::testing::HasSubstr;

using OracleFixture = testing::ScriptedDialect<Oracle>;

// What the Oracle ODBC driver reports for a result column (its type name and SQL type code), the
// name the type table reads, and the pipe type that name stands for (nothing when refused).
struct DescriptionCase {
  std::string type_name;
  SQLSMALLINT sql_type;
  std::string expected;
  std::optional<PipeType> pipe_type;
};

// Follows each description through both steps a result column takes: OracleDriverTypeName turns it
// into a name, and DriverTypeToPipeType has to understand that same name. A name changed on one
// side only therefore fails here. The type name outweighs the code where both are given:
// SQL_DOUBLE ends as NUMBER, IBDouble or NUMBER again for NUMBER, BINARY_DOUBLE and FLOAT.
TEST(OracleDriverTypeName, NamesEveryTypeFromTheDriversDescription) {
  const DescriptionCase cases[] = {
      {"VARCHAR2", SQL_VARCHAR, "CHAR", PipeType::kNvarchar},
      {"VARCHAR2", SQL_WVARCHAR, "CHAR", PipeType::kNvarchar},  // the driver told to use wide characters
      {"CHAR", SQL_CHAR, "CHAR", PipeType::kNvarchar},
      {"NVARCHAR2", SQL_WVARCHAR, "NCHAR", PipeType::kNvarchar},
      {"NCHAR", SQL_WCHAR, "NCHAR", PipeType::kNvarchar},
      {"NUMBER", SQL_DECIMAL, "NUMBER", PipeType::kDecimal},
      {"NUMBER", SQL_DOUBLE, "NUMBER", PipeType::kDecimal},  // a NUMBER without precision
      {"FLOAT", SQL_DOUBLE, "NUMBER", PipeType::kDecimal},
      {"BINARY_FLOAT", SQL_REAL, "IBFloat", PipeType::kFloat32},
      {"BINARY_DOUBLE", SQL_DOUBLE, "IBDouble", PipeType::kFloat64},
      {"DATE", SQL_TYPE_TIMESTAMP, "DATE", PipeType::kDatetime},  // a DATE has a time of day
      {"TIMESTAMP", SQL_TYPE_TIMESTAMP, "TimeStampDTY", PipeType::kDatetime},
      {"TIMESTAMP(6)", SQL_TYPE_TIMESTAMP, "TimeStampDTY", PipeType::kDatetime},
      {"TIMESTAMP(9) WITH TIME ZONE", SQL_TYPE_TIMESTAMP, "TimeStampTZ_DTY", PipeType::kDatetimetz},
      {"timestamp with time zone", SQL_VARCHAR, "TimeStampTZ_DTY", PipeType::kDatetimetz},
      {"TIMESTAMP(6) WITH LOCAL TIME ZONE", SQL_TYPE_TIMESTAMP, "TimeStampLTZ_DTY", PipeType::kDatetimetz},
      {"INTERVAL DAY(2) TO SECOND(6)", SQL_INTERVAL_DAY_TO_SECOND, "IntervalDS_DTY", PipeType::kNvarchar},
      {"INTERVAL YEAR(2) TO MONTH", SQL_INTERVAL_YEAR_TO_MONTH, "IntervalYM_DTY", PipeType::kNvarchar},
      {"CLOB", SQL_LONGVARCHAR, "OCIClobLocator", PipeType::kNtext},
      {"NCLOB", SQL_WLONGVARCHAR, "OCIClobLocator", PipeType::kNtext},
      {"LONG", SQL_LONGVARCHAR, "LONG", PipeType::kNtext},
      {"BLOB", SQL_LONGVARBINARY, "OCIBlobLocator", PipeType::kBlob},
      {"LONG RAW", SQL_LONGVARBINARY, "OCIBlobLocator", PipeType::kBlob},
      {"BFILE", SQL_LONGVARBINARY, "OCIFileLocator", PipeType::kBlob},
      {"RAW", SQL_VARBINARY, "RAW", PipeType::kVarbinary},
      {"ROWID", SQL_WCHAR, "ROWID", PipeType::kNvarchar},
      {"UROWID", SQL_WVARCHAR, "UROWID", PipeType::kNvarchar},
      // A driver that leaves the name out is read by the type code.
      {"", SQL_DECIMAL, "NUMBER", PipeType::kDecimal},
      {"", SQL_TYPE_TIMESTAMP, "TimeStampDTY", PipeType::kDatetime},
      {"", SQL_WLONGVARCHAR, "OCIClobLocator", PipeType::kNtext},
      {"", SQL_REAL, "IBFloat", PipeType::kFloat32},
      {"", SQL_VARBINARY, "RAW", PipeType::kVarbinary},
      // Types no table maps keep a name the refusal can show, even where the code alone would map.
      {"XMLTYPE", SQL_LONGVARCHAR, "XMLTYPE", std::nullopt},
      {"sdo_geometry", SQL_VARBINARY, "SDO_GEOMETRY", std::nullopt},
      {"", 12345, "SQL TYPE 12345", std::nullopt},
  };
  OracleFixture f;
  for (const DescriptionCase& c : cases) {
    // Rows share one loop, and several have an empty type name, so the trace adds the type code to
    // tell them apart.
    SCOPED_TRACE(c.type_name + " " + std::to_string(c.sql_type));
    const std::string name = OracleDriverTypeName({.name = "c", .sql_type = c.sql_type, .type_name = c.type_name});
    EXPECT_EQ(name, c.expected);
    // The produced name is passed on, not c.expected, so this checks what the two functions do
    // together.
    auto pipe_type = f.dialect.DriverTypeToPipeType(ColumnType{.name = "c", .database_type = name}, "");
    if (c.pipe_type) {
      EXPECT_EQ(pipe_type, *c.pipe_type);
    } else {
      // An assertion that stops the test, because error() may only be read when there is no value.
      ASSERT_FALSE(pipe_type.has_value());
      EXPECT_EQ(pipe_type.error().message(), "unsupported database type for oracle: " + name);
    }
  }
}

// Covers names from the catalog, which are mapped apart from the driver's names. The two disagree
// on purpose in places: FLOAT is kFloat64 here, while a driver's FLOAT is named NUMBER and becomes
// kDecimal, and LONG, ROWID and BFILE are refused here though the driver's versions are mapped.
TEST(Oracle, MapsTheCatalogsTypeNamesExactly) {
  OracleFixture f;
  const std::pair<std::string_view, PipeType> mapped[] = {
      {"VARCHAR2", PipeType::kNvarchar},
      {"INTERVAL", PipeType::kNvarchar},
      {"NCLOB", PipeType::kNtext},
      {"NUMBER", PipeType::kDecimal},
      {"FLOAT", PipeType::kFloat64},
      {"BINARY_FLOAT", PipeType::kFloat32},
      {"DATE", PipeType::kDatetime},
      {"TIMESTAMP", PipeType::kDatetime},
      {"TIMESTAMP WITH TIME ZONE", PipeType::kDatetimetz},
      {"TIMESTAMP WITH LOCAL TIME ZONE", PipeType::kDatetimetz},
      {"RAW", PipeType::kVarbinary},
      {"BLOB", PipeType::kBlob},
  };
  for (const auto& [name, type] : mapped) EXPECT_EQ(f.dialect.DbTypeToPipeType(name), type) << name;
  // The column query takes the precision out of a timestamp's name; "number" is no catalog's spelling.
  for (std::string_view name : {"NVARCHAR2", "LONG", "ROWID", "XMLTYPE", "TIMESTAMP(6)", "number", "BFILE"}) {
    // The refusal quotes the name exactly as given, with no folding of case: "number" fails
    // although "NUMBER" is mapped.
    auto refused = f.dialect.DbTypeToPipeType(name);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().message(), fmt::format("unsupported database type for oracle: {}", name));
  }
}

// One column as the readers would describe it, and the type text that a CREATE TABLE should carry
// for it.
struct CreateCase {
  ColumnInfo column;
  std::string expected;
};

// With length_ok false the length counts as undeclared, whatever number stands in it.
ColumnInfo Sized(PipeType type, int64_t length, bool length_ok = true) {
  return {.name = "c", .pipe_type = type, .length_ok = length_ok, .length = length};
}
// The column is called "amount" because the refusal message for too many digits names the column.
// The type can be changed so that kMoney goes through the same rules as kDecimal.
ColumnInfo Decimal(int64_t precision, int64_t scale, bool ok = true, PipeType type = PipeType::kDecimal) {
  return {.name = "amount", .pipe_type = type, .decimal_ok = ok, .precision = precision, .scale = scale};
}

// Pins the limits at which a column changes type. A length of 1000 gives 1000 * 4 = 4000 bytes and
// still fits a varchar2, while 1001 would need 4004 and becomes a clob. INT64_MAX guards the
// multiplication, which would overflow if done before the limit is checked. A raw counts bytes
// without a factor, so 2000 fits and 2001 becomes a blob. Missing or non-positive lengths fall
// back to the largest varchar2 or raw.
TEST(Oracle, CreatesColumnTypesThatHoldTheValues) {
  OracleFixture f;
  const CreateCase cases[] = {
      // A varchar2 counts bytes: four for each character, up to 4000, then a clob.
      {Sized(PipeType::kNvarchar, 50), "varchar2(200)"},
      {Sized(PipeType::kVarchar, 1000), "varchar2(4000)"},
      {Sized(PipeType::kVarchar, 1001), "clob"},
      {Sized(PipeType::kNvarchar, INT64_MAX), "clob"},
      {Sized(PipeType::kNvarchar, 0), "varchar2(4000)"},
      {Sized(PipeType::kXml, 10, false), "varchar2(4000)"},
      {Sized(PipeType::kVarbit, 8), "varchar2(32)"},
      {{.pipe_type = PipeType::kText}, "clob"},
      {{.pipe_type = PipeType::kJson}, "clob"},
      {{.pipe_type = PipeType::kInt16}, "number(5)"},
      {{.pipe_type = PipeType::kInt64}, "number(19)"},
      {{.pipe_type = PipeType::kFloat32}, "BINARY_FLOAT"},
      {{.pipe_type = PipeType::kFloat64}, "BINARY_DOUBLE"},
      // Decimals stay exact; a NUMBER without precision holds any that were not declared.
      {Decimal(10, 2), "number(10,2)"},
      {Decimal(38, 0), "number(38,0)"},
      {Decimal(2, 5), "number(2,5)"},  // Oracle takes a scale above the precision
      {Decimal(19, 4, true, PipeType::kMoney), "number(19,4)"},
      {Decimal(0, 0, false), "number"},
      {Decimal(70, 10, false), "number"},  // no declared precision: the digits mean nothing
      {Decimal(0, 2), "number"},
      {Decimal(12, -1), "number"},  // how the readers write an unknown scale
      {Decimal(38, 129), "number"},
      {{.pipe_type = PipeType::kBool}, "number(1)"},
      {{.pipe_type = PipeType::kDate}, "date"},
      {{.pipe_type = PipeType::kTime}, "varchar2(256)"},
      {{.pipe_type = PipeType::kDatetime}, "timestamp(9)"},
      {{.pipe_type = PipeType::kDatetimetz}, "timestamp(9) with time zone"},
      {{.pipe_type = PipeType::kUuid}, "raw(16)"},
      {{.pipe_type = PipeType::kBlob}, "blob"},
      {Sized(PipeType::kVarbinary, 16), "raw(16)"},
      {Sized(PipeType::kVarbinary, 2000), "raw(2000)"},
      {Sized(PipeType::kVarbinary, 2001), "blob"},
      {Sized(PipeType::kVarbinary, 16, false), "raw(2000)"},
      {Sized(PipeType::kVarbinary, -1), "raw(2000)"},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} -> {}", PipeTypeName(c.column.pipe_type), c.column.length, c.expected));
    EXPECT_EQ(f.dialect.PipeTypeToCreateType(c.column), c.expected);
  }
  // Both are declared (decimal_ok is true) and exceed 38 digits, so the dialect refuses them
  // instead of creating a column that would lose digits. Compare Decimal(70, 10, false) above,
  // which becomes a plain number because its precision was not declared.
  for (const ColumnInfo& wide : {Decimal(39, 0), Decimal(65, 30, true, PipeType::kMoney)}) {
    auto refused = f.dialect.PipeTypeToCreateType(wide);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              fmt::format("column amount is decimal({},{}) :: an oracle number holds at most 38 digits", wide.precision,
                          wide.scale));
  }
}

// Identifiers double the double quote and literals double the single quote. Case and blanks inside
// a name stay as they are, since folding them would address a different table.
TEST(Oracle, QuotesEveryNameExactly) {
  OracleFixture f;
  EXPECT_EQ(f.dialect.Escape("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(f.dialect.Escape("people"), "\"people\"");
  EXPECT_EQ(GetSchemaPeriodTable("HR", "people", f.dialect, true), "\"HR\".\"people\"");
  EXPECT_EQ(GetSchemaPeriodTable("hr", "Order Lines", f.dialect, true), "\"hr\".\"Order Lines\"");
  EXPECT_EQ(OracleStringLiteral("O'Brien"), "'O''Brien'");
  // A name written bare reads as upper case.
  EXPECT_TRUE(SameUnquotedName("people", "PEOPLE", f.dialect));
  // The order of the arguments matters: only the first name is folded. "people" folds to PEOPLE
  // and matches, but "PEOPLE" stays PEOPLE and does not match the exact name "people".
  EXPECT_FALSE(SameUnquotedName("PEOPLE", "people", f.dialect));
}

// One zoned column is enough to replace the star with a full column list, because every other
// column then has to be named as well.
TEST(Oracle, SelectsZonedTimestampsOfATableInUtc) {
  OracleFixture f;
  const std::vector<ColumnInfo> plain = {{.name = "id", .pipe_type = PipeType::kDecimal},
                                         {.name = "born", .pipe_type = PipeType::kDatetime}};
  EXPECT_EQ(f.dialect.SelectTableQuery("\"HR\".\"T\"", plain), "SELECT * FROM \"HR\".\"T\"");
  const std::vector<ColumnInfo> zoned = {{.name = "id", .pipe_type = PipeType::kDecimal},
                                         {.name = "Seen \"at\"", .pipe_type = PipeType::kDatetimetz}};
  // The alias repeats the column's own name; without it the result column would be named after the
  // expression. The quote inside the name has to be doubled in both places, in the cast and in the
  // alias.
  EXPECT_EQ(f.dialect.SelectTableQuery("\"HR\".\"T\"", zoned),
            "SELECT \"id\", SYS_EXTRACT_UTC(CAST(\"Seen \"\"at\"\"\" AS TIMESTAMP WITH TIME ZONE)) AS \"Seen "
            "\"\"at\"\"\" FROM \"HR\".\"T\"");
}

// The password in a logged CREATE USER, replaced by "<password>"; the password itself in `password`.
std::string WithoutPassword(const std::string& statement, std::string& password) {
  // The raw string needs its own delimiter, because the pattern itself contains a closing
  // parenthesis followed by a double quote, which would end a plain raw string. The pattern asks
  // for exactly 20 ASCII letters or digits, so a password of another length or alphabet stays in
  // the statement and the comparison with the expected text fails.
  static const std::regex kPassword(R"re(IDENTIFIED BY "([0-9A-Za-z]{20})")re");
  std::smatch match;
  // Without a match, `password` keeps what it held before. Callers pass an empty string and check
  // for a size of 20 to know that one was found.
  if (std::regex_search(statement, match, kPassword)) password = match[1];
  return std::regex_replace(statement, kPassword, "IDENTIFIED BY \"<password>\"");
}

// Sends five statements through the shared helpers and compares the log entry by entry. The names
// contain single quotes, double quotes and non-ASCII letters, because each name appears both as a
// literal in the catalog lookup and as an identifier inside the text given to EXECUTE IMMEDIATE.
TEST(Oracle, CreatesUsersAndTablesOnlyWhereMissingAndDropsOnlyWhatIsThere) {
  OracleFixture f;
  const std::vector<ColumnInfo> columns = {
      {.name = "id", .pipe_type = PipeType::kInt32, .is_primary_key = true},
      {.name = "Name \"x\"", .pipe_type = PipeType::kNvarchar, .length_ok = true, .length = 50, .is_primary_key = true},
      {.name = "it's", .pipe_type = PipeType::kDatetime},
  };
  ASSERT_TRUE(CreateSchemaIfNotExists("HR", f.dialect).has_value());
  ASSERT_TRUE(CreateSchemaIfNotExists("it's \"Ünïcode\" Mixed", f.dialect).has_value());
  // The last argument decides on the key: two columns are flagged as primary key, yet with false
  // no PRIMARY KEY clause is written, and with true both columns are listed in it.
  ASSERT_TRUE(CreateTableIfNotExists("HR", "people", columns, f.dialect, false).has_value());
  ASSERT_TRUE(CreateTableIfNotExists("it's", "O'Brien \"Ünï\"", columns, f.dialect, true).has_value());
  ASSERT_TRUE(DropTableIfExists("it's", "O'Brien \"Ünï\"", f.dialect).has_value());

  const std::vector<std::string> log = f.database->Log();
  // The entries are read by index below, so a wrong count has to stop the test first.
  ASSERT_EQ(log.size(), 5u);
  std::string first_password;
  std::string second_password;
  EXPECT_EQ(WithoutPassword(log[0], first_password),
            "DECLARE n NUMBER; BEGIN SELECT COUNT(*) INTO n FROM all_users WHERE username = 'HR'; IF n = 0 THEN "
            "EXECUTE IMMEDIATE 'CREATE USER \"HR\" IDENTIFIED BY \"<password>\"'; END IF; END;");
  // Shows the two layers of quoting. In the lookup the name is a literal, so only its single quote
  // is doubled. In CREATE USER it is first an identifier, which doubles the double quotes, and
  // then the whole statement becomes a literal, which doubles the single quote.
  EXPECT_EQ(WithoutPassword(log[1], second_password),
            "DECLARE n NUMBER; BEGIN SELECT COUNT(*) INTO n FROM all_users WHERE username = 'it''s \"Ünïcode\" Mixed'; "
            "IF n = 0 THEN EXECUTE IMMEDIATE 'CREATE USER \"it''s \"\"Ünïcode\"\" Mixed\" IDENTIFIED BY "
            "\"<password>\"'; END IF; END;");
  // A size of 20 proves that the pattern found a password. The comparison after it would also pass
  // if just one of the two had been found.
  EXPECT_EQ(first_password.size(), 20u);
  EXPECT_NE(first_password, second_password);  // a new one for every user
  EXPECT_EQ(log[2],
            "DECLARE n NUMBER; BEGIN SELECT COUNT(*) INTO n FROM all_tables WHERE owner = 'HR' AND table_name = "
            "'people'; IF n = 0 THEN EXECUTE IMMEDIATE 'CREATE TABLE \"HR\".\"people\" (\"id\" number(10), \"Name "
            "\"\"x\"\"\" varchar2(200), \"it''s\" timestamp(9))'; END IF; END;");
  EXPECT_EQ(log[3],
            "DECLARE n NUMBER; BEGIN SELECT COUNT(*) INTO n FROM all_tables WHERE owner = 'it''s' AND table_name = "
            "'O''Brien \"Ünï\"'; IF n = 0 THEN EXECUTE IMMEDIATE 'CREATE TABLE \"it''s\".\"O''Brien \"\"Ünï\"\"\" "
            "(\"id\" number(10), \"Name \"\"x\"\"\" varchar2(200), \"it''s\" timestamp(9), PRIMARY KEY "
            "(\"id\",\"Name \"\"x\"\"\"))'; END IF; END;");
  // Only error -942, a table that does not exist, is swallowed; every other error is raised again,
  // so a drop that fails for another reason is reported. PURGE removes the table without leaving
  // it in the recycle bin.
  EXPECT_EQ(log[4],
            "BEGIN EXECUTE IMMEDIATE 'DROP TABLE \"it''s\".\"O''Brien \"\"Ünï\"\"\" PURGE'; EXCEPTION WHEN OTHERS THEN "
            "IF SQLCODE != -942 THEN RAISE; END IF; END;");
}

// The password has to reach the database unchanged and yet be missing from the error, so the test
// looks at both the log and the message.
TEST(Oracle, AFailedCreateUserDoesNotShowItsPassword) {
  OracleFixture f;
  f.database->FailStatements("CREATE USER", "ORA-01031: insufficient privileges");
  auto created = CreateSchemaIfNotExists("HR", f.dialect);
  ASSERT_FALSE(created.has_value());
  std::string password;
  WithoutPassword(f.database->Log().at(0), password);
  // The logged statement still carries a real password of full length, which shows that only the
  // message is masked and not the statement that was run.
  ASSERT_EQ(password.size(), 20u);
  EXPECT_EQ(created.error().message(),
            "error creating schema HR :: error running ddl/dml on target :: DECLARE n NUMBER; BEGIN SELECT COUNT(*) "
            "INTO n FROM all_users WHERE username = 'HR'; IF n = 0 THEN EXECUTE IMMEDIATE 'CREATE USER \"HR\" "
            "IDENTIFIED BY ***'; END IF; END; :: ORA-01031: insufficient privileges");
  // Any other failure keeps its text, quotes included.
  f.database->FailStatements("DROP TABLE", "ORA-00054: resource busy");
  // The table's name imitates the clause that the masking looks for. Its quotes are doubled in the
  // statement, and the message has to keep it whole, so masking on the words IDENTIFIED BY alone
  // would fail here.
  auto dropped = DropTableIfExists("HR", "IDENTIFIED BY \"x\"", f.dialect);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_THAT(dropped.error().message(), HasSubstr("DROP TABLE \"HR\".\"IDENTIFIED BY \"\"x\"\"\" PURGE"));
}

// The three calls are made in the order in which the log is read: columns, unique indexes, primary
// key. The apostrophe in the table name has to be doubled wherever the name is compared.
TEST(Oracle, CatalogQueriesAddressTheOneTableWithNamesAsLiterals) {
  OracleFixture f;
  ASSERT_TRUE(f.dialect.GetTableColumnInfosRows("HR", "O'Brien").has_value());
  ASSERT_TRUE(f.dialect.GetTableKeyRows(TableKey::kUnique, "HR", "O'Brien").has_value());
  ASSERT_TRUE(f.dialect.GetTableKeyRows(TableKey::kPrimary, "HR", "O'Brien").has_value());
  const std::vector<std::string> log = f.database->Log();
  ASSERT_EQ(log.size(), 3u);
  // Turns Oracle's types into the spellings DbTypeToPipeType knows: "TIMESTAMP(6) WITH TIME ZONE"
  // loses its "(6)", and both interval types become INTERVAL. A missing precision, scale or length
  // is sent as -1. Character types report char_length, which counts characters, since
  // PipeTypeToCreateType multiplies a length by four to get bytes; RAW reports its bytes.
  EXPECT_EQ(log[0], R"sql(SELECT col.column_name AS col_name,
       CASE WHEN col.data_type LIKE 'INTERVAL%' THEN 'INTERVAL'
            ELSE REGEXP_REPLACE(col.data_type, '\(\d+\)', '') END AS col_type,
       TO_CHAR(COALESCE(col.data_precision, -1)) AS col_precision,
       TO_CHAR(COALESCE(col.data_scale, -1)) AS col_scale,
       TO_CHAR(CASE WHEN col.data_type IN ('CHAR', 'NCHAR', 'VARCHAR2', 'NVARCHAR2') THEN col.char_length
                    WHEN col.data_type = 'RAW' THEN col.data_length
                    ELSE -1 END) AS col_length,
       CASE WHEN pk.column_name IS NULL THEN '0' ELSE '1' END AS col_is_primary
  FROM all_tab_columns col
  LEFT JOIN (SELECT cc.column_name
               FROM all_constraints c
               JOIN all_cons_columns cc
                 ON cc.owner = c.owner AND cc.constraint_name = c.constraint_name AND cc.table_name = c.table_name
              WHERE c.constraint_type = 'P' AND c.owner = 'HR' AND c.table_name = 'O''Brien') pk
    ON pk.column_name = col.column_name
 WHERE col.owner = 'HR' AND col.table_name = 'O''Brien'
 ORDER BY col.column_id)sql");
  // Leaves out the index behind the primary key, which is read by a query of its own, and
  // function-based indexes, whose entries are expressions and not plain columns. The column names
  // are quoted inside the list and joined in index order, so a name that contains a comma can
  // still be told from two names.
  EXPECT_EQ(log[1], R"sql(SELECT i.table_name AS table_name,
       i.index_name AS index_name,
       LISTAGG('"' || REPLACE(c.column_name, '"', '""') || '"', ', ')
         WITHIN GROUP (ORDER BY c.column_position) AS index_columns
  FROM all_indexes i
  JOIN all_ind_columns c ON c.index_owner = i.owner AND c.index_name = i.index_name
 WHERE i.table_owner = 'HR'
   AND i.table_name = 'O''Brien'
   AND i.uniqueness = 'UNIQUE'
   AND i.index_type NOT LIKE 'FUNCTION-BASED%'
   AND NOT EXISTS (SELECT 1
                     FROM all_constraints k
                    WHERE k.constraint_type = 'P'
                      AND k.owner = i.table_owner
                      AND k.table_name = i.table_name
                      AND k.index_name = i.index_name)
 GROUP BY i.table_name, i.index_name
 ORDER BY i.index_name)sql");
  // Returns the same three columns as the unique index query, with the constraint's name in place
  // of the index name, so both results can be read in the same way.
  EXPECT_EQ(log[2], R"sql(SELECT c.table_name AS table_name,
       c.constraint_name AS index_name,
       LISTAGG('"' || REPLACE(cc.column_name, '"', '""') || '"', ', ')
         WITHIN GROUP (ORDER BY cc.position) AS index_columns
  FROM all_constraints c
  JOIN all_cons_columns cc
    ON cc.owner = c.owner AND cc.constraint_name = c.constraint_name AND cc.table_name = c.table_name
 WHERE c.constraint_type = 'P'
   AND c.owner = 'HR'
   AND c.table_name = 'O''Brien'
 GROUP BY c.table_name, c.constraint_name
 ORDER BY c.constraint_name)sql");
  // Oracle refuses a statement that ends in a semicolon outside PL/SQL.
  for (const std::string& query : log) EXPECT_FALSE(query.ends_with(';'));
  // num_rows comes from the optimizer's statistics, so it can be out of date, or null for a table
  // that was never analyzed.
  EXPECT_EQ(f.dialect.BuildTableRowEstimateQuery("HR", "O'Brien"),
            "SELECT num_rows FROM all_tables WHERE owner = 'HR' AND table_name = 'O''Brien'");
}

TEST(Oracle, CatalogQueryFailuresSayWhichQuery) {
  OracleFixture f;
  // Every catalog query reads from a view whose name starts with "all_", so this one answer fails
  // all three calls.
  f.database->Answer("all_", testing::ScriptedAnswer::Failing("ORA-00942: table or view does not exist"));
  EXPECT_THAT(f.dialect.GetTableColumnInfosRows("HR", "t").error().message(),
              ::testing::StartsWith("error getting table column infos rows :: error running dql on target :: "));
  EXPECT_THAT(f.dialect.GetTableKeyRows(TableKey::kUnique, "HR", "t").error().message(),
              ::testing::StartsWith("error getting table unique indexes infos rows :: "));
  EXPECT_THAT(f.dialect.GetTableKeyRows(TableKey::kPrimary, "HR", "t").error().message(),
              ::testing::StartsWith("error getting table primary keys infos rows :: "));
}

// The shared readers over what the catalog answers: numbers as the texts TO_CHAR makes, flags as
// '1' and '0', type names without precision, quoted index column lists.
TEST(Oracle, ReadsColumnsAndKeysFromItsCatalogRows) {
  OracleFixture f;
  // Only the column query mentions all_tab_columns. The rows cover each way a number can be
  // present or missing, with -1 for missing.
  f.database->Answer("all_tab_columns",
                     testing::ScriptedAnswer::Texts(
                         {"col_name", "col_type", "col_precision", "col_scale", "col_length", "col_is_primary"},
                         {{"ID", "NUMBER", "10", "0", "-1", "1"},
                          {"amount", "NUMBER", "-1", "-1", "-1", "0"},
                          {"Name", "VARCHAR2", "-1", "-1", "50", "0"},
                          {"born", "DATE", "-1", "-1", "-1", "0"},
                          {"seen", "TIMESTAMP WITH LOCAL TIME ZONE", "-1", "6", "-1", "0"},
                          {"key", "RAW", "-1", "-1", "16", "0"}}));
  // The first index column is really named "a, b", with a comma inside the quotes, and the second
  // holds a doubled quote, so splitting the list at commas would give wrong names.
  f.database->Answer("uniqueness", testing::ScriptedAnswer::Texts({"table_name", "index_name", "index_columns"},
                                                                  {{"T", "UX_A", "\"a, b\", \"c\"\"d\""}}));
  // The newline keeps this from matching the column query, where a blank follows 'P'. The unique
  // index query contains this text too, so the answer for "uniqueness" has to be the one used
  // there.
  f.database->Answer("constraint_type = 'P'\n",
                     testing::ScriptedAnswer::Texts({"table_name", "index_name", "index_columns"},
                                                    {{"T", "SYS_C008123", "\"ID\""}}));
  auto columns = GetTableColumnInfos("HR", "T", f.dialect);
  ASSERT_TRUE(columns.has_value()) << columns.error().message();
  const std::vector<ColumnInfo> expected = {
      {.name = "ID", .pipe_type = PipeType::kDecimal, .decimal_ok = true, .precision = 10, .scale = 0,
       .length = -1, .is_primary_key = true},
      {.name = "amount", .pipe_type = PipeType::kDecimal, .precision = -1, .scale = -1, .length = -1},
      {.name = "Name", .pipe_type = PipeType::kNvarchar, .precision = -1, .scale = -1, .length_ok = true,
       .length = 50},
      {.name = "born", .pipe_type = PipeType::kDatetime, .precision = -1, .scale = -1, .length = -1},
      {.name = "seen", .pipe_type = PipeType::kDatetimetz, .decimal_ok = true, .precision = -1, .scale = 6,
       .length = -1},
      {.name = "key", .pipe_type = PipeType::kVarbinary, .precision = -1, .scale = -1, .length_ok = true,
       .length = 16},
  };
  // decimal_ok is set as soon as precision or scale is known: "seen" has only a scale of 6 and
  // gets it, while "amount" has neither and does not. In the same way length_ok is set for 50 and
  // 16 but not for -1.
  EXPECT_EQ(*columns, expected);
  // Created again in Oracle, each keeps what it holds.
  std::vector<std::string> created;
  // Sends the columns just read back through PipeTypeToCreateType. "Name" with 50 characters
  // becomes varchar2(200), "amount" without precision becomes a plain number, and the scale of 6
  // on "seen" is not used, because timestamps are created with nine fractional digits.
  for (const ColumnInfo& column : *columns) created.push_back(f.dialect.PipeTypeToCreateType(column).value());
  EXPECT_THAT(created, ::testing::ElementsAre("number(10,0)", "number", "varchar2(200)", "timestamp(9)",
                                              "timestamp(9) with time zone", "raw(16)"));

  auto unique = GetTableUniqueIndexInfos("HR", "T", f.dialect);
  ASSERT_TRUE(unique.has_value()) << unique.error().message();
  // The list stays one string, exactly as the catalog query joined it, quotes included.
  EXPECT_EQ(*unique, (std::vector<IndexInfo>{{"T", "UX_A", "\"a, b\", \"c\"\"d\""}}));
  auto primary = GetTablePrimaryKeyInfos("HR", "T", f.dialect);
  ASSERT_TRUE(primary.has_value()) << primary.error().message();
  EXPECT_EQ(*primary, (std::vector<IndexInfo>{{"T", "SYS_C008123", "\"ID\""}}));
}

TEST(RandomPrintableAsciiCharacters, DrawsEveryLetterAndDigitAndNothingElse) {
  // A count of zero or below gives an empty string, not an error.
  EXPECT_EQ(RandomPrintableAsciiCharacters(0).value(), "");
  EXPECT_EQ(RandomPrintableAsciiCharacters(-3).value(), "");
  auto drawn = RandomPrintableAsciiCharacters(20000);
  ASSERT_TRUE(drawn.has_value()) << drawn.error().message();
  ASSERT_EQ(drawn->size(), 20000u);
  const std::set<char> seen(drawn->begin(), drawn->end());
  // Missing one of the 62 in 20000 fair draws has a chance below 1e-130.
  EXPECT_EQ(seen.size(), 62u);
  // The cast is needed because std::isalnum is undefined for a negative char. Together with the
  // count of 62 above, this shows that the set is exactly the ASCII digits and letters.
  for (const char c : seen) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  // Two fair draws of 20 characters agree with a chance of about 1 in 7e35 (62 to the power of
  // 20), so equal results mean a generator that repeats itself.
  EXPECT_NE(RandomPrintableAsciiCharacters(20).value(), RandomPrintableAsciiCharacters(20).value());
}

// The driver named here is not installed, so the driver manager refuses the connection string
// itself and the test needs no database.
TEST(NewOracle, ReportsAConnectionStringTheDriverManagerCannotUse) {
  auto opened = NewOracle(ConnectionInfo{.name = "sales", .type = "oracle",
                                         .connection_string = "Driver={No Such Driver};Dbq=//127.0.0.1:1521/XE;"
                                                              "Uid=hr;Pwd=secret"});
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error().message(), ::testing::StartsWith("error opening oracle db :: "));
  // The connection string carries a password, and error texts end up in front of users, so the
  // message must not repeat it.
  EXPECT_THAT(opened.error().message(), ::testing::Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace ravlen
