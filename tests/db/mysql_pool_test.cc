// The MySQL executor against the throwaway MariaDB server of scripts/test-servers.sh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "executors/mysql_dsn.h"
#include "executors/mysql_executor.h"
#include "executors/open_connection_pool.h"
#include "support/test_servers.h"

namespace ravlen {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The pool puts this name into its errors, as in "error pinging mysql-test", and the failure cases
// at the end of the file compare with that text.
constexpr std::string_view kName = "mysql-test";
constexpr std::chrono::seconds kPingLimit{20};

// The test server's DSN with its parameters replaced.
std::string DsnWithParams(std::string_view params) {
  // A DSN without parameters works too: find then returns npos and substr takes the whole string.
  const std::string base = ::ravlen::testing::MysqlDsn();
  return base.substr(0, base.find('?')) + "?" + std::string(params);
}

// Reports a failure but returns null, as a function with a result cannot use ASSERT. Callers have
// to check for null before they use the executor.
std::unique_ptr<DbExecutor> Open(const std::string& dsn) {
  auto pool = OpenMysqlPool(kName, dsn, kPingLimit);
  EXPECT_TRUE(pool) << pool.error().message();
  return pool ? std::move(*pool) : nullptr;
}

// One scanned value as text that names its kind, so that a table of expectations checks both.
std::string Show(const Value& value) {
  // Text and bytes get different prefixes although both print their characters, because the kind
  // matters: a zero date has to arrive as text and an ordinary string column as bytes.
  switch (value.kind) {
    case ValueKind::kNull: return "null";
    case ValueKind::kBytes: return "bytes:" + std::string(value.bytes);
    case ValueKind::kText: return "text:" + std::string(value.bytes);
    case ValueKind::kTime: return "time:" + FormatRfc3339Nano(value.time);
    default: return "other:" + std::string(ValueKindName(value.kind));
  }
}

// Every row of a query, each value shown as above; fails the test on any error.
std::vector<std::vector<std::string>> ReadAll(DbExecutor& db, std::string_view sql) {
  std::vector<std::vector<std::string>> rows;
  auto query = db.Query(sql);
  if (!query) {
    ADD_FAILURE() << sql << ": " << query.error().message();
    return rows;
  }
  RowSet& scanner = **query;
  // One buffer, sized by the number of columns, serves all rows. Show copies each value into a
  // string of its own before the next call to Next, so the rows already collected do not depend on
  // the buffer.
  std::vector<Value> values(scanner.ColumnTypes().size());
  while (scanner.Next()) {
    if (auto scanned = scanner.Scan(values); !scanned) {
      ADD_FAILURE() << sql << ": " << scanned.error().message();
      return rows;
    }
    auto& row = rows.emplace_back();
    for (const Value& value : values) row.push_back(Show(value));
  }
  // Next returns false both at the end and on an error, and only Err tells them apart. Without
  // this check a result that was cut short would look complete.
  if (auto err = scanner.Err(); !err) ADD_FAILURE() << sql << ": " << err.error().message();
  return rows;
}

// The single value of a single-row query.
std::string One(DbExecutor& db, std::string_view sql) {
  // QueryRow returns no error itself; a failed statement shows when the row is scanned. The
  // returned string is built before `row` is destroyed, so it does not depend on the view in
  // `value`.
  Value value;
  SingleRow row = db.QueryRow(sql);  // the scanned view lives as long as the row
  if (auto scanned = row.Scan({&value, 1}); !scanned) {
    ADD_FAILURE() << sql << ": " << scanned.error().message();
    return {};
  }
  return Show(value);
}

// ASSERT leaves only this helper, so the calling test goes on after a failed statement, with the
// failure recorded.
void MustExec(DbExecutor& db, std::string_view sql) {
  auto done = db.Exec(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().message();
}

// Gives each test its own pool on the test server. The tables and procedures are not separate,
// however, which is why the tests use their own names and drop leftovers before creating them.
class MysqlPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = Open(::ravlen::testing::MysqlDsn());
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override {
    // Null when opening failed in SetUp or when a test has destroyed the executor itself. A test
    // may also have closed the pool already, so closing it a second time has to succeed as well.
    if (db_) {
      EXPECT_TRUE(db_->Close(true));
    }
  }

  std::unique_ptr<DbExecutor> db_;
};

// One column of every type: what the executor reports about it and the value it scans.
struct TypeCase {
  std::string_view column;
  std::string_view definition;
  std::string_view literal;
  ColumnType want;
  std::string value;  // as Show writes it
};

// The base for the expected column types: nullable, read as bytes, with neither a length nor a
// precision. The three helpers below take a type by value and return a changed copy, so they can
// be nested.
ColumnType Type(std::string_view name, std::string_view database_type, ValueKind scan = ValueKind::kBytes) {
  return ColumnType{.name = std::string(name),
                    .database_type = std::string(database_type),
                    .scan_type = scan,
                    .has_nullable = true,
                    .nullable = true};
}
ColumnType WithLength(ColumnType type, int64_t length) {
  type.has_length = true;
  type.length = length;
  return type;
}
ColumnType WithPrecision(ColumnType type, int64_t precision, int64_t scale) {
  type.has_precision_scale = true;
  type.precision = precision;
  type.scale = scale;
  return type;
}
// Leaves has_nullable set: the executor still has to know about nullability, and its answer is
// that the column allows no null.
ColumnType NotNull(ColumnType type) {
  type.nullable = false;
  return type;
}

// POINT(1 2) as MariaDB sends it: the SRID, then the WKB.
const std::string kPointBytes("\0\0\0\0\x01\x01\0\0\0\0\0\0\0\0\0\xf0?\0\0\0\0\0\0\0@", 25);

const std::vector<TypeCase>& TypeCases() {
  // Numbers arrive as their text, so the extremes of bigint need no wide integer type. Unsigned is
  // part of the type name for integers but not for decimal. Times report their fraction digits as
  // both precision and scale. Strings with zero bytes give their full length, for example 10 for
  // the six characters of the prefix and four bytes, since a plain literal would end at the first
  // zero.
  static const std::vector<TypeCase> cases = {
      {"c_bit", "bit(16)", "b'1010000000000001'", Type("c_bit", "BIT"), "bytes:\xa0\x01"},
      {"c_tinyint", "tinyint", "-5", Type("c_tinyint", "TINYINT"), "bytes:-5"},
      {"c_tinyint_u", "tinyint unsigned", "250", Type("c_tinyint_u", "UNSIGNED TINYINT"), "bytes:250"},
      {"c_smallint", "smallint not null", "-300", NotNull(Type("c_smallint", "SMALLINT")), "bytes:-300"},
      {"c_smallint_u", "smallint unsigned", "65000", Type("c_smallint_u", "UNSIGNED SMALLINT"), "bytes:65000"},
      {"c_mediumint", "mediumint", "-8", Type("c_mediumint", "MEDIUMINT"), "bytes:-8"},
      {"c_mediumint_u", "mediumint unsigned", "16000000", Type("c_mediumint_u", "UNSIGNED MEDIUMINT"),
       "bytes:16000000"},
      {"c_int", "int", "-2147483648", Type("c_int", "INT"), "bytes:-2147483648"},
      {"c_int_u", "int unsigned", "4000000000", Type("c_int_u", "UNSIGNED INT"), "bytes:4000000000"},
      {"c_bigint", "bigint", "-9223372036854775808", Type("c_bigint", "BIGINT"), "bytes:-9223372036854775808"},
      {"c_bigint_u", "bigint unsigned", "18446744073709551615", Type("c_bigint_u", "UNSIGNED BIGINT"),
       "bytes:18446744073709551615"},
      {"c_decimal", "decimal(10,2)", "-12345678.91", WithPrecision(Type("c_decimal", "DECIMAL"), 10, 2),
       "bytes:-12345678.91"},
      {"c_decimal0", "decimal(10,0)", "9999999999", WithPrecision(Type("c_decimal0", "DECIMAL"), 10, 0),
       "bytes:9999999999"},
      {"c_decimal_u", "decimal(10,2) unsigned", "1.5", WithPrecision(Type("c_decimal_u", "DECIMAL"), 10, 2),
       "bytes:1.50"},
      {"c_float", "float", "1.25", Type("c_float", "FLOAT"), "bytes:1.25"},
      {"c_double", "double", "-2.5e-10", Type("c_double", "DOUBLE"), "bytes:-0.00000000025"},
      {"c_date", "date", "'2024-02-29'", Type("c_date", "DATE", ValueKind::kTime), "time:2024-02-29T00:00:00Z"},
      {"c_datetime", "datetime(6)", "'2024-07-15 10:20:30.123456'",
       WithPrecision(Type("c_datetime", "DATETIME", ValueKind::kTime), 6, 6), "time:2024-07-15T10:20:30.123456Z"},
      {"c_timestamp", "timestamp(3) null", "'2024-01-15 10:20:30.5'",
       WithPrecision(Type("c_timestamp", "TIMESTAMP", ValueKind::kTime), 3, 3), "time:2024-01-15T10:20:30.5Z"},
      {"c_time", "time", "'-12:34:56'", WithPrecision(Type("c_time", "TIME"), 0, 0), "bytes:-12:34:56"},
      {"c_time3", "time(3)", "'01:02:03.5'", WithPrecision(Type("c_time3", "TIME"), 3, 3), "bytes:01:02:03.500"},
      {"c_year", "year", "2024", Type("c_year", "YEAR"), "bytes:2024"},
      {"c_char", "char(5)", "'ab'", WithLength(Type("c_char", "CHAR"), 5), "bytes:ab"},
      {"c_varchar", "varchar(20) not null", "'h\xc3\xa9llo \xf0\x9f\x99\x82'",
       NotNull(WithLength(Type("c_varchar", "VARCHAR"), 20)), "bytes:h\xc3\xa9llo \xf0\x9f\x99\x82"},
      {"c_binary", "binary(4)", "x'6100ff'", WithLength(Type("c_binary", "BINARY"), 4),
       std::string("bytes:a\0\xff\0", 10)},
      {"c_varbinary", "varbinary(8)", "x'00ff10'", WithLength(Type("c_varbinary", "VARBINARY"), 8),
       std::string("bytes:\0\xff\x10", 9)},
      // The server sends every text and blob as MYSQL_TYPE_BLOB; only the width tells them apart.
      {"c_tinytext", "tinytext", "'tt'", WithLength(Type("c_tinytext", "TEXT"), 255), "bytes:tt"},
      {"c_text", "text", "'t'", WithLength(Type("c_text", "TEXT"), 65535), "bytes:t"},
      {"c_mediumtext", "mediumtext", "'mt'", WithLength(Type("c_mediumtext", "TEXT"), 16777215), "bytes:mt"},
      {"c_longtext", "longtext", "'lt'", WithLength(Type("c_longtext", "TEXT"), 1073741823), "bytes:lt"},
      {"c_tinyblob", "tinyblob", "'tb'", WithLength(Type("c_tinyblob", "BLOB"), 255), "bytes:tb"},
      {"c_blob", "blob", "x'00'", WithLength(Type("c_blob", "BLOB"), 65535), std::string("bytes:\0", 7)},
      {"c_mediumblob", "mediumblob", "'mb'", WithLength(Type("c_mediumblob", "BLOB"), 16777215), "bytes:mb"},
      {"c_longblob", "longblob", "'lb'", WithLength(Type("c_longblob", "BLOB"), 4294967295), "bytes:lb"},
      {"c_json", "json", "'{\"a\": [1, 2]}'", Type("c_json", "JSON"), "bytes:{\"a\": [1, 2]}"},
      {"c_enum", "enum('a','b')", "'b'", Type("c_enum", "ENUM"), "bytes:b"},
      {"c_set", "set('x','y')", "'x,y'", Type("c_set", "SET"), "bytes:x,y"},
      {"c_geometry", "geometry", "ST_GeomFromText('POINT(1 2)')", Type("c_geometry", "GEOMETRY"),
       "bytes:" + kPointBytes},
  };
  return cases;
}

// A table with one column per case, a row of the cases' literals (id 1) and a row of nulls where
// the column allows them (id 2).
void CreateTypesTable(DbExecutor& db, std::string_view table) {
  // One loop extends the column definitions, the column list and both rows together, so all four
  // keep the same order and need no count of the columns.
  std::string create = fmt::format("create table {} (id int primary key", table);
  std::string columns = "id";
  std::string values = "1";
  std::string null_values = "2";
  for (const TypeCase& c : TypeCases()) {
    create += fmt::format(", {} {}", c.column, c.definition);
    columns += fmt::format(", {}", c.column);
    values += fmt::format(", {}", c.literal);
    // A column that is not null would reject null, so the second row repeats the literal there.
    // The test below makes the same choice when it compares that row.
    null_values += c.want.nullable ? ", null" : fmt::format(", {}", c.literal);
  }
  create += ")";
  MustExec(db, fmt::format("drop table if exists {}", table));
  MustExec(db, create);
  MustExec(db, fmt::format("insert into {} ({}) values ({}), ({})", table, columns, values, null_values));
}

TEST_F(MysqlPoolTest, ReportsColumnTypesAndScansEveryType) {
  constexpr std::string_view kTable = "mysql_pool_test_types";
  CreateTypesTable(*db_, kTable);
  // The order is needed because the first row is compared with the literals and the second with
  // the nulls.
  auto query = db_->Query(fmt::format("select * from {} order by id", kTable));
  ASSERT_TRUE(query) << query.error().message();
  RowSet& rows = **query;
  const auto& cases = TypeCases();
  const std::vector<ColumnType>& types = rows.ColumnTypes();
  // The extra column is the id in front. This is also why the loops below compare result column
  // case_idx + 1 with case case_idx.
  ASSERT_EQ(types.size(), cases.size() + 1);
  // The table definition only says primary key; that alone makes the column not null, and the
  // reported type has to show it.
  EXPECT_EQ(types[0], NotNull(Type("id", "INT")));
  for (size_t case_idx = 0; case_idx < cases.size(); ++case_idx) {
    EXPECT_EQ(types[case_idx + 1], cases[case_idx].want) << cases[case_idx].column;
  }
  auto names = rows.Columns();
  ASSERT_TRUE(names);
  EXPECT_EQ(names->at(1), "c_bit");

  // Used for both rows. A null in the second row therefore has to replace the value from the first
  // and not leave it standing.
  std::vector<Value> values(types.size());
  ASSERT_TRUE(rows.Next());
  ASSERT_TRUE(rows.Scan(values));
  for (size_t case_idx = 0; case_idx < cases.size(); ++case_idx) {
    EXPECT_EQ(Show(values[case_idx + 1]), cases[case_idx].value) << cases[case_idx].column;
  }
  ASSERT_TRUE(rows.Next());
  ASSERT_TRUE(rows.Scan(values));
  for (size_t case_idx = 0; case_idx < cases.size(); ++case_idx) {
    const TypeCase& c = cases[case_idx];
    EXPECT_EQ(Show(values[case_idx + 1]), c.want.nullable ? "null" : c.value) << c.column;
  }
  EXPECT_FALSE(rows.Next());
  // Next has just returned false; this confirms that it meant the end of the rows and not an
  // error.
  EXPECT_TRUE(rows.Err());
  MustExec(*db_, fmt::format("drop table {}", kTable));
}

TEST_F(MysqlPoolTest, WithoutParseTimeDatesAreTheirText) {
  // The zone is given as well, to show that it has no effect when dates are passed on as the
  // server's text.
  auto db = Open(DsnWithParams("parseTime=false&loc=Europe%2FBerlin"));
  ASSERT_NE(db, nullptr);
  auto query = db->Query("select cast('2024-07-15 10:20:30.25' as datetime(2)), cast('2024-07-15' as date)");
  ASSERT_TRUE(query) << query.error().message();
  EXPECT_EQ((*query)->ColumnTypes()[0].scan_type, ValueKind::kBytes);
  EXPECT_EQ((*query)->ColumnTypes()[1].scan_type, ValueKind::kBytes);
  // Destroys the row set, none of whose rows was read. It was opened only for its column types;
  // the same query then runs again through ReadAll for its values.
  query->reset();
  EXPECT_EQ(ReadAll(*db, "select cast('2024-07-15 10:20:30.25' as datetime(2)), cast('2024-07-15' as date)"),
            (std::vector<std::vector<std::string>>{{"bytes:2024-07-15 10:20:30.25", "bytes:2024-07-15"}}));
}

// The label becomes part of the test's name, while `loc` goes into the DSN unchanged, including
// any percent escapes.
struct ZoneCase {
  std::string_view label;
  std::string_view loc;  // as written in the DSN
  std::vector<std::string> want;
};

class MysqlZoneTest : public ::testing::TestWithParam<ZoneCase> {};

// January and July datetimes, a date, a datetime in New York's spring-forward gap, and the zero datetime
// and date: the digits they hold, whatever zone the DSN names; zero dates as the text the server printed.
TEST_P(MysqlZoneTest, ReadsTheDigitsWhateverTheDsnZone) {
  auto db = Open(DsnWithParams(fmt::format("parseTime=true&loc={}", GetParam().loc)));
  ASSERT_NE(db, nullptr);
  // A conversion would show in the digits. Berlin is one hour ahead of UTC in January and two in
  // July, so 10:20:30 would become 09:20:30 and 08:20:30. The expected values keep 10:20:30 for
  // each zone.
  EXPECT_EQ(ReadAll(*db,
                    "select cast('2024-01-15 10:20:30' as datetime), cast('2024-07-15 10:20:30.25' as datetime(2)), "
                    "cast('2024-01-15' as date), cast('2024-03-10 02:30:00' as datetime), cast(0 as datetime), "
                    "cast(0 as date)"),
            (std::vector<std::vector<std::string>>{{"time:2024-01-15T10:20:30Z", "time:2024-07-15T10:20:30.25Z",
                                                    "time:2024-01-15T00:00:00Z", "time:2024-03-10T02:30:00Z",
                                                    "text:0000-00-00 00:00:00", "text:0000-00-00"}}));
  EXPECT_TRUE(db->Close(false));
}

// Berlin is written with a plain slash and the other two cities with %2F, so both spellings have
// to be accepted. Test names may contain only letters, digits and underscores, which is why a
// label is used in place of the zone.
INSTANTIATE_TEST_SUITE_P(MysqlPool, MysqlZoneTest,
                         ::testing::Values(ZoneCase{"utc", "UTC", {}},
                                           ZoneCase{"istanbul", "Europe%2FIstanbul", {}},
                                           ZoneCase{"berlin", "Europe/Berlin", {}},
                                           ZoneCase{"new_york", "America%2FNew_York", {}}),
                         [](const ::testing::TestParamInfo<ZoneCase>& param) { return std::string(param.param.label); });

// Every connection reads and loads TIMESTAMP values in UTC, whatever the server's own zone.
TEST_F(MysqlPoolTest, SessionsRunInUtc) {
  auto db = Open(DsnWithParams("parseTime=true&loc=UTC"));
  ASSERT_NE(db, nullptr);
  // from_unixtime(0) prints midnight of the first of January 1970 only when the session is in UTC.
  // The cast to char keeps the value as text, so date parsing on the client plays no part.
  EXPECT_EQ(ReadAll(*db, "select @@session.time_zone, cast(from_unixtime(0) as char)"),
            (std::vector<std::vector<std::string>>{{"bytes:+00:00", "bytes:1970-01-01 00:00:00"}}));
  EXPECT_TRUE(db->Close(false));
}

TEST_F(MysqlPoolTest, ExecCountsAffectedRows) {
  struct Step {
    std::string_view sql;
    int64_t affected;
  };
  // The steps build on one another. After the delete, ids 2 and 3 remain, so the procedure's
  // update changes 2 rows. The later insert adds 10 to each sequence number and thus uses ids 11
  // to 1010, which do not collide with them. The seq_1_to_N tables come from MariaDB's sequence
  // engine and need no setup.
  const Step steps[] = {
      {"drop table if exists mysql_pool_test_exec", 0},
      {"create table mysql_pool_test_exec (id int primary key, v varchar(10))", 0},
      {"insert into mysql_pool_test_exec values (1, 'a'), (2, 'b'), (3, 'c')", 3},
      {"update mysql_pool_test_exec set v = 'z' where id >= 2", 2},
      {"update mysql_pool_test_exec set v = 'z' where id >= 2", 0},  // unchanged rows do not count
      {"delete from mysql_pool_test_exec where id = 1", 1},
      {"select * from mysql_pool_test_exec", 0},  // its rows are read and dropped
      {"drop procedure if exists mysql_pool_test_exec_proc", 0},
      {"create procedure mysql_pool_test_exec_proc() begin select id from mysql_pool_test_exec; "
       "update mysql_pool_test_exec set v = 'y'; end",
       0},
      {"call mysql_pool_test_exec_proc()", 2},  // a result set, then the update's count
      {"insert into mysql_pool_test_exec select seq + 10, 'n' from seq_1_to_1000", 1000},
      {"drop procedure mysql_pool_test_exec_proc", 0},
      {"drop table mysql_pool_test_exec", 0},
  };
  for (const Step& step : steps) {
    auto affected = db_->Exec(step.sql);
    // Stops at the first failure, because each later count depends on the rows left by the steps
    // before it.
    ASSERT_TRUE(affected) << step.sql << ": " << affected.error().message();
    EXPECT_EQ(*affected, step.affected) << step.sql;
  }
}

TEST_F(MysqlPoolTest, RowsOfACallLeaveTheConnectionReusable) {
  MustExec(*db_, "drop procedure if exists mysql_pool_test_rows_proc");
  MustExec(*db_, "create procedure mysql_pool_test_rows_proc() select seq from seq_1_to_3");
  // The server's connection id tells whether a query ran on the same connection. It is taken
  // before and compared after the call.
  const std::string before = One(*db_, "select connection_id()");
  // A CALL sends a further status result after its rows. If that were left unread, the next
  // statement on this connection would fail, so the pool could not reuse it.
  EXPECT_EQ(ReadAll(*db_, "call mysql_pool_test_rows_proc()"),
            (std::vector<std::vector<std::string>>{{"bytes:1"}, {"bytes:2"}, {"bytes:3"}}));
  // The status result that ends a CALL was read, so the same connection serves the next query.
  EXPECT_EQ(One(*db_, "select connection_id()"), before);
  MustExec(*db_, "drop procedure mysql_pool_test_rows_proc");
}

TEST_F(MysqlPoolTest, StatementErrorsNameTheServerError) {
  // The message has the form of error number, SQLSTATE and server text. Query and Exec are checked
  // separately because both have to produce it.
  auto query = db_->Query("select * from mysql_pool_test_no_such_table");
  ASSERT_FALSE(query);
  EXPECT_THAT(query.error().message(), StartsWith("Error 1146 (42S02): Table "));
  EXPECT_THAT(query.error().message(), HasSubstr("doesn't exist"));

  auto exec = db_->Exec("selec 1");
  ASSERT_FALSE(exec);
  EXPECT_THAT(exec.error().message(), StartsWith("Error 1064 (42000): You have an error in your SQL syntax"));

  // A server error leaves the connection usable.
  const std::string before = One(*db_, "select connection_id()");
  // The failing statement runs between two reads of the connection id. Equal ids show that the
  // pool kept the connection and did not open a new one.
  EXPECT_FALSE(db_->Exec("selec 1"));
  EXPECT_EQ(One(*db_, "select connection_id()"), before);
}

TEST_F(MysqlPoolTest, ErrorWhileStreamingEndsTheRowsWithIt) {
  // The comparison gives 0 up to seq 3 and 1 after it. Rows 1 to 3 are thus exp(0), while row 4 is
  // exp(4000), which no double can hold. The query starts well and fails only after three rows.
  auto query = db_->Query("select seq, exp(seq * 1000 * (seq > 3)) from seq_1_to_10");
  ASSERT_TRUE(query) << query.error().message();
  RowSet& rows = **query;
  int count = 0;
  while (rows.Next()) ++count;
  EXPECT_EQ(count, 3);
  // The error stays available after it has been read, as the next line asks for it again.
  ASSERT_FALSE(rows.Err());
  EXPECT_THAT(rows.Err().error().message(), StartsWith("Error 1690 (22003): DOUBLE value is out of range"));
  EXPECT_EQ(One(*db_, "select 1"), "bytes:1");
}

// The executor sends only complete statements. Values passed separately must give an error in both
// Exec and Query, because ignoring them would send the question mark to the server as it is.
TEST_F(MysqlPoolTest, RefusesBindValues) {
  const std::string params[] = {"1"};
  auto exec = db_->Exec("select ?", params);
  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error().message(), "bind values are not supported by the mysql executor");
  auto query = db_->Query("select ?", params);
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().message(), "bind values are not supported by the mysql executor");
}

