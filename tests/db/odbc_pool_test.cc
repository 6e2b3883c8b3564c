// The ODBC executor against the throwaway PostgreSQL and MariaDB servers, through psqlODBC and
// MariaDB Connector/ODBC. Each case runs on both drivers; what the drivers report differently is in
// the Driver table below.
#include "executors/odbc_pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <limits>
#include <thread>

#include "common/time_text.h"
#include "support/test_dialects.h"
#include "support/test_servers.h"

namespace ravlen {
namespace {

using ::ravlen::testing::ClosedPort;

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Limit handed to each OpenOdbcPool call in these tests, including the one aimed at a closed port.
constexpr std::chrono::seconds kPingLimit{10};

// One parameter of the suite: how to reach a server, which SQL spellings to build tables with, and
// what its ODBC driver is expected to report. Tests read it through GetParam(), so a new
// difference between the drivers usually means a new field filled in for both constants below.
struct Driver {
  std::string name;
  // A function rather than a string, so the connection string is made in SetUp when a test runs
  // and not while the two constants below are being initialized.
  std::string (*connection_string)();
  // The system the driver reaches: its own client, apart from ODBC, shows what other sessions see.
  const testing::TestDialect* dialect;
  // Column types of the round-trip table where the two servers spell them differently.
  std::string double_type, text_type, bytes_type, timestamp_type, time_type, bool_type;
  // Rows n = 1..count and the id of the session that reads them.
  std::string (*series)(int count);
  // SQLSTATE in brackets. It is matched against the start of the error message, so the pool has to
  // put the state before the driver's text.
  std::string missing_table_state;
  // The same form for a failed connect; here it follows the "error pinging <pool name> :: " prefix
  // instead of opening the message.
  std::string unreachable_state;
  // psqlODBC reports booleans as text "1"/"0" unless the connection string says BoolsAsChar=0.
  bool bool_as_text;
  std::string time_text, midnight_text;  // 12:34:56.789 and 00:00:00 as the driver writes them
  // Compared by position with the columns that MakeRoundTripTable creates. A column added there
  // needs an entry in both drivers' lists, a value in each expected row, and a name in the list of
  // column names.
  std::vector<ColumnType> round_trip_types;
  // The raw ODBC type code of column d. The two drivers give different codes for the same
  // decimal(38,10), which the mapped ColumnType does not show.
  SQLSMALLINT decimal_sql_type;
};

// Builds an expected column. Nullability counts as known for each column built here, while length
// and precision keep their defaults until WithLength or WithPrecisionScale sets them.
ColumnType Type(std::string name, std::string database_type, ValueKind kind, bool nullable = true) {
  return ColumnType{.name = std::move(name),
                    .database_type = std::move(database_type),
                    .scan_type = kind,
                    .has_nullable = true,
                    .nullable = nullable};
}

// Takes and returns the column by value so that calls can wrap Type(...) inside an initializer
// list. The flag matters as much as the number: a length of 0, as for bytea, is shown as "length
// 0", while a column without the flag shows no length.
ColumnType WithLength(ColumnType type, int64_t length) {
  type.has_length = true;
  type.length = length;
  return type;
}

// Sets both numbers under one flag, so a column has precision and scale together or neither. With
// 38 and 10 ShowTypes adds " (38, 10)".
ColumnType WithPrecisionScale(ColumnType type, int64_t precision, int64_t scale) {
  type.has_precision_scale = true;
  type.precision = precision;
  type.scale = scale;
  return type;
}

// The bo entry is text of length 5 because this driver hands booleans over as text, so it has to
// change together with bool_as_text. In series, pg_backend_pid() repeats the same id on each row
// that one session returns, which lets a test tell from any row which connection it came from.
const Driver kPostgres{
    .name = "PostgreSQL",
    .connection_string = testing::PostgresOdbc,
    .dialect = &testing::kPostgresql,
    .double_type = "double precision",
    .text_type = "text",
    .bytes_type = "bytea",
    .timestamp_type = "timestamp(6)",
    .time_type = "time(6)",
    .bool_type = "boolean",
    .series = [](int count) { return fmt::format("select n, pg_backend_pid() from generate_series(1, {}) n", count); },
    .missing_table_state = "[42P01]",
    .unreachable_state = "[08001]",
    .bool_as_text = true,
    .time_text = "12:34:56.789",
    .midnight_text = "00:00:00",
    .round_trip_types =
        {
            Type("id", "int4", ValueKind::kInt, false),
            Type("i4", "int4", ValueKind::kInt),
            Type("i8", "int8", ValueKind::kInt),
            Type("f8", "float8", ValueKind::kFloat),
            WithPrecisionScale(Type("d", "numeric", ValueKind::kText), 38, 10),
            WithLength(Type("vc", "varchar", ValueKind::kText), 40),
            // psqlODBC's MaxLongVarcharSize, which it reports for unlimited text
            WithLength(Type("t", "text", ValueKind::kText), 8190),
            WithLength(Type("b", "bytea", ValueKind::kBytes), 0),
            Type("dt", "date", ValueKind::kTime),
            Type("ts", "timestamp without time zone", ValueKind::kTime),
            Type("tm", "time", ValueKind::kText),
            WithLength(Type("bo", "bool", ValueKind::kText), 5),
        },
    .decimal_sql_type = SQL_NUMERIC,
};

// The count in series becomes part of a table name: seq_1_to_5 is a virtual table with the rows 1
// to 5. The bo entry is a real boolean without a length, in step with bool_as_text being false,
// and the time texts carry six fraction digits.
const Driver kMariadb{
    .name = "MariaDB",
    .connection_string = testing::MysqlOdbc,
    .dialect = &testing::kMysql,
    .double_type = "double",
    .text_type = "text",
    .bytes_type = "longblob",
    .timestamp_type = "datetime(6)",
    .time_type = "time(6)",
    .bool_type = "bit(1)",
    // The sequence engine's seq is BIGINT UNSIGNED, which would come as text.
    .series =
        [](int count) { return fmt::format("select cast(seq as signed), connection_id() from seq_1_to_{}", count); },
    .missing_table_state = "[42S02]",
    .unreachable_state = "[HY000]",
    .bool_as_text = false,
    .time_text = "12:34:56.789000",
    .midnight_text = "00:00:00.000000",
    .round_trip_types =
        {
            Type("id", "integer", ValueKind::kInt, false),
            Type("i4", "integer", ValueKind::kInt),
            Type("i8", "bigint", ValueKind::kInt),
            Type("f8", "double", ValueKind::kFloat),
            WithPrecisionScale(Type("d", "decimal", ValueKind::kText), 38, 10),
            WithLength(Type("vc", "varchar", ValueKind::kText), 40),
            WithLength(Type("t", "text", ValueKind::kText), 65535),
            // Connector/ODBC names every blob size "blob"
            WithLength(Type("b", "blob", ValueKind::kBytes), 4294967295),
            Type("dt", "date", ValueKind::kTime),
            Type("ts", "datetime", ValueKind::kTime),
            Type("tm", "time", ValueKind::kText),
            Type("bo", "bit", ValueKind::kBool),
        },
    .decimal_sql_type = SQL_DECIMAL,
};

// Two lower-case digits per byte, so 00 and ff become "00" and "ff". The result serves both as the
// comparable form of bytes and as the input for the servers' hex literals.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// A value as comparable text: its kind, then its natural text (bytes in hex).
std::string Show(const Value& value) {
  // The kind goes first so that equal texts of different kinds stay apart: the integer 7 is
  // "int64:7" and the string 7 is "string:7".
  std::string out(ValueKindName(value.kind));
  out += ':';
  // Binary values may hold NUL or bytes that are not UTF-8; hex keeps them readable when a
  // comparison fails.
  if (value.kind == ValueKind::kBytes) {
    out += Hex(value.bytes);
  } else {
    AppendNaturalText(out, value);
  }
  return out;
}

// Turns columns into one line of text each, so a mismatch prints as readable words. The decimal
// column on PostgreSQL gives "d numeric string (38, 10) null". Optional parts appear only when
// their flag is set, and a missing scan type shows as "?" instead of being dereferenced.
std::vector<std::string> ShowTypes(const std::vector<ColumnType>& types) {
  std::vector<std::string> out;
  for (const ColumnType& type : types) {
    // The reference stays valid for the appends below because nothing else is added to the vector
    // before the next iteration.
    std::string& shown = out.emplace_back(
        fmt::format("{} {} {}", type.name, type.database_type, type.scan_type ? ValueKindName(*type.scan_type) : "?"));
    if (type.has_length) shown += fmt::format(" length {}", type.length);
    if (type.has_precision_scale) shown += fmt::format(" ({}, {})", type.precision, type.scale);
    if (type.has_nullable) shown += type.nullable ? " null" : " not null";
  }
  return out;
}

// Builds the time with offset 0. It uses EXPECT because the ASSERT macros return without a value
// and so work only in void functions.
Value TimeAt(CivilFields fields) {
  TimeWithOffset time;
  EXPECT_TRUE(MakeTime(fields, 0, time));
  return Value::Time(time);
}

// The bytes 00 to ff in order, 256 in all, which covers NUL, quotes, the backslash and bytes that
// are not valid UTF-8. The counter is an int since an unsigned char would wrap before reaching 256
// and the loop would not end.
std::string AllByteValues() {
  std::string bytes;
  for (int byte = 0; byte < 256; ++byte) bytes += static_cast<char>(byte);
  return bytes;
}

// Every row of a result in Show form, reading each row into one reused span of Values.
Result<std::vector<std::vector<std::string>>> ReadAll(RowSet& rows) {
  std::vector<std::vector<std::string>> out;
  // Sized from the column list because Scan refuses a span whose length differs from the number of
  // columns.
  std::vector<Value> values(rows.ColumnTypes().size());
  while (rows.Next()) {
    RAVLEN_RETURN_IF_ERROR(rows.Scan(values), "scan");
    // The values are turned into strings here, before the next Scan overwrites the shared span.
    auto& row = out.emplace_back();
    for (const Value& value : values) row.push_back(Show(value));
  }
  // Next() returns false both at the end and after a failure, so Err() has to be asked before the
  // rows are taken as complete.
  RAVLEN_RETURN_IF_ERROR(rows.Err(), "rows");
  RAVLEN_RETURN_IF_ERROR(rows.Close(), "close");
  return out;
}


// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// Driver. Without it a failing case would print the parameter as raw bytes.
void PrintTo(const Driver& driver, std::ostream* out) { *out << driver.name; }

// Gives each test a pool of its own in db_. Tables named through Table() are remembered in tables_
// and dropped by TearDown over that same pool.
class OdbcPoolTest : public ::testing::TestWithParam<Driver> {
 protected:
  void SetUp() override {
    connection_string_ = GetParam().connection_string();
    ASSERT_FALSE(connection_string_.empty());
    auto executor = OpenOdbcPool("odbc test", connection_string_, kPingLimit);
    // A failure here leaves db_ null. GoogleTest then skips the test body but still runs TearDown,
    // which checks for that.
    ASSERT_TRUE(executor) << executor.error().message();
    db_ = std::move(*executor);
  }

