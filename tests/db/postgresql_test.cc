// The PostgreSQL dialect and its libpq executor against the real test server.
#include "postgresql/postgresql.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/readers.h"
#include "support/dialects.h"
#include "support/test_servers.h"
#include "transfers/model.h"

namespace ravlen {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the PostgreSQL dialect and its executor against a live server and compares what comes back
// with literal expectations. A suite-wide setup builds the dbt schema, and the fixture's tests
// then read it through system_: column metadata by catalog and by query, formatted values,
// indexes, created tables, row counts, errors and streaming row sets. One table of expected
// columns serves both metadata paths, so its order has to follow the column order of
// dbt.every_type. The last test stands outside the fixture and checks how opening a connection
// fails.
std::unique_ptr<System> Open(std::string connection_string) {
  return ravlen::testing::OpenSystem("pg", "postgresql", std::move(connection_string));
}

// Fixture for the tests that need the dbt schema. The tables are built once and shared, so a test
// that changes dbt.every_type, dbt.odd_types or dbt.keyed would disturb the others; tests that
// write use tables of their own and drop them.
class PostgresqlServer : public ravlen::testing::DialectTest {
 protected:
  // Runs once before the first test of the suite. Dropping the schema with CASCADE first clears
  // whatever an earlier run left behind, so the plain CREATE statements that follow do not collide
  // with old tables.
  static void SetUpTestSuite() {
    // Several literals are chosen so that the server's output differs from the input: the uuid is
    // upper case, the jsonb keys are out of order, char(5) gets two letters and the timestamptz
    // has a +02 offset. The raw string passes backslashes through unchanged, so PostgreSQL itself
    // turns the \n inside E'...' into a newline. chr(233) keeps the SQL script plain ASCII while
    // still storing an accented letter. The second row fills just the two NOT NULL columns, which
    // leaves the rest NULL.
    const auto created = ravlen::testing::RunPsql(R"sql(
      DROP SCHEMA IF EXISTS dbt CASCADE;
      CREATE SCHEMA dbt;
      CREATE TABLE dbt.every_type (
        id bigint PRIMARY KEY, c_bool boolean NOT NULL, c_int2 smallint, c_int4 integer, c_float4 real,
        c_float8 double precision, c_numeric numeric(10,2), c_numeric_free numeric, c_date date, c_time time,
        c_timestamp timestamp, c_timestamptz timestamptz, c_text text, c_bytea bytea, c_json json, c_jsonb jsonb,
        c_uuid uuid, c_bit bit(4), c_varbit varbit(8), c_xml xml, c_varchar varchar(20), c_char char(5),
        c_timetz timetz, c_interval interval, c_inet inet, c_cidr cidr, c_macaddr macaddr, c_point point,
        c_line line, c_lseg lseg, c_box box, c_path path, c_polygon polygon, c_circle circle, c_pg_lsn pg_lsn,
        c_tsvector tsvector, c_tsquery tsquery, c_txid txid_snapshot, c_snapshot pg_snapshot);
      INSERT INTO dbt.every_type VALUES (
        1, true, -32768, 2147483647, 1.5, 3.14159265, 12345678.91, 0.000000000000000000001, '2024-03-31',
        '13:45:30.25', '2024-05-01 12:00:00.5', '2024-05-01 12:00:00+02', E'O''Brien, "x"\n', '\x01abff',
        '{"a": [1, 2]}', '{"b":1, "a":2}', 'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11', B'1010', B'101', '<a>x</a>',
        'h' || chr(233) || 'llo', 'ab', '08:00:00+05:30', '1 day 02:03:04', '192.168.0.1/24', '10.0.0.0/8',
        '08:00:2b:01:02:03', '(1,2)', '{1,-1,0}', '[(0,0),(1,1)]', '((0,0),(1,1))', '[(0,0),(1,1)]',
        '((0,0),(1,0),(1,1))', '<(0,0),2>', '16/B374D848', 'a fat cat', 'fat & rat', '10:20:10,14,15',
        '10:20:10,14,15');
      INSERT INTO dbt.every_type (id, c_bool) VALUES (2, false);
      CREATE TABLE dbt.odd_types (id int, c_money money, c_macaddr8 macaddr8);
      INSERT INTO dbt.odd_types VALUES (1, 12.5, '08:00:2b:01:02:03:04:05');
      CREATE TABLE dbt.keyed (a int, b int, c text, d text, PRIMARY KEY (b, a));
      CREATE UNIQUE INDEX keyed_c ON dbt.keyed (c);
      CREATE UNIQUE INDEX keyed_dc ON dbt.keyed (d, c);
    )sql");
    // The output of the setup script is added to the failure message, because the exit status
    // alone would not tell which statement went wrong.
    ASSERT_EQ(created.exit_status, 0) << created.out << created.err;
  }