TEST_F(MysqlPoolTest, QueryRowScansTheFirstRow) {
  Value values[3];
  {
    // The query returns two rows and only the first is scanned. The block ends the row's life
    // right after the checks, since the values may point into it and must not be read later.
    SingleRow row = db_->QueryRow("select 42, 'x', null union all select 43, 'y', 1");
    ASSERT_TRUE(row.Scan(values));
    EXPECT_EQ(Show(values[0]), "bytes:42");
    EXPECT_EQ(Show(values[1]), "bytes:x");
    EXPECT_EQ(Show(values[2]), "null");
  }

  struct Failure {
    std::string_view sql;
    std::string_view error;
  };
  // The three cases are no row, a statement the server rejects, and two columns for one
  // destination. The error texts are compared from their beginning, which is enough to tell them
  // apart without fixing the server's wording.
  const Failure failures[] = {
      {"select 1 from dual where false", "sql: no rows in result set"},
      {"select * from mysql_pool_test_no_such_table", "Error 1146 (42S02): Table "},
      {"select 1, 2", "sql: expected 2 destination arguments in Scan, not 1"},
  };
  for (const Failure& failure : failures) {
    // Nothing is checked here on purpose: whatever went wrong while running the statement is kept
    // and comes out of Scan.
    SingleRow row = db_->QueryRow(failure.sql);
    auto scanned = row.Scan({values, 1});
    ASSERT_FALSE(scanned) << failure.sql;
    EXPECT_THAT(scanned.error().message(), StartsWith(std::string(failure.error))) << failure.sql;
  }
}