  void TearDown() override {
    // Null when SetUp failed, or when a test closed the pool itself and reset the pointer.
    if (!db_) return;
    // The drops have to come before Close, since a closed pool refuses statements. Their results
    // are ignored so that one failed drop does not keep the others from running.
    for (const std::string& table : tables_) (void)db_->Exec("drop table if exists " + table);
    EXPECT_TRUE(db_->Close(true));
  }

  // A table name that is this test's and this driver's alone, dropped afterwards.
  std::string Table(std::string_view purpose) {
    // Purpose "params" on MariaDB gives ravlen_odbc_params_MariaDB. The name is recorded before
    // any statement uses it, so TearDown drops the table even if the test fails halfway, and the
    // drop below removes one left by an interrupted run.
    tables_.push_back(fmt::format("ravlen_odbc_{}_{}", purpose, GetParam().name));
    (void)db_->Exec("drop table if exists " + tables_.back());
    return tables_.back();
  }

  // The ASSERT leaves only this helper. The test body carries on after a failed statement, so
  // later failures in the same test may just follow from the first.
  void MustExec(const std::string& sql) {
    auto affected = db_->Exec(sql);
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(affected) << sql << "\n" << affected.error().message();
  }

  // Reads a whole result as Show text. Since it returns a value it cannot use ASSERT: a failure is
  // recorded by EXPECT and the caller gets an empty list.
  std::vector<std::vector<std::string>> MustReadAll(const std::string& sql, BindValues params = {}) {
    auto rows = db_->Query(sql, params);
    EXPECT_TRUE(rows) << sql << "\n" << rows.error().message();
    if (!rows) return {};
    auto all = ReadAll(**rows);
    EXPECT_TRUE(all) << sql << "\n" << all.error().message();
    return all ? *all : std::vector<std::vector<std::string>>{};
  }

