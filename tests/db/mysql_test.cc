// The MySQL dialect over the Connector/C executor against the real test server.
#include "mysql/mysql.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/readers.h"
#include "support/dialects.h"
#include "support/test_servers.h"
#include "transfers/model.h"

namespace ravlen {
namespace {

using ::testing::HasSubstr;

// The name "my" is what the table-creation log line checked further down ends with ("... if not
// exists in my"), so changing it here breaks that test.
std::unique_ptr<System> Open(std::string connection_string) {
  return ravlen::testing::OpenSystem("my", "mysql", std::move(connection_string));
}

// Replaces everything from "loc=" to the end of the test DSN, so loc has to be present and has to
// be the last parameter: any parameter after it would be dropped. The zone goes in exactly as
// given and must already be percent-encoded, as in "Europe%2FIstanbul".
std::string DsnWithZone(std::string_view zone) {
  std::string dsn = ravlen::testing::MysqlDsn();
  const size_t loc = dsn.find("loc=");
  return dsn.substr(0, loc) + "loc=" + std::string(zone);
}

class MysqlServer : public ravlen::testing::DialectTest {
 protected:
  // Runs once before the first test of the suite, so the tests share these tables and must only
  // read them; the one test that creates and drops a table uses a name of its own.
  static void SetUpTestSuite() {
    // The drops come first so that tables left by an earlier run don't make the creates fail. Row
    // 2 of my_every_type sets just the two NOT NULL columns, which leaves the rest NULL for the
    // null checks. The two dup_tbl tables differ in their primary key, id here and name in the
    // other database, so a mix-up between them shows. The column order of my_every_type must stay
    // the same as that of kEveryType, because the tests match the two by position.
    const auto created = ravlen::testing::RunMariadb(R"sql(
      DROP TABLE IF EXISTS my_every_type, my_odd_types, dup_tbl;
      CREATE TABLE my_every_type (
        id bigint PRIMARY KEY, c_bit bit(16), c_int int NOT NULL, c_char char(5), c_varchar varchar(20),
        c_date date, c_blob blob, c_tinyblob tinyblob, c_mediumblob mediumblob, c_longblob longblob,
        c_geometry geometry, c_json json, c_time time, c_text text, c_tinytext tinytext, c_mediumtext mediumtext,
        c_longtext longtext, c_year year, c_float float, c_double double, c_binary binary(4), c_varbinary varbinary(8),
        c_decimal decimal(10,2), c_tinyint tinyint, c_smallint smallint, c_mediumint mediumint,
        c_datetime datetime(6), c_timestamp timestamp(3) NULL, c_enum enum('a','b'), c_set set('x','y'));
      INSERT INTO my_every_type VALUES (
        1, b'0000000100000010', -2147483648, 'ab', 'héllo', '2024-03-31', x'01abff', x'00', x'0102', x'ff',
        ST_GeomFromText('POINT(1 2)'), '{"a": [1, 2]}', '13:45:30', 'O''Brien "x"\n', 't', 'm', 'l', 2024, 1.5,
        3.14159265, x'00ff0102', x'cafe', 12345678.91, -128, -32768, -8388608, '2024-05-06 07:08:09.120000',
        '2024-05-06 07:08:09.120', 'b', 'x,y');
      INSERT INTO my_every_type (id, c_int) VALUES (2, 0);
      CREATE TABLE my_odd_types (id int, c_umedium mediumint unsigned, c_long_time time(3));
      INSERT INTO my_odd_types VALUES (1, 16777215, '838:59:59.000');
      CREATE DATABASE IF NOT EXISTS ravlen_test_other;
      CREATE TABLE dup_tbl (id int PRIMARY KEY, name varchar(10));
      DROP TABLE IF EXISTS ravlen_test_other.dup_tbl;
      CREATE TABLE ravlen_test_other.dup_tbl (id int, name varchar(10) PRIMARY KEY);
    )sql");
    ASSERT_EQ(created.exit_status, 0) << created.out << created.err;
  }