TEST_F(MysqlPoolTest, ScanBeforeNextFails) {
  auto query = db_->Query("select 1");
  ASSERT_TRUE(query);
  Value value;
  // The query itself succeeded, so this error comes only from the order of calls: Next has to be
  // called before each row is scanned.
  auto scanned = (*query)->Scan({&value, 1});
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().message(), "sql: Scan called without calling Next");
}

TEST_F(MysqlPoolTest, StatementWithoutRowsGivesAnEmptyRowSet) {
  // DO evaluates an expression and returns no result set. The caller still gets a usable RowSet,
  // with no columns, no rows and no error, so it needs no special case.
  auto query = db_->Query("do 1");
  ASSERT_TRUE(query) << query.error().message();
  EXPECT_TRUE((*query)->ColumnTypes().empty());
  EXPECT_FALSE((*query)->Next());
  EXPECT_TRUE((*query)->Err());
}

TEST_F(MysqlPoolTest, ServesTwoThreadsWithTwoConnections) {
  // Both threads hold an open row set while the other opens its own, so they cannot share a connection.
  std::latch both_open(2);
  // Each thread writes only its own Outcome, and the test reads them after both threads have
  // ended, so no lock is needed. Failures are stored as text and checked on the main thread.
  struct Outcome {
    std::string first_connection;
    std::string error;
    int rows = 0;
  };
  Outcome outcomes[2];
  // Each run has to count the latch down exactly once, on every path: when the query fails, at the
  // first row, or after a loop that never got that far. A path that missed it would leave the
  // other thread waiting forever.
  auto work = [&](Outcome& outcome) {
    auto query = db_->Query("select connection_id(), seq from seq_1_to_5000");
    if (!query) {
      outcome.error = query.error().message();
      both_open.count_down();
      return;
    }
    RowSet& rows = **query;
    Value values[2];
    bool counted = false;
    while (rows.Next()) {
      if (!rows.Scan(values)) break;
      // Copied into a string because the scanned bytes are a view that the next row may overwrite.
      if (outcome.rows == 0) outcome.first_connection = std::string(values[0].bytes);
      // The wait comes after the first row, while this row set is still open with rows left to
      // read. Both threads therefore hold a connection at the same moment.
      if (++outcome.rows == 1) {
        both_open.arrive_and_wait();
        counted = true;
      }
    }
    // Reached without counting when there was no row or the first scan failed. After a first row
    // the latch was already counted, and a second count would break its limit.
    if (!counted) both_open.count_down();
    if (auto err = rows.Err(); !err) outcome.error = err.error().message();
  };
  {
    // A jthread joins when it is destroyed, so the closing brace of this block waits for both.
    // std::ref is needed because a thread otherwise copies its arguments, and the results would be
    // lost.
    std::jthread first(work, std::ref(outcomes[0]));
    std::jthread second(work, std::ref(outcomes[1]));
  }
  for (const Outcome& outcome : outcomes) {
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.rows, 5000);
  }
  EXPECT_NE(outcomes[0].first_connection, outcomes[1].first_connection);
  // Both connections went back to the pool; the next query reuses one of them.
  const std::string next = One(*db_, "select connection_id()");
  // One returns the value with its kind in front, while first_connection holds the bare id, so the
  // prefix is added for the comparison.
  EXPECT_TRUE(next == "bytes:" + outcomes[0].first_connection || next == "bytes:" + outcomes[1].first_connection)
      << next;
}