  // The round-trip table with its three rows: extremes, empties and NULLs.
  std::string MakeRoundTripTable() {
    const Driver& driver = GetParam();
    const std::string table = Table("round_trip");
    // The column order is part of the contract: the expected types and expected rows are matched
    // by position against "select *".
    MustExec(fmt::format(
        "create table {} (id int not null, i4 int, i8 bigint, f8 {}, d decimal(38,10), vc varchar(40), t {}, b {}, "
        "dt date, ts {}, tm {}, bo {})",
        table, driver.double_type, driver.text_type, driver.bytes_type, driver.timestamp_type, driver.time_type,
        driver.bool_type));
    // PostgreSQL does not take a bare integer for a boolean column, so the literal depends on the
    // column type.
    const std::string true_value = driver.bool_type == "boolean" ? "true" : "1";
    const std::string false_value = driver.bool_type == "boolean" ? "false" : "0";
    // Row 1 has the smallest integers and a decimal using all 38 digits, 28 before the point and
    // 10 after, which a double could not hold. Row 2 has the largest integers, empty text and
    // bytes, and a moment just before 1970, where the seconds since the epoch are negative. Row 3
    // is null except for id, which is declared not null.
    MustExec(
        fmt::format("insert into {} values "
                    "(1, -2147483648, -9223372036854775808, 0.1, -1234567890123456789012345678.0123456789, '中文😀 vc', "
                    "'ünï 中文 😀', {}, '2024-02-29', '2024-02-29 12:34:56.123456', '12:34:56.789', {}), "
                    "(2, 2147483647, 9223372036854775807, -2.5e-300, 0.0000000001, '', '', {}, '9999-12-31', "
                    "'1969-12-31 23:59:59.999999', '00:00:00', {}), "
                    "(3, null, null, null, null, null, null, null, null, null, null, null)",
                    table, driver.dialect->literal(testing::Kind::kBytes, Hex(AllByteValues())), true_value,
                    driver.dialect->literal(testing::Kind::kBytes, ""), false_value));
    return table;
  }