  std::unique_ptr<System> OpenForTest() override { return Open(ravlen::testing::PostgresConninfo()); }
};

using ravlen::testing::ExpectedColumn;

// clang-format off
constexpr ExpectedColumn kEveryType[] = {
    {"id", PipeType::kInt64, PipeType::kInt64, "1"},
    {"c_bool", PipeType::kBool, PipeType::kBool, "true"},
    {"c_int2", PipeType::kInt16, PipeType::kInt16, "-32768"},
    {"c_int4", PipeType::kInt32, PipeType::kInt32, "2147483647"},
    {"c_float4", PipeType::kFloat32, PipeType::kFloat32, "1.5"},
    {"c_float8", PipeType::kFloat64, PipeType::kFloat64, "3.14159265"},
    {"c_numeric", PipeType::kDecimal, PipeType::kDecimal, "12345678.91"},
    {"c_numeric_free", PipeType::kDecimal, PipeType::kDecimal, "0.000000000000000000001"},
    {"c_date", PipeType::kDate, PipeType::kDate, "2024-03-31T00:00:00Z"},
    {"c_time", PipeType::kTime, PipeType::kTime, "13:45:30.25"},
    {"c_timestamp", PipeType::kDatetime, PipeType::kDatetime, "2024-05-01T12:00:00.5Z"},
    {"c_timestamptz", PipeType::kDatetimetz, PipeType::kDatetimetz, "2024-05-01T10:00:00Z"},
    {"c_text", PipeType::kNtext, PipeType::kNtext, "O'Brien, \"x\"\n"},
    {"c_bytea", PipeType::kBlob, PipeType::kBlob, "01abff"},
    {"c_json", PipeType::kJson, PipeType::kJson, "{\"a\": [1, 2]}"},
    {"c_jsonb", PipeType::kJson, PipeType::kJson, "{\"a\": 2, \"b\": 1}"},
    {"c_uuid", PipeType::kUuid, PipeType::kUuid, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
    {"c_bit", PipeType::kVarbit, PipeType::kVarbit, "1010"},
    {"c_varbit", PipeType::kVarbit, PipeType::kVarbit, "101"},
    {"c_xml", PipeType::kXml, PipeType::kXml, "<a>x</a>"},
    {"c_varchar", PipeType::kNvarchar, PipeType::kNvarchar, "h\xc3\xa9llo"},
    {"c_char", PipeType::kNvarchar, PipeType::kNvarchar, "ab   "},
    {"c_timetz", PipeType::kNvarchar, PipeType::kNvarchar, "08:00:00+05:30"},
    {"c_interval", PipeType::kNvarchar, PipeType::kNvarchar, "1 day 02:03:04"},
    {"c_inet", PipeType::kNvarchar, PipeType::kNvarchar, "192.168.0.1/24"},
    {"c_cidr", PipeType::kNvarchar, PipeType::kNvarchar, "10.0.0.0/8"},
    {"c_macaddr", PipeType::kNvarchar, PipeType::kNvarchar, "08:00:2b:01:02:03"},
    {"c_point", PipeType::kNvarchar, PipeType::kNvarchar, "(1,2)"},
    {"c_line", PipeType::kNvarchar, PipeType::kNvarchar, "{1,-1,0}"},
    {"c_lseg", PipeType::kNvarchar, PipeType::kNvarchar, "[(0,0),(1,1)]"},
    {"c_box", PipeType::kNvarchar, PipeType::kNvarchar, "(1,1),(0,0)"},
    {"c_path", PipeType::kNvarchar, PipeType::kNvarchar, "[(0,0),(1,1)]"},
    {"c_polygon", PipeType::kNvarchar, PipeType::kNvarchar, "((0,0),(1,0),(1,1))"},
    {"c_circle", PipeType::kNvarchar, PipeType::kNvarchar, "<(0,0),2>"},
    {"c_pg_lsn", PipeType::kNvarchar, PipeType::kNvarchar, "16/B374D848"},
    {"c_tsvector", PipeType::kNvarchar, PipeType::kNvarchar, "'a' 'cat' 'fat'"},
    {"c_tsquery", PipeType::kNvarchar, PipeType::kNvarchar, "'fat' & 'rat'"},
    {"c_txid", PipeType::kNvarchar, PipeType::kNvarchar, "10:20:10,14,15"},
    {"c_snapshot", PipeType::kNvarchar, PipeType::kNvarchar, "10:20:10,14,15"},
};
// clang-format on

TEST_F(PostgresqlServer, DescribesEveryTypeFromTheCatalog) {
  // This path describes the table by name and runs no SELECT on its data. A column added to
  // dbt.every_type needs an entry at the same position in kEveryType, or the size check stops the
  // test before the loop indexes both.
  auto columns = GetTableColumnInfos("dbt", "every_type", *system_);
  ASSERT_TRUE(columns) << columns.error().message();
  ASSERT_EQ(columns->size(), std::size(kEveryType));
  for (size_t i = 0; i < columns->size(); ++i) {
    const ColumnInfo& column = (*columns)[i];
    EXPECT_EQ(column.name, kEveryType[i].name);
    // Comparing type names instead of enum values makes a mismatch readable in the test output.
    EXPECT_EQ(PipeTypeName(column.pipe_type), PipeTypeName(kEveryType[i].by_catalog)) << column.name;
    EXPECT_EQ(column.is_primary_key, column.name == "id") << column.name;
    // The catalog path does not report nullability, not even for id and c_bool, which are declared
    // NOT NULL. The query path below does.
    EXPECT_FALSE(column.nullable_ok);
  }
  // Callers must name a column that exists, since the found iterator is dereferenced at once.
  auto by_name = [&](std::string_view name) {
    return *std::ranges::find(*columns, name, &ColumnInfo::name);
  };
  EXPECT_TRUE(by_name("c_numeric").decimal_ok);
  EXPECT_EQ(by_name("c_numeric").precision, 10);
  EXPECT_EQ(by_name("c_numeric").scale, 2);
  // A bare numeric has no declared precision, so decimal_ok stays false and precision is -1. Code
  // that builds a type from these fields has to look at the flag first; numeric(10,2) gives true,
  // 10 and 2.
  EXPECT_FALSE(by_name("c_numeric_free").decimal_ok);
  EXPECT_EQ(by_name("c_numeric_free").precision, -1);
  EXPECT_EQ(by_name("c_varchar").length, 20);
  EXPECT_EQ(by_name("c_char").length, 5);
  EXPECT_FALSE(by_name("c_text").length_ok);
  EXPECT_EQ(by_name("c_text").length, -1);
  // Declared types come back in PostgreSQL's canonical spelling, not as written in the setup
  // script: char(5) becomes character(5) and timestamptz becomes timestamp with time zone.
  // Spelling out std::pair in the first element lets the compiler deduce the type of the whole
  // list.
  for (const auto& [name, declared] : {std::pair{"id", "bigint"}, {"c_numeric", "numeric(10,2)"},
                                       {"c_char", "character(5)"}, {"c_bit", "bit(4)"},
                                       {"c_timestamptz", "timestamp with time zone"}}) {
    EXPECT_EQ(by_name(name).declared_type, declared);
  }
}

TEST_F(PostgresqlServer, DescribesEveryTypeFromAQueryAndFormatsItsValues) {
  auto rows = system_->Query("SELECT * FROM dbt.every_type ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message();
  // The metadata is read from the open row set before the first Next, so it is available without
  // fetching a row.
  auto columns = GetQueryColumnInfos(**rows, *system_);
  ASSERT_TRUE(columns) << columns.error().message();
  ASSERT_EQ(columns->size(), std::size(kEveryType));
  for (size_t i = 0; i < columns->size(); ++i) {
    EXPECT_EQ(PipeTypeName((*columns)[i].pipe_type), PipeTypeName(kEveryType[i].by_query)) << kEveryType[i].name;
    EXPECT_TRUE((*columns)[i].nullable_ok);
    EXPECT_EQ((*columns)[i].nullable, i > 1) << kEveryType[i].name;  // id and c_bool are NOT NULL
  }
  // The fixed indexes below are positions in kEveryType: 6 is c_numeric, 7 c_numeric_free, 20
  // c_varchar and 21 c_char. Inserting a column ahead of them shifts these numbers.
  const ColumnInfo& numeric = (*columns)[6];
  EXPECT_TRUE(numeric.decimal_ok);
  EXPECT_EQ(numeric.precision, 10);
  EXPECT_EQ(numeric.scale, 2);
  EXPECT_FALSE((*columns)[7].decimal_ok);
  EXPECT_EQ((*columns)[20].length, 20);  // varchar(20)
  EXPECT_EQ((*columns)[21].length, 5);   // char(5)
  EXPECT_EQ((*columns)[6].declared_type, "numeric(10,2)");
  EXPECT_EQ((*columns)[20].declared_type, "character varying(20)");
  EXPECT_EQ((*columns)[21].declared_type, "character(5)");

  // Scan needs one slot for each column. The same vector takes both rows, so the second Scan must
  // also replace the values left by the first.
  std::vector<Value> row(columns->size());
  ASSERT_TRUE((*rows)->Next());
  ASSERT_TRUE((*rows)->Scan(row));
  const std::vector<std::string> texts = ravlen::testing::FormatRow(*system_, *columns, row);
  ASSERT_EQ(texts.size(), columns->size());
  // Expected texts are the formatter's output, not the inserted literals. For example, 12:00:00+02
  // is written as 10:00:00Z, 'ab' in char(5) keeps its padding as "ab" plus three spaces, and the
  // box lists its upper right corner first.
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], kEveryType[i].first_row) << kEveryType[i].name;
  ASSERT_TRUE((*rows)->Next());
  ASSERT_TRUE((*rows)->Scan(row));
  // The second row holds false in c_bool. Checking the kind shows that false is not confused with
  // NULL, which the remaining columns hold.
  EXPECT_EQ(row[1].kind, ValueKind::kBool);
  for (size_t i = 2; i < row.size(); ++i) EXPECT_TRUE(row[i].IsNull()) << kEveryType[i].name;
  EXPECT_FALSE((*rows)->Next());
  // Next returning false does not by itself tell the end of the data from a broken read, so Err is
  // asked as well; a true result means no error occurred.
  EXPECT_TRUE((*rows)->Err());
  EXPECT_TRUE((*rows)->Close());
}

// money and macaddr8 have no matching pipe type, so both paths fall back to kNvarchar, while
// declared_type keeps the real PostgreSQL name.
TEST_F(PostgresqlServer, TypesWithoutAPipeTypeOfTheirOwnTravelAsTheirText) {
  auto by_catalog = GetTableColumnInfos("dbt", "odd_types", *system_);
  ASSERT_TRUE(by_catalog) << by_catalog.error().message();
  ASSERT_EQ(by_catalog->size(), 3u);
  EXPECT_EQ((*by_catalog)[1].pipe_type, PipeType::kNvarchar);
  EXPECT_EQ((*by_catalog)[1].declared_type, "money");

  auto rows = system_->Query("SELECT id, c_money, c_macaddr8 FROM dbt.odd_types");
  ASSERT_TRUE(rows) << rows.error().message();
  auto by_query = GetQueryColumnInfos(**rows, *system_);
  ASSERT_TRUE(by_query) << by_query.error().message();
  EXPECT_EQ((*by_query)[1].pipe_type, PipeType::kNvarchar);
  EXPECT_EQ((*by_query)[2].pipe_type, PipeType::kNvarchar);
  EXPECT_EQ((*by_query)[1].declared_type, "money");
  EXPECT_EQ((*by_query)[2].declared_type, "macaddr8");
  std::vector<Value> row(by_query->size());
  ASSERT_TRUE((*rows)->Next());
  ASSERT_TRUE((*rows)->Scan(row));
  // The text is the server's own rendering. 12.5 comes back as $12.50, which depends on the
  // server's lc_monetary setting using dollars.
  EXPECT_EQ(ravlen::testing::FormatRow(*system_, *by_query, row),
            (std::vector<std::string>{"1", "$12.50", "08:00:2b:01:02:03:04:05"}));
  EXPECT_TRUE((*rows)->Close());

  // An unknown table is reported as an error, not as an empty column list.
  auto missing = GetTableColumnInfos("dbt", "no_such_table", *system_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no columns found for table dbt.no_such_table");
}

TEST_F(PostgresqlServer, ReadsUniqueIndexesAndThePrimaryKey) {
  auto primary = GetTablePrimaryKeyInfos("dbt", "keyed", *system_);
  ASSERT_TRUE(primary) << primary.error().message();
  ASSERT_EQ(primary->size(), 1u);
  // Key columns are listed in key order, not table order: the table declares a before b, but
  // PRIMARY KEY (b, a) yields b first. Each name is already quoted, ready for use in SQL.
  EXPECT_EQ((*primary)[0], (IndexInfo{"keyed", "keyed_pkey", "\"b\", \"a\""}));

  auto unique = GetTableUniqueIndexInfos("dbt", "keyed", *system_);
  ASSERT_TRUE(unique) << unique.error().message();
  // Sorting by index name keeps the test independent of the order in which the indexes are
  // returned. The primary key's own index, keyed_pkey, must not appear in this list.
  std::vector<IndexInfo> sorted = *unique;
  std::ranges::sort(sorted, {}, &IndexInfo::index_name);
  EXPECT_THAT(sorted, ::testing::ElementsAre(IndexInfo{"keyed", "keyed_c", "\"c\""},
                                             IndexInfo{"keyed", "keyed_dc", "\"d\", \"c\""}));

  // dbt.every_type does have a primary key, yet it counts as having no unique index, and that is
  // an error rather than an empty result.
  auto none = GetTableUniqueIndexInfos("dbt", "every_type", *system_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no unique index found for table dbt.every_type");
}

TEST_F(PostgresqlServer, SharedStepsCreateAndDropTables) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(CreateSchemaIfNotExists("Dbt Mixed", *system_));
  // The names need quoting to survive: mixed case would be folded to lower case, the space would
  // split the schema name, and select is a reserved word.
  const std::vector<ColumnInfo> columns = {
      {.name = "Key", .pipe_type = PipeType::kInt64, .is_primary_key = true},
      {.name = "select", .pipe_type = PipeType::kDecimal, .decimal_ok = true, .precision = 12, .scale = 2},
      {.name = "payload", .pipe_type = PipeType::kVarbinary},
  };
  ASSERT_TRUE(CreateTableIfNotExists("Dbt Mixed", "Orders", columns, *system_, true));
  auto described = GetTableColumnInfos("Dbt Mixed", "Orders", *system_);
  ASSERT_TRUE(described) << described.error().message();
  EXPECT_EQ((*described)[0].is_primary_key, true);
  EXPECT_EQ((*described)[1].precision, 12);
  // The column was created as kVarbinary but reads back as kBlob. PostgreSQL has a single binary
  // type, bytea, so the distinction is lost on the round trip.
  EXPECT_EQ((*described)[2].pipe_type, PipeType::kBlob);
  ASSERT_TRUE(DropTableIfExists("Dbt Mixed", "Orders", *system_));
  // This ends the capture begun at the top, so it has to come after all three steps whose log
  // lines are checked below.
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(log, HasSubstr("schema Dbt Mixed created if not exists in pg"));
  EXPECT_THAT(log, HasSubstr("created table \"Dbt Mixed\".\"Orders\" if not exists in pg"));
  EXPECT_THAT(log, HasSubstr("dropped \"Dbt Mixed\".\"Orders\" if exists in pg"));
  // With the table gone the lookup must fail, which proves the drop took effect beyond its log
  // line.
  EXPECT_FALSE(GetTableColumnInfos("Dbt Mixed", "Orders", *system_));
}

TEST_F(PostgresqlServer, ExecutorCountsRowsAndReportsFailures) {
  DbExecutor& executor = system_->connection();
  ASSERT_TRUE(executor.Exec("CREATE TABLE IF NOT EXISTS dbt.counted (n int)"));
  // Exec returns the number of affected rows. The insert adds 1 to 5, the update then matches 3, 4
  // and 5 and so returns 3, and DROP TABLE, which reports no row count, gives 0.
  EXPECT_EQ(executor.Exec("INSERT INTO dbt.counted SELECT generate_series(1, 5)").value(), 5);
  EXPECT_EQ(executor.Exec("UPDATE dbt.counted SET n = n + 1 WHERE n > 2").value(), 3);
  EXPECT_EQ(executor.Exec("DROP TABLE dbt.counted").value(), 0);

  auto failed = system_->Query("SELECT nope");
  ASSERT_FALSE(failed);
  // The message joins the connection name, the statement and the server's error with its SQLSTATE.
  // The whole text is compared, so a change to any of these parts shows up here.
  EXPECT_EQ(failed.error().message(),
            "error running dql on pg :: SELECT nope :: ERROR: column \"nope\" does not exist (SQLSTATE 42703)");
  auto failed_exec = system_->Exec("DROP TABLE dbt.never_there");
  ASSERT_FALSE(failed_exec);
  EXPECT_THAT(failed_exec.error().message(), HasSubstr("(SQLSTATE 42P01)"));

  // One row, and a computed column has no nullability to look up.
  const std::string params[] = {"41"};
  Value answer[2];
  SingleRow single = executor.QueryRow("SELECT $1::int + 1, 'x'", params);
  ASSERT_TRUE(single.Scan(answer));
  EXPECT_EQ(answer[0].int_value, 42);
  EXPECT_EQ(answer[1].bytes, "x");
  auto computed = executor.Query("SELECT 1 AS one");
  ASSERT_TRUE(computed);
  // A computed column belongs to no table, so has_nullable is false: the answer is unknown, not
  // "not null".
  EXPECT_FALSE((*computed)->ColumnTypes()[0].has_nullable);
  Value none[1];
  // QueryRow itself does not report a missing row; the error surfaces when the row is scanned.
  SingleRow no_row = executor.QueryRow("SELECT 1 WHERE false");
  auto empty = no_row.Scan(none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "sql: no rows in result set");
}

TEST_F(PostgresqlServer, AbandonedAndConcurrentRowSetsLeaveThePoolUsable) {
  // Two million rows make each result far larger than the thousand rows read from it, so both row
  // sets are still unfinished when they are closed.
  const char* kBig = "SELECT g, repeat('x', 100) FROM generate_series(1, 2000000) g";
  auto first = system_->Query(kBig);
  // Opened while the first row set is still unread. A libpq connection handles one active query at
  // a time, so the two results cannot share one.
  auto second = system_->Query(kBig);
  ASSERT_TRUE(first && second);
  std::vector<Value> row(2);
  // The reader thread touches just second and row, and the main thread just first and own, so they
  // need no lock. A failed ASSERT inside the lambda leaves the lambda, not the test.
  std::thread reader([&] {
    for (int i = 0; i < 1000 && (*second)->Next(); ++i) ASSERT_TRUE((*second)->Scan(row));
  });
  std::vector<Value> own(2);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE((*first)->Next());
    ASSERT_TRUE((*first)->Scan(own));
  }
  // The join must come before second is closed, because the thread may still be reading from it.
  reader.join();
  // The series starts at 1, so after a thousand reads the last value is 1000: no row was skipped
  // or mixed in from the other result.
  EXPECT_EQ(own[0].int_value, 1000);
  EXPECT_TRUE((*first)->Close());
  EXPECT_TRUE((*second)->Close());
  // A fresh query after the two early closes shows that leftover rows do not leak into later work.
  // The count is 2 because the setup inserts two rows.
  auto after = system_->Query("SELECT count(*) FROM dbt.every_type");
  ASSERT_TRUE(after);
  ASSERT_TRUE((*after)->Next());
  Value count[1];
  ASSERT_TRUE((*after)->Scan(count));
  EXPECT_EQ(count[0].int_value, 2);
}

TEST_F(PostgresqlServer, OffsetsInOtherSessionZonesAreKept) {
  // The leading space starts a new keyword in the connection string, so PostgresConninfo has to
  // return the keyword=value form for this to work.
  auto system = Open(ravlen::testing::PostgresConninfo() + " options='-c TimeZone=Asia/Kathmandu'");
  ASSERT_NE(system, nullptr);
  auto rows = system->Query(
      "SELECT timestamptz '2024-05-01 12:00:00+02', timestamptz '1900-01-01 00:00:00+00', date '0001-01-01', "
      "timestamp '0044-03-15 12:00:00 BC', timestamptz 'infinity'");
  ASSERT_TRUE(rows);
  Value values[5];
  ASSERT_TRUE((*rows)->Next());
  ASSERT_TRUE((*rows)->Scan(values));
  // 12:00 at +02 is 10:00 UTC, and Kathmandu's +05:45 makes that 15:45. The instant is the same,
  // but the session's offset is kept.
  EXPECT_EQ(FormatRfc3339Nano(values[0].time), "2024-05-01T15:45:00+05:45");
  // The offset is compared in seconds, here 20476, because RFC 3339 offsets stop at minutes and
  // could not show the trailing 16.
  EXPECT_EQ(values[1].time.offset_seconds, 5 * 3600 + 41 * 60 + 16);  // local mean time before 1920
  EXPECT_EQ(FormatRfc3339Nano(values[2].time), "0001-01-01T00:00:00Z");
  // The year 44 BC becomes -43, since astronomical numbering has a year 0 that stands for 1 BC.
  EXPECT_EQ(FormatRfc3339Nano(values[3].time), "-0043-03-15T12:00:00Z");
  // Infinity has no calendar time, so it is delivered as text. Code that reads the time field must
  // check the kind first.
  EXPECT_EQ(values[4].kind, ValueKind::kText);
  EXPECT_TRUE(system->CloseConnectionPool(true));
}

TEST(PostgresqlOpen, BadStringsAndUnreachableServersFailWithoutThePassword) {
  // The unclosed quote makes the connection string unparsable, so this fails in the opening step,
  // before any server is contacted.
  auto bad = NewSystem(ConnectionInfo{.name = "src", .type = "postgresql", .connection_string = "host='unclosed"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("error opening postgresql db :: error opening connection "
                                                           "to src :: "));
  // This string parses, so the failure moves on to the ping. The test counts on nothing listening
  // on port 1 of the local machine.
  auto unreachable = NewSystem(ConnectionInfo{
      .name = "src", .type = "postgresql",
      .connection_string = "host=127.0.0.1 port=1 dbname=x user=u password=s3cret-pw"});
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().message(), ::testing::StartsWith("error opening postgresql db :: error pinging src :: "));
  EXPECT_THAT(unreachable.error().message(), Not(HasSubstr("s3cret-pw")));
  // With no space before it, the suffix lengthens the last value of the connection string. That
  // value must be the unquoted password, and the server must ask for one, for this to be an
  // authentication failure.
  auto wrong_password = NewSystem(ConnectionInfo{
      .name = "src", .type = "postgresql", .connection_string = ravlen::testing::PostgresConninfo() + "-wrong"});
  ASSERT_FALSE(wrong_password);
  EXPECT_THAT(wrong_password.error().message(), HasSubstr("password authentication failed"));
  // Looking for the suffix is enough to detect a leak of the altered password, and it keeps the
  // real one out of the test source.
  EXPECT_THAT(wrong_password.error().message(), Not(HasSubstr("-wrong")));
}

}  // namespace
}  // namespace ravlen