TEST_F(MysqlPoolTest, ClosingRowsHalfWayGivesTheConnectionUp) {
  constexpr std::string_view kTable = "mysql_pool_test_many";
  MustExec(*db_, fmt::format("drop table if exists {}", kTable));
  MustExec(*db_, fmt::format("create table {} (n int primary key)", kTable));
  // Called directly and not through MustExec, because the number of rows is checked as well.
  auto inserted = db_->Exec(fmt::format("insert into {} select seq from seq_1_to_100000", kTable));
  ASSERT_TRUE(inserted) << inserted.error().message();
  EXPECT_EQ(*inserted, 100000);

  auto query = db_->Query(fmt::format("select connection_id(), n from {} order by n", kTable));
  ASSERT_TRUE(query) << query.error().message();
  Value values[2];
  std::string abandoned;
  // Stops at half of the 100000 rows, so that the close below happens with much of the result
  // still unsent or unread. The order by makes each row's number predictable.
  for (int row_idx = 1; row_idx <= 50000; ++row_idx) {
    ASSERT_TRUE((*query)->Next());
    ASSERT_TRUE((*query)->Scan(values));
    ASSERT_EQ(values[1].bytes, std::to_string(row_idx));
    // Stored in the same form that One returns, prefix included, so the two can be compared below.
    if (row_idx == 1) abandoned = "bytes:" + std::string(values[0].bytes);
  }
  EXPECT_TRUE((*query)->Close());
  // After a close in the middle, the row set has to behave like one that reached its end: no
  // further row, and no error for the rows given up.
  EXPECT_FALSE((*query)->Next());
  EXPECT_TRUE((*query)->Err());

  // The abandoned connection was closed, not handed back; a fresh one serves the next query.
  EXPECT_NE(One(*db_, "select connection_id()"), abandoned);
  EXPECT_EQ(One(*db_, fmt::format("select count(*) from {}", kTable)), "bytes:100000");
  MustExec(*db_, fmt::format("drop table {}", kTable));
}