  std::string connection_string_;
  std::unique_ptr<DbExecutor> db_;
  std::vector<std::string> tables_;
};

TEST_P(OdbcPoolTest, ReadsBackWhatWasWritten) {
  const Driver& driver = GetParam();
  const std::string table = MakeRoundTripTable();
  const std::string bytes = AllByteValues();
  // With bool_as_text set, true is expected as the text "1"; otherwise it is a real boolean.
  const auto flag = [&](bool value) {
    return driver.bool_as_text ? Value::Text(value ? "1" : "0") : Value::Bool(value);
  };
  // Dates are expected as times at midnight. The fraction is in nanoseconds, so .123456 becomes
  // 123456000. Decimals stay text to keep each digit, and 0.0000000001 has to come back without an
  // exponent.
  const std::vector<std::vector<Value>> expected = {
      {Value::Int(1), Value::Int(std::numeric_limits<int32_t>::min()), Value::Int(std::numeric_limits<int64_t>::min()),
       Value::Float(0.1), Value::Text("-1234567890123456789012345678.0123456789"), Value::Text("中文😀 vc"),
       Value::Text("ünï 中文 😀"), Value::Bytes(bytes), TimeAt({.year = 2024, .month = 2, .day = 29}),
       TimeAt({.year = 2024, .month = 2, .day = 29, .hour = 12, .minute = 34, .second = 56, .nanos = 123456000}),
       Value::Text(driver.time_text), flag(true)},
      {Value::Int(2), Value::Int(std::numeric_limits<int32_t>::max()), Value::Int(std::numeric_limits<int64_t>::max()),
       Value::Float(-2.5e-300), Value::Text("0.0000000001"), Value::Text(""), Value::Text(""), Value::Bytes(""),
       TimeAt({.year = 9999, .month = 12, .day = 31}),
       TimeAt({.year = 1969, .month = 12, .day = 31, .hour = 23, .minute = 59, .second = 59, .nanos = 999999000}),
       Value::Text(driver.midnight_text), flag(false)},
      {Value::Int(3), Value::Null(), Value::Null(), Value::Null(), Value::Null(), Value::Null(), Value::Null(),
       Value::Null(), Value::Null(), Value::Null(), Value::Null(), Value::Null()},
  };
  std::vector<std::vector<std::string>> expected_shown;
  for (const auto& row : expected) {
    auto& shown = expected_shown.emplace_back();
    for (const Value& value : row) shown.push_back(Show(value));
  }
  // Without "order by" the server may return the rows in any order, and the comparison is by
  // position.
  EXPECT_EQ(MustReadAll(fmt::format("select * from {} order by id", table)), expected_shown);
}

TEST_P(OdbcPoolTest, DescribesColumnsAsTheDriverReportsThem) {
  const Driver& driver = GetParam();
  const std::string table = MakeRoundTripTable();
  auto rows = db_->Query(fmt::format("select * from {}", table));
  ASSERT_TRUE(rows) << rows.error().message();
  // No row has been read yet, so the column types have to be known as soon as Query returns.
  EXPECT_EQ(ShowTypes((*rows)->ColumnTypes()), ShowTypes(driver.round_trip_types));
  auto names = (*rows)->Columns();
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, ::testing::ElementsAre("id", "i4", "i8", "f8", "d", "vc", "t", "b", "dt", "ts", "tm", "bo"));