  std::unique_ptr<System> OpenForTest() override { return Open(ravlen::testing::MysqlDsn()); }
};

using ravlen::testing::ExpectedColumn;

// clang-format off
constexpr ExpectedColumn kEveryType[] = {
    {"id", PipeType::kInt64, PipeType::kInt64, "1"},
    {"c_bit", PipeType::kVarbit, PipeType::kVarbit, "100000010"},
    {"c_int", PipeType::kInt32, PipeType::kInt32, "-2147483648"},
    {"c_char", PipeType::kNvarchar, PipeType::kNvarchar, "ab"},
    {"c_varchar", PipeType::kNvarchar, PipeType::kNvarchar, "h\xc3\xa9llo"},
    {"c_date", PipeType::kDate, PipeType::kDate, "2024-03-31T00:00:00Z"},
    {"c_blob", PipeType::kBlob, PipeType::kBlob, "01abff"},
    {"c_tinyblob", PipeType::kBlob, PipeType::kBlob, "00"},
    {"c_mediumblob", PipeType::kBlob, PipeType::kBlob, "0102"},
    {"c_longblob", PipeType::kBlob, PipeType::kBlob, "ff"},
    // Spatial values travel as their standard text: the table select asks for it, and so does the
    // query below (the query's raw column is refused).
    {"c_geometry", PipeType::kNtext, PipeType::kNtext, "POINT(1 2)"},
    // MariaDB keeps json as longtext in its catalog; the result metadata still says json.
    {"c_json", PipeType::kNtext, PipeType::kJson, "{\"a\": [1, 2]}"},
    {"c_time", PipeType::kTime, PipeType::kTime, "13:45:30"},
    {"c_text", PipeType::kNtext, PipeType::kNtext, "O'Brien \"x\"\n"},
    {"c_tinytext", PipeType::kNtext, PipeType::kNtext, "t"},
    {"c_mediumtext", PipeType::kNtext, PipeType::kNtext, "m"},
    {"c_longtext", PipeType::kNtext, PipeType::kNtext, "l"},
    {"c_year", PipeType::kVarchar, PipeType::kInt16, "2024"},
    {"c_float", PipeType::kFloat32, PipeType::kFloat32, "1.5"},
    {"c_double", PipeType::kFloat64, PipeType::kFloat64, "3.14159265"},
    {"c_binary", PipeType::kVarbinary, PipeType::kBlob, "00ff0102"},
    {"c_varbinary", PipeType::kVarbinary, PipeType::kBlob, "cafe"},
    {"c_decimal", PipeType::kDecimal, PipeType::kDecimal, "12345678.91"},
    {"c_tinyint", PipeType::kInt16, PipeType::kInt16, "-128"},
    {"c_smallint", PipeType::kInt16, PipeType::kInt16, "-32768"},
    {"c_mediumint", PipeType::kInt32, PipeType::kInt32, "-8388608"},
    {"c_datetime", PipeType::kDatetime, PipeType::kDatetime, "2024-05-06T07:08:09.12Z"},
    {"c_timestamp", PipeType::kDatetime, PipeType::kDatetimetz, "2024-05-06T07:08:09.12Z"},
    {"c_enum", PipeType::kNvarchar, PipeType::kNvarchar, "b"},
    {"c_set", PipeType::kNvarchar, PipeType::kNvarchar, "x,y"},
};
// clang-format on
constexpr size_t kQueryableColumns = std::size(kEveryType);

TEST_F(MysqlServer, DescribesEveryTypeFromTheCatalog) {
  // The table is found although the first argument names nothing that exists, which pins down that
  // this dialect does not use it to select the table.
  auto columns = GetTableColumnInfos("ignored", "my_every_type", *system_);
  ASSERT_TRUE(columns) << columns.error().message();
  ASSERT_EQ(columns->size(), std::size(kEveryType));
  for (size_t i = 0; i < columns->size(); ++i) {
    const ColumnInfo& column = (*columns)[i];
    EXPECT_EQ(column.name, kEveryType[i].name);
    // Comparing type names instead of enum values makes a failure print something readable. The
    // catalog and a query may disagree on a column: c_year is kVarchar here but kInt16 from a
    // query, hence the separate by_catalog and by_query expectations.
    EXPECT_EQ(PipeTypeName(column.pipe_type), PipeTypeName(kEveryType[i].by_catalog)) << column.name;
    EXPECT_EQ(column.is_primary_key, column.name == "id") << column.name;
  }
  // Position 22 is c_decimal, counted from 0 in the order of the CREATE TABLE. A column added
  // before it shifts this index and the same one in the query test.
  const ColumnInfo& decimal = (*columns)[22];
  EXPECT_TRUE(decimal.decimal_ok);
  EXPECT_EQ(decimal.precision, 10);
  EXPECT_EQ(decimal.scale, 2);
  EXPECT_EQ((*columns)[4].length, 20);  // varchar(20)
  // Position 5 is c_date, a type declared without a length, so the length must be flagged as
  // absent and not reported as some number.
  EXPECT_FALSE((*columns)[5].length_ok);
}

TEST_F(MysqlServer, DescribesEveryTypeFromAQueryAndFormatsItsValues) {
  // Builds the select list from kEveryType, so that result column i always belongs to expectation
  // i. The separator is skipped for i = 0, giving "SELECT id, c_bit, ...".
  std::string select = "SELECT ";
  for (size_t i = 0; i < kQueryableColumns; ++i) {
    const std::string name(kEveryType[i].name);
    select += std::string(i ? ", " : "") + (name == "c_geometry" ? "ST_AsText(c_geometry) AS c_geometry" : name);
  }
  // The order matters: the filled row 1 has to arrive before the mostly NULL row 2, since the
  // checks below take them in that sequence.
  auto rows = system_->Query(select + " FROM my_every_type ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message();
  // The column descriptions are read before the first Next, so they have to come from the result's
  // metadata and not from a fetched value.
  auto columns = GetQueryColumnInfos(**rows, *system_);
  ASSERT_TRUE(columns) << columns.error().message();
  ASSERT_EQ(columns->size(), kQueryableColumns);
  for (size_t i = 0; i < columns->size(); ++i) {
    EXPECT_EQ(PipeTypeName((*columns)[i].pipe_type), PipeTypeName(kEveryType[i].by_query)) << kEveryType[i].name;
    EXPECT_TRUE((*columns)[i].nullable_ok);
    EXPECT_EQ((*columns)[i].nullable, i != 0 && i != 2) << kEveryType[i].name;  // id and c_int are NOT NULL
  }
  EXPECT_TRUE((*columns)[22].decimal_ok);
  EXPECT_EQ((*columns)[22].precision, 10);
  EXPECT_EQ((*columns)[22].scale, 2);

  std::vector<Value> row(columns->size());
  ASSERT_TRUE((*rows)->Next());
  ASSERT_TRUE((*rows)->Scan(row));
  const std::vector<std::string> texts = ravlen::testing::FormatRow(*system_, *columns, row);
  ASSERT_EQ(texts.size(), columns->size());
  // Texts are normalized, not echoed: the bit value 0000000100000010 loses its leading zeros and
  // becomes 100000010, and the fraction .120000 of c_datetime becomes .12.
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], kEveryType[i].first_row) << kEveryType[i].name;
  ASSERT_TRUE((*rows)->Next());
  ASSERT_TRUE((*rows)->Scan(row));
  // Row 2 was inserted with values for id and c_int only, at positions 0 and 2, so from position 3
  // on every value has to be NULL.
  for (size_t i = 3; i < row.size(); ++i) EXPECT_TRUE(row[i].IsNull()) << kEveryType[i].name;
  EXPECT_FALSE((*rows)->Next());
  // Next returns false both at the end of the rows and on a failure; Err tells the two apart, and
  // a true result here means the rows simply ran out.
  EXPECT_TRUE((*rows)->Err());
}

// DATETIME and DATE hold no zone: they arrive as the digits they hold, whatever the connection's
// loc, even in a gap that the zone's clocks skip; TIMESTAMP is an instant.
TEST_F(MysqlServer, DatesArriveAsTheirDigitsWhateverTheConnectionsZone) {
  // In New York the clocks jumped from 02:00 to 03:00 on 2024-03-10, so the gap value 02:30 never
  // existed there and converting it through the zone would move it. Istanbul is three hours ahead
  // of UTC, so a conversion would turn 07:08:09 into 04:08:09.
  for (std::string_view zone : {"Europe%2FIstanbul", "America%2FNew_York"}) {
    SCOPED_TRACE(zone);
    auto system = Open(DsnWithZone(zone));
    ASSERT_NE(system, nullptr);
    auto rows = system->Query(
        "SELECT c_datetime, c_timestamp, c_date, CAST('2024-03-10 02:30:00' AS DATETIME) AS gap FROM my_every_type "
        "WHERE id = 1");
    ASSERT_TRUE(rows) << rows.error().message();
    auto columns = GetQueryColumnInfos(**rows, *system);
    ASSERT_TRUE(columns);
    std::vector<Value> row(4);
    ASSERT_TRUE((*rows)->Next());
    ASSERT_TRUE((*rows)->Scan(row));
    const std::vector<std::string> texts = ravlen::testing::FormatRow(*system, *columns, row);
    EXPECT_EQ(texts[0], "2024-05-06T07:08:09.12Z");
    EXPECT_EQ(texts[1], "2024-05-06T07:08:09.12Z");
    EXPECT_EQ(texts[2], "2024-03-31T00:00:00Z");
    EXPECT_EQ(texts[3], "2024-03-10T02:30:00Z");
    // This system is opened per zone, apart from the fixture's system_, so the loop closes it
    // itself before the next zone.
    EXPECT_TRUE(system->CloseConnectionPool(true));
  }
}

TEST_F(MysqlServer, QueryTypesWithoutATypeOfTheirOwnAndDurations) {
  // Unsigned, enum and set values are read like the others.
  auto unsigned_rows = system_->Query("SELECT c_umedium FROM my_odd_types");
  ASSERT_TRUE(unsigned_rows) << unsigned_rows.error().message();
  auto unsigned_columns = GetQueryColumnInfos(**unsigned_rows, *system_);
  ASSERT_TRUE(unsigned_columns) << unsigned_columns.error().message();
  // The stored 16777215 is the largest unsigned mediumint (2^24 - 1) and still fits a signed
  // 32-bit integer, so the unsigned column can share the type of the signed c_mediumint.
  EXPECT_EQ((*unsigned_columns)[0].pipe_type, PipeType::kInt32);

  // A TIME beyond one day is a duration, and travels as one.
  auto rows = system_->Query("SELECT c_long_time FROM my_odd_types");
  ASSERT_TRUE(rows);
  std::vector<Value> row(1);
  ASSERT_TRUE((*rows)->Next());
  ASSERT_TRUE((*rows)->Scan(row));
  std::string text;
  // Calls the kTime formatter directly on the scanned value. 838:59:59 is almost 35 days, so a
  // time-of-day reading would wrap or reject it; the hours must stay whole, and the zero fraction
  // of time(3) is left out.
  ASSERT_TRUE(system_->GetPipeFileFormatters()[PipeType::kTime](row[0], text));
  EXPECT_EQ(text, "838:59:59");
}

// A table of the same name in another database the login can see lends neither columns nor keys.
TEST_F(MysqlServer, CatalogLooksOnlyAtTheConnectionsDatabase) {
  // A lookup by table name alone would also match the dup_tbl in ravlen_test_other, which could
  // double the columns or mark name as a key.
  auto columns = GetTableColumnInfos("", "dup_tbl", *system_);
  ASSERT_TRUE(columns) << columns.error().message();
  ASSERT_EQ(columns->size(), 2u);
  EXPECT_EQ((*columns)[0].name, "id");
  EXPECT_TRUE((*columns)[0].is_primary_key);
  EXPECT_EQ((*columns)[1].name, "name");
  EXPECT_FALSE((*columns)[1].is_primary_key);

  // If the quote in this name ended the SQL string, the OR condition would hold for every catalog
  // row and columns would come back. The expected error shows the name being treated as plain
  // text; the dot before it follows the empty schema.
  auto injected = GetTableColumnInfos("", "x' OR '1'='1", *system_);
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().message(), "no columns found for table .x' OR '1'='1");
  // The name is the two characters x and a backslash. MySQL by default reads a backslash in a
  // string as an escape, so left as is it would swallow the closing quote and cause a syntax error
  // instead of the "no columns found" result.
  auto backslash = GetTableColumnInfos("", "x\\", *system_);
  ASSERT_FALSE(backslash);
  EXPECT_EQ(backslash.error().message(), "no columns found for table .x\\");
}