TEST_F(MysqlPoolTest, ClosingRowsNeverReadsTheRest) {
  // Reading the rest of a hundred billion rows would not end within the test's life.
  auto query = db_->Query("select seq from seq_1_to_100000000000");
  ASSERT_TRUE(query) << query.error().message();
  // One row is read first, so the server is already sending when the rows are closed.
  ASSERT_TRUE((*query)->Next());
  EXPECT_TRUE((*query)->Close());
  EXPECT_EQ(One(*db_, "select 1"), "bytes:1");
}

TEST_F(MysqlPoolTest, ClosedPoolRefusesQueries) {
  // TearDown closes the same pool again and expects success, so this test also covers closing
  // twice.
  EXPECT_TRUE(db_->Close(false));
  auto query = db_->Query("select 1");
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().message(), "sql: database is closed");
}

TEST_F(MysqlPoolTest, RowsOutliveTheirExecutor) {
  auto query = db_->Query("select seq from seq_1_to_3");
  ASSERT_TRUE(query);
  // Destroys the executor while its rows are still being read. The row set must keep alive
  // whatever it needs, such as its connection. TearDown then finds a null pointer and skips the
  // close.
  db_.reset();
  int count = 0;
  while ((*query)->Next()) ++count;
  EXPECT_EQ(count, 3);
  EXPECT_TRUE((*query)->Err());
}