  // The raw ODBC descriptions belong to OdbcRows, so the test has to go through the concrete type.
  // The check below stops it before a null pointer is used.
  const auto* odbc_rows = dynamic_cast<const OdbcRows*>(rows->get());
  ASSERT_NE(odbc_rows, nullptr);
  // Index 4 is column d, after id, i4, i8 and f8.
  const OdbcColumnDescription& decimal = odbc_rows->Descriptions().at(4);
  EXPECT_EQ(decimal.sql_type, driver.decimal_sql_type);
  EXPECT_EQ(decimal.column_size, 38u);
  EXPECT_EQ(decimal.decimal_digits, 10);
  EXPECT_EQ(odbc_rows->Descriptions().at(0).nullable, SQL_NO_NULLS);
  EXPECT_TRUE((*rows)->Close());
}

// Opens a second pool with a naming callback and checks that the callback's result becomes
// database_type. The callback joins three description fields, so one comparison shows that each of
// them was filled in.
TEST_P(OdbcPoolTest, NamesTypesThroughTheDialectsNamer) {
  auto executor = OpenOdbcPool("namer", connection_string_, kPingLimit, [](const OdbcColumnDescription& d) {
    return fmt::format("{}/{}/{}", d.type_name, d.sql_type, d.column_size);
  });
  ASSERT_TRUE(executor) << executor.error().message();
  const std::string table = Table("namer");
  MustExec(fmt::format("create table {} (vc varchar(12))", table));
  // The table was created through db_ but is read through the other pool, which works only if Exec
  // left no transaction open.
  auto rows = (*executor)->Query(fmt::format("select vc from {}", table));
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ((*rows)->ColumnTypes().size(), 1u);
  // Both drivers are expected to describe varchar by the wide type, and the size is the declared
  // 12 characters.
  EXPECT_EQ((*rows)->ColumnTypes()[0].database_type, fmt::format("varchar/{}/12", SQL_WVARCHAR));
  EXPECT_TRUE((*rows)->Close());
  EXPECT_TRUE((*executor)->Close(true));
}

TEST_P(OdbcPoolTest, ReadsLongValuesWhole) {
  const Driver& driver = GetParam();
  const std::string table = Table("long_values");
  // MariaDB's text type ends at 65535 bytes, and the first value below needs 280000, so longtext
  // is used there.
  MustExec(fmt::format("create table {} (id int, t {}, b {})", table,
                       driver.bytes_type == "bytea" ? "text" : "longtext", driver.bytes_type));
  // 11 MB of every byte value, made by the server so that the statement stays small.
  constexpr int kRepeats = 11 * 1024 * 1024 / 256;
  // The hex of one 256-byte block is 512 characters. The server repeats it 45056 times, giving
  // 11534336 bytes from a short statement.
  const std::string bytes_hex = Hex(AllByteValues());
  const std::string long_bytes = driver.bytes_type == "bytea"
                                     ? fmt::format("decode(repeat('{}', {}), 'hex')", bytes_hex, kRepeats)
                                     : fmt::format("repeat(x'{}', {})", bytes_hex, kRepeats);
  // Only surrogate pairs, and pairs after one single unit: one of the two splits a pair wherever a
  // piece of a long value ends.
  constexpr int kPairs = 70000;
  // 70000 emoji of 4 bytes make 280000 bytes in row 1. Row 2 has one byte plus 70000 times 7,
  // which is 490001 bytes.
  MustExec(fmt::format("insert into {} values (1, repeat('😀', {}), {}), (2, concat('a', repeat('中😀', {})), null)",
                       table, kPairs, long_bytes, kPairs));

  std::string expected_bytes;
  for (int repeat = 0; repeat < kRepeats; ++repeat) expected_bytes += AllByteValues();
  std::string emoji, mixed = "a";
  for (int pair = 0; pair < kPairs; ++pair) {
    emoji += "😀";
    mixed += "中😀";
  }

  auto rows = db_->Query(fmt::format("select t, b from {} order by id", table));
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<Value> values(2);
  ASSERT_TRUE((*rows)->Next());
  ASSERT_TRUE((*rows)->Scan(values));
  // The size is compared on its own because the check after it says only true or false; a
  // truncated value shows up here with its length.
  EXPECT_EQ(values[0].bytes.size(), emoji.size());
  EXPECT_TRUE(values[0].bytes == emoji);  // not EXPECT_EQ: a failure would print 280 kB
  EXPECT_EQ(values[1].kind, ValueKind::kBytes);
  EXPECT_EQ(values[1].bytes.size(), expected_bytes.size());
  EXPECT_TRUE(values[1].bytes == expected_bytes);
  // The same two Values are reused on purpose. The second one still holds 11 MB from the first row
  // and has to become null.
  ASSERT_TRUE((*rows)->Next());
  ASSERT_TRUE((*rows)->Scan(values));
  EXPECT_TRUE(values[0].bytes == mixed);
  EXPECT_TRUE(values[1].IsNull());
  EXPECT_FALSE((*rows)->Next());
  EXPECT_TRUE((*rows)->Err());
}

TEST_P(OdbcPoolTest, ScanRepeatsTheRowAndChecksTheCount) {
  auto rows = db_->Query("select 7, 'x'");
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<Value> one(1), two(2);
  // Scan before the first Next() has no row to read and has to report an error.
  EXPECT_FALSE((*rows)->Scan(two)) << "no row yet";
  ASSERT_TRUE((*rows)->Next());
  // A refused Scan must not use up the row: the loop below still reads it with the right count.
  auto wrong = (*rows)->Scan(one);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "sql: expected 2 destination arguments in Scan, not 1");
  // Scan reads the current row and does not advance, so both passes have to give the same values.
  for (int scan = 0; scan < 2; ++scan) {
    ASSERT_TRUE((*rows)->Scan(two));
    EXPECT_EQ(Show(two[0]), "int64:7");
    EXPECT_EQ(Show(two[1]), "string:x");
  }
  EXPECT_FALSE((*rows)->Next());
  EXPECT_TRUE((*rows)->Err());
  EXPECT_TRUE((*rows)->Close());
}