TEST_F(MysqlServer, SharedStepsCreateAndDropTables) {
  ::testing::internal::CaptureStdout();
  // The names are chosen to need quoting: Key is a reserved word, amount`s contains the quote
  // character itself, which has to be doubled, and the table name has a space.
  const std::vector<ColumnInfo> columns = {
      {.name = "Key", .pipe_type = PipeType::kInt64, .is_primary_key = true},
      {.name = "amount`s", .pipe_type = PipeType::kDecimal, .decimal_ok = true, .precision = 12, .scale = 2},
      {.name = "flag", .pipe_type = PipeType::kBool},
      {.name = "id", .pipe_type = PipeType::kUuid},
  };
  // Creation is skipped when the table exists, so a leftover from an interrupted run has to go
  // first or its old columns would be described.
  ASSERT_TRUE(DropTableIfExists("ignored", "Created Table", *system_));
  ASSERT_TRUE(CreateTableIfNotExists("ignored", "Created Table", columns, *system_, true));
  auto described = GetTableColumnInfos("", "Created Table", *system_);
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(described) << described.error().message();
  ASSERT_EQ(described->size(), 4u);
  EXPECT_TRUE((*described)[0].is_primary_key);
  EXPECT_EQ((*described)[1].name, "amount`s");
  EXPECT_EQ((*described)[1].precision, 12);
  // Types do not all survive the round trip: kBool is described back as kInt16 and kUuid as
  // kVarbinary.
  EXPECT_EQ((*described)[2].pipe_type, PipeType::kInt16);
  EXPECT_EQ((*described)[3].pipe_type, PipeType::kVarbinary);
  EXPECT_THAT(log, HasSubstr("created table `Created Table` if not exists in my"));
  ASSERT_TRUE(DropTableIfExists("ignored", "Created Table", *system_));
}

// Uses a plain TEST because neither case gets as far as a working connection. The two strings fail
// at different stages, and only the start of each message is compared since the rest comes from
// the underlying error.
TEST(MysqlOpen, FailuresNameTheConnectionButNotThePassword) {
  auto bad = NewSystem(ConnectionInfo{.name = "src", .type = "mysql", .connection_string = "no slash here"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("error opening mysql db :: error opening connection to src :: "));
  // This string is well formed, so opening gets past parsing and fails at the ping, where nothing
  // is expected to listen on port 1. It carries a password so that the last check can prove the
  // message leaves it out.
  auto unreachable = NewSystem(ConnectionInfo{
      .name = "src", .type = "mysql", .connection_string = "u:s3cret-pw@tcp(127.0.0.1:1)/x?parseTime=true&loc=UTC"});
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().message(), ::testing::StartsWith("error opening mysql db :: error pinging src :: "));
  EXPECT_THAT(unreachable.error().message(), ::testing::Not(HasSubstr("s3cret-pw")));
}

}  // namespace
}  // namespace ravlen