// The part of a DSN before the @, taken from the parsed test DSN, so that the tests below can pair
// the same account with another kind of address.
std::string LoginOf(const MysqlDsn& dsn) { return dsn.user + ":" + dsn.password; }

TEST(MysqlPoolOpen, LocalhostWithAPortUsesTcp) {
  auto dsn = ParseMysqlDsn(::ravlen::testing::MysqlDsn());
  ASSERT_TRUE(dsn) << dsn.error().message();
  // MySQL client libraries usually take the host name localhost as a request for the Unix socket
  // and then ignore the port. Here the DSN asks for tcp with a port, and that has to be honoured.
  auto db = Open(fmt::format("{}@tcp(localhost:{})/{}", LoginOf(*dsn), dsn->port, dsn->database));
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(One(*db, "select @@port"), fmt::format("bytes:{}", dsn->port));
}

TEST(MysqlPoolOpen, UnixSocket) {
  auto dsn = ParseMysqlDsn(::ravlen::testing::MysqlDsn());
  ASSERT_TRUE(dsn) << dsn.error().message();
  const std::string socket_path = ::ravlen::testing::RequireEnv("RAVLEN_TEST_MYSQL_SOCKET");
  auto db = Open(fmt::format("{}@unix({})/{}", LoginOf(*dsn), socket_path, dsn->database));
  ASSERT_NE(db, nullptr);
  // Shows that the connection works over the socket and that the database named after the slash
  // was selected on it.
  EXPECT_EQ(One(*db, "select database()"), "bytes:" + dsn->database);
}