TEST_P(OdbcPoolTest, BindsParametersAsText) {
  const std::string table = Table("params");
  MustExec(fmt::format("create table {} (i int, t varchar(40))", table));
  // Both values are passed as strings and the server converts "5" for the int column. The quotes
  // inside the second one have to arrive unchanged.
  const std::vector<std::string> params = {"5", "中文😀 'quoted'"};
  auto inserted = db_->Exec(fmt::format("insert into {} values (?, ?)", table), params);
  ASSERT_TRUE(inserted) << inserted.error().message();
  EXPECT_EQ(*inserted, 1);
  // The first placeholder stands in the select list and the second in the condition. The empty
  // string has to come back as empty text, "string:", and not as null.
  const std::vector<std::string> where = {"", "5"};
  EXPECT_EQ(MustReadAll(fmt::format("select t, ? from {} where i = ?", table), where),
            (std::vector<std::vector<std::string>>{{"string:中文😀 'quoted'", "string:"}}));
}

TEST_P(OdbcPoolTest, ExecCountsAffectedRows) {
  const std::string table = Table("exec_counts");
  MustExec(fmt::format("create table {} (i int)", table));
  struct Case {
    std::string sql;
    int64_t affected;
  };
  // The order matters, as each case works on the rows left by the one before: 1, 2, 3 become 1,
  // 12, 13, and the final delete counts all three. A statement that matches nothing has to succeed
  // with 0, although ODBC reports SQL_NO_DATA for such an update or delete.
  const Case cases[] = {
      {"insert into {} values (1), (2), (3)", 3},
      {"update {} set i = i + 10 where i >= 2", 2},
      {"delete from {} where i = 99", 0},
      {"update {} set i = 0 where i = 99", 0},
      {"delete from {}", 3},
  };
  for (const Case& c : cases) {
    // The format string is known only at run time, so fmt needs fmt::runtime to accept it.
    const std::string sql = fmt::format(fmt::runtime(c.sql), table);
    auto affected = db_->Exec(sql);
    ASSERT_TRUE(affected) << sql << "\n" << affected.error().message();
    EXPECT_EQ(*affected, c.affected) << sql;
  }
}

