// Values at their limits copied in all four directions between the real servers and compared one
// by one with the source, by value: numbers as numbers, times as instants, binaries as bytes, and
// NULL apart from the empty string and from texts that look like a null marker. Values a target
// cannot hold must fail the transfer with an error that names the column.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/transfer_fixture.h"

namespace ravlen {
namespace {

using ::ravlen::testing::kMysql;
using ::ravlen::testing::kPostgres;
using ::ravlen::testing::QueryMariadb;
using ::ravlen::testing::QueryPsql;
using ::ravlen::testing::Scalar;
using ::ravlen::testing::Side;
using ::ravlen::testing::Sql;
using RoundTripTest = ::ravlen::testing::TransferFixture;

// kRaw compares the server's own text of the value: for values only one system has (infinities,
// dates before year 1, zero dates), which a same-system copy must carry exactly.
enum class Kind { kInt, kExact, kDouble, kSingle, kText, kBytes, kDate, kTimestamp, kTime, kBool, kUuid, kRaw };

struct Column {
  std::string name;
  Kind kind;
};

// An expression giving the column's canonical text on that side, NULL for NULL: the same value
// reads the same on both systems whatever type the target column was created with.
std::string Canonical(const Side& side, const Column& column) {
  const std::string& c = column.name;
  if (side.postgres) {
    switch (column.kind) {
      case Kind::kInt: return c + "::text";
      case Kind::kExact: return fmt::format("trim_scale({}::numeric)::text", c);
      case Kind::kDouble: return c + "::float8::text";
      case Kind::kSingle: return c + "::float4::text";
      case Kind::kText: return c + "::text";
      case Kind::kBytes: return fmt::format("encode({}::bytea, 'hex')", c);
      case Kind::kDate: return fmt::format("to_char({}::date, 'YYYY-MM-DD')", c);
      // A timestamp without zone reads as UTC, one with a zone is shown in UTC.
      case Kind::kTimestamp: return fmt::format("to_char({}::timestamptz, 'YYYY-MM-DD HH24:MI:SS.US')", c);
      // As an interval, so that 24:00:00 reads as itself.
      case Kind::kTime: return fmt::format("to_char({}::time::interval, 'HH24:MI:SS.US')", c);
      case Kind::kBool: return fmt::format("{}::int::text", c);
      case Kind::kUuid: return c + "::text";
      case Kind::kRaw: return c + "::text";
    }
  }
  switch (column.kind) {
    case Kind::kInt: return fmt::format("CAST({} AS CHAR)", c);
    case Kind::kExact:
      return fmt::format("IF(LOCATE('.', CAST({0} AS CHAR)) > 0, TRIM(TRAILING '.' FROM TRIM(TRAILING '0' FROM "
                         "CAST({0} AS CHAR))), CAST({0} AS CHAR))",
                         c);
    case Kind::kDouble: return fmt::format("CAST({} AS CHAR)", c);
    // FLOAT prints six digits; as DOUBLE it shows the stored value exactly.
    case Kind::kSingle: return fmt::format("CAST(CAST({} AS DOUBLE) AS CHAR)", c);
    case Kind::kText: return c;
    case Kind::kBytes: return fmt::format("LOWER(HEX({}))", c);
    case Kind::kDate: return fmt::format("DATE_FORMAT({}, '%Y-%m-%d')", c);
    case Kind::kTimestamp: return fmt::format("DATE_FORMAT({}, '%Y-%m-%d %H:%i:%s.%f')", c);
    case Kind::kTime: return fmt::format("TIME_FORMAT({}, '%H:%i:%s.%f')", c);
    case Kind::kBool: return fmt::format("CAST(CAST({} AS SIGNED) AS CHAR)", c);
    // A uuid column shows its text; a binary(16) column holds the bytes.
    case Kind::kUuid:
      return fmt::format(
          "IF({0} IS NULL OR LENGTH(CAST({0} AS CHAR)) = 36, CAST({0} AS CHAR), LOWER(CONCAT_WS('-', "
          "HEX(SUBSTR({0}, 1, 4)), HEX(SUBSTR({0}, 5, 2)), HEX(SUBSTR({0}, 7, 2)), HEX(SUBSTR({0}, 9, 2)), "
          "HEX(SUBSTR({0}, 11, 6)))))",
          c);
    case Kind::kRaw: return fmt::format("CAST({} AS CHAR)", c);
  }
  return c;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

using Row = std::vector<std::optional<std::string>>;

// Every row in key order, each field its canonical text (hex on the wire, so that no text can
// break the listing), nullopt for NULL.
std::vector<Row> ReadRows(const Side& side, std::string_view table, const std::vector<Column>& columns) {
  std::vector<std::string> parts;
  for (const Column& column : columns) {
    const std::string text = Canonical(side, column);
    parts.push_back(side.postgres ? fmt::format("coalesce(encode(convert_to({}, 'UTF8'), 'hex'), '-')", text)
                                  : fmt::format("COALESCE(LOWER(HEX({})), '-')", text));
  }
  const std::string key = side.postgres ? "\"id\"" : "`id`";
  // A name given quoted (or qualified) is used as it is.
  const std::string reference =
      table.find_first_of(".\"`") != std::string_view::npos ? std::string(table) : side.Qualified(table);
  auto result =
      side.postgres
          ? QueryPsql(fmt::format("SET TIME ZONE 'UTC'; SELECT {} FROM {} ORDER BY {}", fmt::join(parts, " || ',' || "),
                                  reference, key))
          : QueryMariadb(fmt::format("SET time_zone = '+00:00'; SELECT CONCAT_WS(',', {}) FROM {} ORDER BY {}",
                                     fmt::join(parts, ", "), reference, key));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  std::vector<Row> rows;
  size_t start = 0;
  for (size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(result.out.data() + start, end - start);
    Row row;
    size_t field_start = 0;
    for (;;) {
      const size_t field_end = std::min(line.find(',', field_start), line.size());
      const std::string_view field = line.substr(field_start, field_end - field_start);
      row.push_back(field == "-" ? std::nullopt : std::optional<std::string>(Unhex(field)));
      if (field_end == line.size()) break;
      field_start = field_end + 1;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

bool SameValue(Kind kind, const std::string& target, const std::string& source) {
  switch (kind) {
    case Kind::kDouble: {
      const double a = std::strtod(target.c_str(), nullptr);
      const double b = std::strtod(source.c_str(), nullptr);
      return (std::isnan(a) && std::isnan(b)) || a == b;
    }
    case Kind::kSingle: {
      const auto a = static_cast<float>(std::strtod(target.c_str(), nullptr));
      const auto b = static_cast<float>(std::strtod(source.c_str(), nullptr));
      return (std::isnan(a) && std::isnan(b)) || a == b;
    }
    default: return target == source;
  }
}

std::string Show(const std::optional<std::string>& value) {
  return value ? fmt::format("{:?}", *value) : std::string("NULL");
}

// `columns` as the source names them (expressions allowed); the target's names are the same, quoted
// its own way.
void ExpectSameValues(const Side& target, std::string_view target_table, const Side& source,
                      std::string_view source_table, const std::vector<Column>& columns, size_t expected_rows) {
  std::vector<Column> target_columns = columns;
  for (Column& column : target_columns) {
    std::ranges::replace(column.name, target.postgres ? '`' : '"', target.postgres ? '"' : '`');
  }
  const std::vector<Row> got = ReadRows(target, target_table, target_columns);
  const std::vector<Row> want = ReadRows(source, source_table, columns);
  ASSERT_EQ(want.size(), expected_rows);
  ASSERT_EQ(got.size(), want.size());
  for (size_t r = 0; r < want.size(); ++r) {
    ASSERT_EQ(got[r].size(), columns.size());
    for (size_t c = 0; c < columns.size(); ++c) {
      const auto& a = got[r][c];
      const auto& b = want[r][c];
      const bool same = a.has_value() == b.has_value() && (!a || SameValue(columns[c].kind, *a, *b));
      EXPECT_TRUE(same) << "row " << r << " column " << columns[c].name << ": target " << Show(a) << ", source "
                        << Show(b);
    }
  }
}

const std::vector<Column> kPostgresColumns = {
    {"id", Kind::kInt},      {"i2", Kind::kInt},       {"i4", Kind::kInt},         {"i8", Kind::kInt},
    {"n38", Kind::kExact},   {"n3810", Kind::kExact},  {"nfree", Kind::kExact},    {"f8", Kind::kDouble},
    {"f4", Kind::kSingle},   {"tx", Kind::kText},      {"vc", Kind::kText},        {"d", Kind::kDate},
    {"ts", Kind::kTimestamp}, {"tz", Kind::kTimestamp}, {"t", Kind::kTime},        {"bin", Kind::kBytes},
    {"u", Kind::kUuid},      {"b", Kind::kBool},
};

// Rows every target can hold exactly.
void CreatePostgresSource() {
  Sql(kPostgres,
      "DROP TABLE IF EXISTS public.rt_src; "
      "CREATE TABLE public.rt_src (id int PRIMARY KEY, i2 smallint, i4 integer, i8 bigint, n38 numeric(38,0), "
      "n3810 numeric(38,10), nfree numeric, f8 double precision, f4 real, tx text, vc varchar(100), d date, "
      "ts timestamp, tz timestamptz, t time, bin bytea, u uuid, b boolean); "
      "INSERT INTO public.rt_src VALUES "
      "(1, -32768, -2147483648, -9223372036854775808, -99999999999999999999999999999999999999, "
      " -9999999999999999999999999999.9999999999, -12345678901234567890123456789012345.123456789012345678901234567890, "
      " -1.7976931348623157e308, -3.4028235e38, 'NULL', '{nll}', '0001-01-01', '0001-01-01 00:00:00', "
      " '0001-01-01 00:00:00+00', '00:00:00', (SELECT string_agg(set_byte('\\x00'::bytea, 0, b), ''::bytea ORDER BY b) "
      " FROM generate_series(0, 255) b), '00000000-0000-0000-0000-000000000000', false), "
      "(2, 32767, 2147483647, 9223372036854775807, 99999999999999999999999999999999999999, "
      " 9999999999999999999999999999.9999999999, 0.000000000000000000000000000001, 2.2250738585072014e-308, "
      " 1.17549435e-38, E'日本語 🙂 e\\u0301 שלום \\u202Eabc', '', '9999-12-31', '9999-12-31 23:59:59.999999', "
      " '9999-12-31 23:59:59.999999+00', '23:59:59.999999', ''::bytea, 'ffffffff-ffff-ffff-ffff-ffffffffffff', true), "
      "(3, 0, 0, 0, 0, 0.0000000001, 0, 0.1, 0.1, E'a\\x01b\\tc\\x7fd', '  blanks  ', '2000-02-29', "
      " '2021-03-28 02:30:00.5', '2021-03-28 02:30:00+05:45', '12:34:56.123456', '\\x00'::bytea, "
      " 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', false), "
      "(4, 1, -1, 1, 1, 1.5, 3.141592653589793238462643383279, 3.14159265358979, 3.1415927, "
      " E'line1\\rline2\\nline3\\r\\nline4\\n', E'C:\\\\path\\\\x \\\\N \\\\.', '1970-01-01', "
      " '1969-12-31 23:59:59.999999', '2021-11-07 01:30:00-05', '00:00:00.000001', '\\x0d0a2c22'::bytea, "
      " 'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A12', true), "
      "(5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
      "(6, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
      "(7, 2, 2, 2, 2, 2, 2, 1e-9, 16777217, E'\\\\.', E'\\\\N', '2024-02-29', '2021-03-14 02:30:00', "
      " '2021-06-01 10:00:00-09:30', '23:00:00', '\\x5c2e'::bytea, NULL, NULL), "
      "(8, 3, 3, 3, 3, 3, 3, 1e300, 0.3, '\"quoted, text\"', ' leading', '1999-12-31', '2000-01-01 00:00:00', "
      " '2021-06-01 10:00:00+14', '01:02:03', '\\x22'::bytea, NULL, NULL), "
      "(9, 4, 4, 4, 4, 4, 4, -0.0, 5e-45, repeat('long text, ', 5000), 'trailing ', '2038-01-19', "
      " '2038-01-19 03:14:08', '1900-01-01 00:00:00+00', '00:00:00', decode(repeat('ff00', 40000), 'hex'), NULL, NULL)");
}

const std::vector<Column> kMysqlColumns = {
    {"id", Kind::kInt},       {"ti", Kind::kInt},    {"si", Kind::kInt},       {"mi", Kind::kInt},
    {"i", Kind::kInt},        {"bi", Kind::kInt},    {"d38", Kind::kExact},    {"`dec`", Kind::kExact},
    {"f8", Kind::kDouble},    {"f4", Kind::kSingle}, {"tx", Kind::kText},      {"vc", Kind::kText},
    {"d", Kind::kDate},       {"dt", Kind::kTimestamp}, {"ts", Kind::kTimestamp}, {"t", Kind::kTime},
    {"vb", Kind::kBytes},     {"bl", Kind::kBytes},
};

void CreateMysqlSource() {
  Sql(kMysql,
      "SET time_zone = '+00:00'; DROP TABLE IF EXISTS rt_src; "
      "CREATE TABLE rt_src (id int PRIMARY KEY, ti tinyint, si smallint, mi mediumint, i int, bi bigint, "
      "d38 decimal(38,0), `dec` decimal(65,30), f8 double, f4 float, tx text, vc varchar(100), d date, "
      "dt datetime(6), ts timestamp(6) NULL, t time(6), vb varbinary(300), bl longblob) DEFAULT CHARSET = utf8mb4; "
      "INSERT INTO rt_src VALUES "
      "(1, -128, -32768, -8388608, -2147483648, -9223372036854775808, -99999999999999999999999999999999999999, "
      " -99999999999999999999999999999999999.999999999999999999999999999999, -1.7976931348623157e308, "
      " -3.4028234e38, 'NULL', '{nll}', '0001-01-01', '0001-01-01 00:00:00', '1970-01-01 00:00:01', '00:00:00', "
      " (SELECT UNHEX(GROUP_CONCAT(LPAD(HEX(seq), 2, '0') ORDER BY seq SEPARATOR '')) FROM seq_0_to_255), ''), "
      "(2, 127, 32767, 8388607, 2147483647, 9223372036854775807, 99999999999999999999999999999999999999, "
      " 0.000000000000000000000000000001, 2.2250738585072014e-308, 1.17549435e-38, "
      " '日本語 🙂 é שלום \\u202E', '', '9999-12-31', '9999-12-31 23:59:59.999999', '2038-01-19 03:14:07.999999', "
      " '23:59:59.999999', '', NULL), "
      "(3, 0, 0, 0, 0, 0, 0, 0.0000000001, 0.1, 0.1, 'a\\x01b\\tc\\x7fd', '  blanks  ', '2000-02-29', "
      " '2021-03-28 02:30:00.5', '2021-03-28 02:30:00.5', '12:34:56.123456', UNHEX('00'), UNHEX('0d0a')), "
      "(4, 1, 1, 1, 1, 1, 1, 3.141592653589793238462643383279, 3.14159265358979, 3.1415927, "
      " 'line1\\rline2\\nline3\\r\\nline4\\n', 'C:\\\\path\\\\x \\\\N \\\\.', '1970-01-01', "
      " '1969-12-31 23:59:59.999999', '2021-11-07 01:30:00', '00:00:00.000001', UNHEX('0d0a2c22'), UNHEX('22')), "
      "(5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
      "(6, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '', NULL, NULL, NULL, NULL, NULL, '', NULL), "
      "(7, 2, 2, 2, 2, 2, 2, 2, 1e-9, 16777217, '\\\\.', '\\\\N', '2024-02-29', '2021-03-14 02:30:00', "
      " '2021-06-01 10:00:00', '23:00:00', UNHEX('5c2e'), NULL), "
      "(8, 3, 3, 3, 3, 3, 3, 3, 1e300, 0.3, '\"quoted, text\"', ' leading', '1999-12-31', '2000-01-01 00:00:00', "
      " NULL, '01:02:03', UNHEX('22'), REPEAT(UNHEX('ff00'), 40000))");
}

struct Direction {
  Side source;
  Side target;
  const char* name;
};

TEST_F(RoundTripTest, EveryValueArrivesExactlyInAllFourDirections) {
  CreatePostgresSource();
  CreateMysqlSource();
  const std::vector<Direction> directions = {{kPostgres, kPostgres, "pg_to_pg"},
                                             {kPostgres, kMysql, "pg_to_my"},
                                             {kMysql, kPostgres, "my_to_pg"},
                                             {kMysql, kMysql, "my_to_my"}};
  for (const Direction& direction : directions) {
    SCOPED_TRACE(direction.name);
    const std::string target_table = fmt::format("rt_dst_{}", direction.name);
    Input input = MakeInput(direction.source, "rt_src", direction.target, target_table);
    input.target_info.drop_table_if_exists = true;
    input.target_info.create_table_if_not_exists = true;
    auto ran = Run(input);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(RecordedStatus(), "complete");
    ExpectSameValues(direction.target, target_table, direction.source, "rt_src",
                     direction.source.postgres ? kPostgresColumns : kMysqlColumns, direction.source.postgres ? 9 : 8);
  }
}

}  // namespace
}  // namespace ravlen

namespace ravlen {
namespace {

// Values a target cannot hold: the transfer fails, names the column, and leaves nothing behind.
// Where a target holds them they arrive there as they are.
struct Refusal {
  const char* name;
  bool source_postgres;
  const char* column_ddl;  // the source's type of column "v"
  const char* value;       // a literal of the source's
  Kind kind;
  const char* error;       // part of the error a refusing target gives
  bool postgres_holds;
  bool mysql_holds;
};

class RefusalTest : public RoundTripTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, ArrivesWhereItFitsAndFailsNamingTheColumnElsewhere) {
  const Refusal& refusal = GetParam();
  const Side& source_side = refusal.source_postgres ? kPostgres : kMysql;
  const std::string source = fmt::format("rt_refuse_{}", refusal.name);
  Sql(source_side, fmt::format("DROP TABLE IF EXISTS {0}; CREATE TABLE {0} (id int PRIMARY KEY, v {1}){2}; "
                               "INSERT INTO {0} VALUES (1, {3}), (2, NULL)",
                               source_side.Qualified(source), refusal.column_ddl,
                               refusal.source_postgres ? "" : " DEFAULT CHARSET = utf8mb4", refusal.value));
  for (const Side& target : {kPostgres, kMysql}) {
    SCOPED_TRACE(target.type());
    const std::string target_table = source + "_dst";
    Input input = MakeInput(source_side, source, target, target_table);
    input.target_info.drop_table_if_exists = true;
    input.target_info.create_table_if_not_exists = true;
    auto ran = Run(input);
    if (target.postgres ? refusal.postgres_holds : refusal.mysql_holds) {
      ASSERT_TRUE(ran) << ran.error().message();
      ExpectSameValues(target, target_table, source_side, source, {{"id", Kind::kInt}, {"v", refusal.kind}}, 2);
      continue;
    }
    ASSERT_FALSE(ran);
    EXPECT_NE(ran.error().message().find(refusal.error), std::string::npos) << ran.error().message();
    EXPECT_EQ(Scalar(target, "SELECT count(*) FROM " + target.Qualified(target_table)), "0");
  }
}

INSTANTIATE_TEST_SUITE_P(
    ValuesATargetCannotHold, RefusalTest,
    ::testing::Values(
        Refusal{"nan", true, "double precision", "'NaN'", Kind::kDouble,
                "column v :: mysql cannot store the floating-point value NaN", true, false},
        Refusal{"infinity", true, "double precision", "'-Infinity'", Kind::kDouble,
                "column v :: mysql cannot store the floating-point value -Infinity", true, false},
        Refusal{"float_infinity", true, "real", "'Infinity'", Kind::kSingle,
                "column v :: mysql cannot store the floating-point value Infinity", true, false},
        Refusal{"numeric_nan", true, "numeric", "'NaN'", Kind::kExact,
                "column v :: mysql cannot store the floating-point value NaN", true, false},
        Refusal{"numeric_digits", true, "numeric", "0.1234567890123456789012345678901", Kind::kExact, "column 'v'",
                true, false},
        // Values only PostgreSQL has: a PostgreSQL target holds them as they are, MySQL refuses them.
        Refusal{"bc_date", true, "date", "'0044-03-15 BC'", Kind::kRaw,
                "column v :: error writing date value to mysql csv :: -0043-03-15T00:00:00Z is before the year 1",
                true, false},
        Refusal{"bc_timestamp", true, "timestamptz", "'0001-12-31 23:00:00+00 BC'", Kind::kRaw,
                "column v :: ", true, false},
        Refusal{"infinite_timestamp", true, "timestamp", "'infinity'", Kind::kRaw,
                "column v :: error parsing datetimetz value in mysql datetime mysql formatter :: infinity is not a "
                "point in time", true, false},
        Refusal{"infinite_date", true, "date", "'-infinity'", Kind::kRaw, "-infinity is not a point in time", true,
                false},
        // Midnight at the end of the day is a PostgreSQL time and a MySQL TIME.
        Refusal{"time_24", true, "time", "'24:00:00'", Kind::kTime, "", true, true},
        // TIME values that are durations rather than times of day: MySQL holds them, PostgreSQL not.
        Refusal{"negative_time", false, "time(6)", "'-01:00:00.5'", Kind::kTime,
                "column v :: error writing time value to psql csv :: -01:00:00.5 is a duration, not a time of day",
                false, true},
        Refusal{"long_time", false, "time(6)", "'838:59:59'", Kind::kTime, "838:59:59 is a duration", false, true},
        // Zero dates: MySQL keeps them as they are, PostgreSQL has no such date.
        Refusal{"zero_date", false, "date", "'0000-00-00'", Kind::kRaw,
                "column v :: error writing date value to psql csv :: 0000-00-00 is a zero date, which no postgresql "
                "date can hold",
                false, true},
        Refusal{"zero_month", false, "datetime", "'2024-00-15 10:00:00'", Kind::kRaw,
                "2024-00-15 10:00:00 is a zero date", false, true},
        // Unsigned integers at their maximum fit the columns created for them.
        Refusal{"tinyint_unsigned", false, "tinyint unsigned", "255", Kind::kInt, "", true, true},
        Refusal{"smallint_unsigned", false, "smallint unsigned", "65535", Kind::kInt, "", true, true},
        Refusal{"mediumint_unsigned", false, "mediumint unsigned", "16777215", Kind::kInt, "", true, true},
        Refusal{"int_unsigned", false, "int unsigned", "4294967295", Kind::kInt, "", true, true},
        // MariaDB's own types, and its decimals with up to 38 decimals.
        Refusal{"mariadb_uuid", false, "uuid", "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", Kind::kUuid, "", true, true},
        Refusal{"mariadb_inet6", false, "inet6", "'2001:db8::ff00:42:8329'", Kind::kRaw, "", true, true},
        Refusal{"mariadb_inet4", false, "inet4", "'192.0.2.1'", Kind::kRaw, "", true, true},
        Refusal{"decimal_38_38", false, "decimal(38,38)", "0.12345678901234567890123456789012345678", Kind::kExact,
                "", true, true},
        // PostgreSQL text cannot hold the NUL character.
        Refusal{"nul_in_text", false, "text", "CONCAT('a', CHAR(0), 'b')", Kind::kText,
                "column v :: the target cannot store a text with a NUL character", false, true},
        // Not a refusal: unsigned values beyond the signed range travel as exact decimals.
        Refusal{"unsigned_max", false, "bigint unsigned", "18446744073709551615", Kind::kExact, "", true, true}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
}  // namespace ravlen

namespace ravlen {
namespace {

// A DATETIME or a DATE holds digits, not an instant: whatever zone the connection's loc names, even one
// whose clocks skip the hour the value is in, it arrives as the digits it holds.
TEST_F(RoundTripTest, DatetimesArriveAsTheirDigitsWhateverTheConnectionsZone) {
  Sql(kMysql, "DROP TABLE IF EXISTS rt_wall; CREATE TABLE rt_wall (id int PRIMARY KEY, dt datetime(6), d date); "
              "INSERT INTO rt_wall VALUES (1, '2024-03-10 02:30:00', '2024-03-10'), "
              "(2, '2024-11-03 01:30:00.5', '2024-11-03')");
  std::string dsn = ::ravlen::testing::MysqlDsn();
  dsn = dsn.substr(0, dsn.find("loc=")) + "loc=America%2FNew_York";
  for (const Side& target : {kPostgres, kMysql}) {
    SCOPED_TRACE(target.type());
    Input input = MakeInput(kMysql, "rt_wall", target, "rt_wall_dst");
    input.source_info.connection_info.connection_string = dsn;
    input.target_info.drop_table_if_exists = true;
    input.target_info.create_table_if_not_exists = true;
    auto ran = Run(input);
    ASSERT_TRUE(ran) << ran.error().message();
    const std::string listed = Scalar(
        target, target.postgres ? "SELECT string_agg(dt::text || '|' || d::text, ' ' ORDER BY id) FROM public.rt_wall_dst"
                                : "SELECT GROUP_CONCAT(CONCAT(DATE_FORMAT(dt, '%Y-%m-%d %H:%i:%s.%f'), '|', d) ORDER BY id "
                                  "SEPARATOR ' ') FROM rt_wall_dst");
    EXPECT_EQ(listed, target.postgres ? "2024-03-10 02:30:00|2024-03-10 2024-11-03 01:30:00.5|2024-11-03"
                                      : "2024-03-10 02:30:00.000000|2024-03-10 2024-11-03 01:30:00.500000|2024-11-03");
  }
}

// A TIMESTAMP is an instant, which the server shows in the session's zone (by default its own): a
// server in another zone than UTC and the connection's loc changes nothing, reading or loading.
TEST_F(RoundTripTest, TimestampsAreInstantsWhateverTheServersZone) {
  Sql(kMysql, "SET time_zone = '+00:00'; DROP TABLE IF EXISTS rt_instant, rt_instant_dst; "
              "CREATE TABLE rt_instant (id int PRIMARY KEY, ts timestamp(6) NULL); "
              "INSERT INTO rt_instant VALUES (1, '2024-06-01 12:00:00'); "
              "CREATE TABLE rt_instant_dst (id int PRIMARY KEY, ts timestamp(6) NULL)");
  Sql(kPostgres, "DROP TABLE IF EXISTS public.rt_instant; CREATE TABLE public.rt_instant (id int PRIMARY KEY, ts "
                 "timestamptz); INSERT INTO public.rt_instant VALUES (1, '2024-06-01 12:00:00+00')");
  const std::string before = Scalar(kMysql, "SELECT @@GLOBAL.time_zone");
  Sql(kMysql, "SET GLOBAL time_zone = '+05:00'");
  // From MySQL to PostgreSQL, and from PostgreSQL into an existing MySQL TIMESTAMP column.
  Input to_postgres = MakeInput(kMysql, "rt_instant", kPostgres, "rt_instant_dst");
  to_postgres.target_info.drop_table_if_exists = true;
  to_postgres.target_info.create_table_if_not_exists = true;
  auto first = Run(to_postgres);
  auto second = Run(MakeInput(kPostgres, "rt_instant", kMysql, "rt_instant_dst"));
  Sql(kMysql, fmt::format("SET GLOBAL time_zone = '{}'", before));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(Scalar(kPostgres, "SELECT to_char(ts AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') FROM public.rt_instant_dst"),
            "2024-06-01 12:00:00");
  EXPECT_EQ(Scalar(kMysql, "SET time_zone = '+00:00'; SELECT DATE_FORMAT(ts, '%Y-%m-%d %H:%i:%s') FROM rt_instant_dst"),
            "2024-06-01 12:00:00");
}

// Names that need quoting (a reserved word, capitals, a blank, non-ASCII letters), 200 columns, and
// a single value larger than a whole pipe file.
TEST_F(RoundTripTest, OddNamesManyColumnsAndAValueLargerThanAPipeFile) {
  std::vector<std::string> extra;
  for (int i = 1; i <= 195; ++i) extra.push_back(fmt::format("c{}", i));
  const std::string pg_extra_ddl = fmt::format("{} int", fmt::join(extra, " int, "));
  Sql(kPostgres, fmt::format("DROP TABLE IF EXISTS public.\"Odd Source\"; "
                             "CREATE TABLE public.\"Odd Source\" (id int PRIMARY KEY, \"select\" text, "
                             "\"Mixed Case\" text, \"with space\" int, \"Ünïcode\" text, {}); "
                             "INSERT INTO public.\"Odd Source\" (id, \"select\", \"Mixed Case\", \"with space\", "
                             "\"Ünïcode\", c1, c195) VALUES (1, 'a', 'B', 3, 'ü', 1, 195), "
                             "(2, repeat('0123456789', 1100000), 'big', 4, NULL, NULL, -195)",
                             pg_extra_ddl));
  // The 11 MB value is compared by its digest: its listing would pass the clients' packet limits.
  Sql(kMysql, fmt::format("DROP TABLE IF EXISTS `Odd Source`; "
                          "CREATE TABLE `Odd Source` (id int PRIMARY KEY, `select` longtext, `Mixed Case` text, "
                          "`with space` int, `Ünïcode` text, {}) DEFAULT CHARSET = utf8mb4; "
                          "INSERT INTO `Odd Source` (id, `select`, `Mixed Case`, `with space`, `Ünïcode`, c1, c195) "
                          "VALUES (1, 'a', 'B', 3, 'ü', 1, 195), "
                          "(2, REPEAT('0123456789', 1100000), 'big', 4, NULL, NULL, -195)",
                          pg_extra_ddl));
  std::vector<Column> columns = {{"\"id\"", Kind::kInt},         {"md5(\"select\")", Kind::kText},
                                 {"\"Mixed Case\"", Kind::kText}, {"\"with space\"", Kind::kInt},
                                 {"\"Ünïcode\"", Kind::kText},    {"\"c1\"", Kind::kInt},
                                 {"\"c195\"", Kind::kInt}};
  for (const Direction& direction : {Direction{kPostgres, kPostgres, "pg_to_pg"}, Direction{kPostgres, kMysql, "pg_to_my"},
                                     Direction{kMysql, kPostgres, "my_to_pg"}, Direction{kMysql, kMysql, "my_to_my"}}) {
    SCOPED_TRACE(direction.name);
    const Side& target = direction.target;
    const std::string target_table = "Odd Target";
    Input input = MakeInput(direction.source, "Odd Source", target, target_table);
    input.source_info.quote_identifier = true;
    input.target_info.quote_identifier = true;
    input.target_info.drop_table_if_exists = true;
    input.target_info.create_table_if_not_exists = true;
    auto ran = Run(input);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(Scalar(target, target.postgres
                                 ? "SELECT count(*) FROM information_schema.columns WHERE table_name = 'Odd Target'"
                                 : "SELECT COUNT(*) FROM information_schema.columns WHERE table_name = 'Odd Target' "
                                   "AND table_schema = DATABASE()"),
              "200");
    std::vector<Column> source_columns = columns;
    for (Column& column : source_columns) {
      std::ranges::replace(column.name, direction.source.postgres ? '`' : '"', direction.source.postgres ? '"' : '`');
    }
    ExpectSameValues(target, target.postgres ? "public.\"Odd Target\"" : "`Odd Target`", direction.source,
                     direction.source.postgres ? "public.\"Odd Source\"" : "`Odd Source`", source_columns, 2);
  }
}

}  // namespace
}  // namespace ravlen