// A port nobody listens on: one the kernel just handed out and took back.
int UnusedPort() {
  // The address is zeroed, so bind is asked for port 0 and the kernel picks a free one.
  // getsockname then reads which port that was.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The conditions are tested from left to right and stop at the first failure, so bind is not
  // tried without a socket and getsockname is not asked about an unbound one.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot find a free port";
  }
  ::close(fd);
  // The port is stored in network byte order and has to be turned into the host's order before it
  // is printed into a DSN.
  return ntohs(address.sin_port);
}

// The DSN is an owning string because it is formatted at run time with a port or an account; the
// label and the prefix are literals, so views are enough.
struct OpenFailureCase {
  std::string_view label;
  std::string dsn;
  std::string_view prefix;
};

TEST(MysqlPoolOpen, FailuresNameThePoolAndHideThePassword) {
  // Contains characters that also separate the parts of a DSN, a slash and an @. The parser has to
  // find the right separators and still reach the host and the database behind them.
  constexpr std::string_view kPassword = "Zq-s3cret/pw@x";
  auto server = ParseMysqlDsn(::ravlen::testing::MysqlDsn());
  ASSERT_TRUE(server) << server.error().message();
  // The first three DSNs are well formed and fail when the server is contacted, so their messages
  // speak of pinging. The last three already fail in parsing and speak of opening. Both stages
  // have to name the pool and leave out the password.
  const OpenFailureCase cases[] = {
      {"unreachable", fmt::format("ravlen:{}@tcp(127.0.0.1:{})/ravlen_test", kPassword, UnusedPort()),
       "error pinging mysql-test :: Can't connect to server on '127.0.0.1'"},
      {"wrong_password", fmt::format("{}:{}@tcp(127.0.0.1:{})/{}", server->user, kPassword, server->port, server->database),
       "error pinging mysql-test :: Access denied for user"},
      {"missing_socket", fmt::format("ravlen:{}@unix(/nonexistent/mysqld.sock)/ravlen_test", kPassword),
       "error pinging mysql-test :: Can't connect to local server through socket"},
      {"bad_dsn", fmt::format("ravlen:{}@tcp(127.0.0.1:3306", kPassword),
       "error opening connection to mysql-test :: invalid DSN: "},
      {"bad_port", fmt::format("ravlen:{}@tcp(127.0.0.1:http)/db", kPassword),
       "error opening connection to mysql-test :: invalid DSN: the port"},
      {"bad_zone", fmt::format("ravlen:{}@tcp(127.0.0.1)/db?loc=Nowhere", kPassword),
       "error opening connection to mysql-test :: invalid DSN: parameter \"loc\" names no known time zone"},
  };
  for (const OpenFailureCase& c : cases) {
    auto pool = OpenMysqlPool(kName, c.dsn, kPingLimit);
    ASSERT_FALSE(pool) << c.label;
    EXPECT_THAT(pool.error().message(), StartsWith(std::string(c.prefix))) << c.label;
    // Looks for a piece from the middle of the password that has no special characters. It would
    // also be found if the message showed the password escaped or cut at one of its separators.
    EXPECT_THAT(pool.error().message(), Not(HasSubstr("s3cret"))) << c.label;
  }
}

}  // namespace
}  // namespace ravlen