TEST_P(OdbcPoolTest, FailingStatementsGiveTheDriversDiagnostics) {
  const Driver& driver = GetParam();
  const std::string missing = "ravlen_odbc_no_such_table";
  // The message has to open with the state, name the table and stay on one line.
  auto exec = db_->Exec(fmt::format("insert into {} values (1)", missing));
  ASSERT_FALSE(exec);
  EXPECT_THAT(exec.error().message(), StartsWith(driver.missing_table_state));
  EXPECT_THAT(exec.error().message(), HasSubstr(missing));
  EXPECT_THAT(exec.error().message(), Not(HasSubstr("\n")));

  auto query = db_->Query(fmt::format("select * from {}", missing));
  ASSERT_FALSE(query);
  EXPECT_THAT(query.error().message(), StartsWith(driver.missing_table_state));

  // The connection that failed is still good for the next statement.
  EXPECT_EQ(MustReadAll("select 1"), (std::vector<std::vector<std::string>>{{"int64:1"}}));
}

TEST_P(OdbcPoolTest, UnreachableServerFailsThePingWithoutThePassword) {
  const std::string port_key = "Port=";
  const size_t port_at = connection_string_.find(port_key);
  ASSERT_NE(port_at, std::string::npos);
  const size_t port_end = connection_string_.find(';', port_at);
  std::string unreachable = connection_string_;
  // Swaps just the port and leaves the rest of the string, the password included, as it was. If no
  // semicolon follows, the count runs past the end and replace stops at the end of the string.
  unreachable.replace(port_at, port_end - port_at, port_key + std::to_string(ClosedPort()));

  auto executor = OpenOdbcPool("unreachable", unreachable, kPingLimit);
  ASSERT_FALSE(executor);
  const std::string& message = executor.error().message();
  EXPECT_THAT(message, StartsWith("error pinging unreachable :: " + GetParam().unreachable_state)) << message;
  const size_t password_at = connection_string_.find("Pwd=");
  ASSERT_NE(password_at, std::string::npos) << "without a password the check would prove nothing";
  const size_t password_end = connection_string_.find(';', password_at);
  // The 4 skips "Pwd=", so the value runs up to the next semicolon or the end of the string.
  const std::string password = connection_string_.substr(password_at + 4, password_end - password_at - 4);
  // Every message contains the empty string, so an empty password would make the check below fail
  // for the wrong reason.
  ASSERT_FALSE(password.empty());
  EXPECT_THAT(message, Not(HasSubstr(password)));
}

TEST_P(OdbcPoolTest, TwoRowSetsFromTwoThreadsUseTwoConnections) {
  constexpr int kRows = 5000;
  struct Outcome {
    int64_t sum = 0;
    std::string session;
    std::string failure;
  };
  Outcome outcomes[2];
  std::latch both_open(2);
  // Runs on a worker thread and notes errors in its own Outcome, so the threads share no result
  // and the checks stay on the main thread.
  const auto read = [&](Outcome& outcome) {
    auto rows = db_->Query(GetParam().series(kRows));
    // Counted down before the error check. If it came after, a failed Query would leave the other
    // thread waiting for good.
    both_open.count_down();
    if (!rows) {
      outcome.failure = rows.error().message();
      return;
    }
    // Neither thread reads before both row sets are open.
    both_open.wait();
    std::vector<Value> values(2);
    while ((*rows)->Next()) {
      if (auto scanned = (*rows)->Scan(values); !scanned) {
        outcome.failure = scanned.error().message();
        return;
      }
      outcome.sum += values[0].int_value;
      outcome.session = Show(values[1]);
    }
    if (auto err = (*rows)->Err(); !err) outcome.failure = err.error().message();
  };
  {
    // std::ref is needed because jthread copies its arguments. Both threads are joined at the end
    // of this block, so the outcomes are complete before they are checked.
    std::jthread first(read, std::ref(outcomes[0]));
    std::jthread second(read, std::ref(outcomes[1]));
  }
  for (const Outcome& outcome : outcomes) {
    EXPECT_EQ(outcome.failure, "");
    // The sum of 1 to 5000 is 5000 * 5001 / 2 = 12502500; a lost or repeated row would change it.
    EXPECT_EQ(outcome.sum, int64_t{kRows} * (kRows + 1) / 2);
  }
  EXPECT_NE(outcomes[0].session, outcomes[1].session);
}

TEST_P(OdbcPoolTest, AbandonedResultLeavesThePoolUsable) {
  const Driver& driver = GetParam();
  constexpr int kRows = 100000;
  auto rows = db_->Query(driver.series(kRows));
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<Value> values(2);
  // Stops after 50000 of 100000 rows, so Close has to deal with a result that still has rows to
  // deliver.
  for (int row = 0; row < kRows / 2; ++row) {
    ASSERT_TRUE((*rows)->Next());
    ASSERT_TRUE((*rows)->Scan(values));
  }
  EXPECT_EQ(values[0].int_value, kRows / 2);
  const std::string session = Show(values[1]);
  EXPECT_TRUE((*rows)->Close());
  // After Close, Next() has to answer false even though unread rows were left.
  EXPECT_FALSE((*rows)->Next());
  // The connection went back to the pool instead of being dropped.
  const auto next = MustReadAll(driver.series(1));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0][1], session);

  // The next statements run on a connection with no result and no transaction left open: what
  // they write is visible to other sessions at once.
  const std::string table = Table("abandoned");
  MustExec(fmt::format("create table {} (i int)", table));
  MustExec(fmt::format("insert into {} values (42)", table));
  auto seen = driver.dialect->query(fmt::format("select i from {}", table));
  EXPECT_TRUE(seen.ok()) << seen.err;
  EXPECT_EQ(seen.out, "42\n");
  // Counts a full series on the reused pool. MariaDB requires an alias for a derived table, hence
  // the s.
  EXPECT_EQ(MustReadAll(fmt::format("select count(*) from ({}) s", driver.series(kRows))),
            (std::vector<std::vector<std::string>>{{fmt::format("int64:{}", kRows)}}));
}

TEST_P(OdbcPoolTest, ClosedPoolRefusesStatements) {
  ASSERT_TRUE(db_->Close(true));
  auto affected = db_->Exec("select 1");
  ASSERT_FALSE(affected);
  EXPECT_EQ(affected.error().message(), "sql: database is closed");
  // Makes TearDown return early; otherwise it would send statements to the closed pool and close
  // it a second time.
  db_.reset();
}

// Only MariaDB has unsigned integers; SQL_C_SBIGINT would wrap the ones above INT64_MAX.
TEST(OdbcPoolMariadb, ReadsUnsignedBigintsAsText) {
  auto db = OpenOdbcPool("mariadb", testing::MysqlOdbc(), kPingLimit);
  ASSERT_TRUE(db) << db.error().message();
  // This test does not use the fixture, so it removes the table itself, before creating it and
  // again at the end.
  const std::string table = "ravlen_odbc_unsigned_MariaDB";
  for (const std::string& sql :
       {"drop table if exists " + table, "create table " + table + " (u bigint unsigned, s bigint)",
        "insert into " + table + " values (18446744073709551615, -9223372036854775808), (5, 5)"}) {
    auto done = (*db)->Exec(sql);
    ASSERT_TRUE(done) << sql << "\n" << done.error().message();
  }
  // Ordering by s puts the row with the smallest signed value, and so the largest unsigned one,
  // first.
  auto rows = (*db)->Query("select u, s from " + table + " order by s");
  ASSERT_TRUE(rows) << rows.error().message();
  // Both columns have the type name "bigint"; only the scan type tells the unsigned one apart.
  EXPECT_EQ(ShowTypes((*rows)->ColumnTypes()),
            (std::vector<std::string>{"u bigint string null", "s bigint int64 null"}));
  auto all = ReadAll(**rows);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, (std::vector<std::vector<std::string>>{{"string:18446744073709551615", "int64:-9223372036854775808"},
                                                         {"string:5", "int64:5"}}));
  EXPECT_TRUE((*db)->Exec("drop table " + table));
  EXPECT_TRUE((*db)->Close(true));
}

// The driver's name becomes the suffix of each test name and also part of the table names, so it
// has to stay free of characters that either would reject.
INSTANTIATE_TEST_SUITE_P(Drivers, OdbcPoolTest, ::testing::Values(kPostgres, kMariadb),
                         [](const ::testing::TestParamInfo<Driver>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace ravlen
