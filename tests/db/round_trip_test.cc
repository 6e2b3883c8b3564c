// Values at their limits copied in every direction between the real servers and compared one
// by one with the source, by value: numbers as numbers, times as instants, binaries as bytes, and
// NULL apart from the empty string and from texts that look like a null marker. Values a target
// cannot hold must fail the transfer with an error that names the column.
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/transfer_fixture.h"

namespace ravlen {
namespace {

using ::ravlen::testing::CanonicalListing;
using ::ravlen::testing::CanonicalRow;
using ::ravlen::testing::DecodeListing;
using ::ravlen::testing::DirectionFixture;
using ::ravlen::testing::DirectionName;
using ::ravlen::testing::Directions;
using ::ravlen::testing::DirectionsFrom;
using ::ravlen::testing::EntryFor;
using ::ravlen::testing::ExpectSameCanonicalRows;
using ::ravlen::testing::Kind;
using ::ravlen::testing::kMysql;
using ::ravlen::testing::kPostgresql;
using ::ravlen::testing::Scalar;
using ::ravlen::testing::Sql;
using ::ravlen::testing::TestDialect;
using ::ravlen::testing::TestDialects;
using Column = ::ravlen::testing::ComparedColumn;
using RoundTripTest = ::ravlen::testing::TransferFixture;

// Every row of `from` (a table reference as the dialect writes it) in key order.
std::vector<CanonicalRow> ReadRows(const TestDialect& dialect, std::string_view from,
                                   const std::vector<Column>& columns) {
  // The listing is sorted by the quoted column id and then decoded, so every table compared here
  // needs a unique key of that name. The order is what lets two listings be paired row by row
  // later, whichever server each of them came from.
  return DecodeListing(CanonicalListing(dialect, from, columns, dialect.Quote("id")));
}

// Both sides are read with the same column list, each through its own dialect. An entry in that
// list may be an expression such as md5("select"), so it has to mean the same on the source server
// and on the target server.
void ExpectSameValues(const TestDialect& target, std::string_view target_from, const TestDialect& source,
                      std::string_view source_from, const std::vector<Column>& columns, size_t expected_rows) {
  const std::vector<CanonicalRow> got = ReadRows(target, target_from, columns);
  const std::vector<CanonicalRow> want = ReadRows(source, source_from, columns);
  // Two empty listings would compare as equal, so the number of source rows is pinned first. A
  // failure here returns from this helper only, not from the calling test, which is why the tests
  // call the helper as their last check.
  ASSERT_EQ(want.size(), expected_rows);
  ExpectSameCanonicalRows(got, want, columns);
}

// The kind decides how a column's listed text is decoded and compared, so it must follow the type
// in the CREATE TABLE below. f4 and f8 need separate kinds: 0.1 stored as real widens to about
// 0.10000000149, which is not the double 0.1.
const std::vector<Column> kPostgresColumns = {
    {"id", Kind::kInt},      {"i2", Kind::kInt},       {"i4", Kind::kInt},         {"i8", Kind::kInt},
    {"n38", Kind::kExact},   {"n3810", Kind::kExact},  {"nfree", Kind::kExact},    {"f8", Kind::kDouble},
    {"f4", Kind::kSingle},   {"tx", Kind::kText},      {"vc", Kind::kText},        {"d", Kind::kDate},
    {"ts", Kind::kTimestamp}, {"tz", Kind::kTimestamp}, {"t", Kind::kTime},        {"bin", Kind::kBytes},
    {"u", Kind::kUuid},      {"b", Kind::kBool},
};

// Rows every target can hold exactly.
void CreatePostgresSource() {
  // Rows 1 and 2 hold the lower and upper limits; bin in row 1 holds each of the 256 byte values
  // once. Row 5 is NULL throughout and row 6 differs from it only in an empty tx, so a NULL and an
  // empty string that were mixed up would show. Row 7 holds the texts \. and \N, which COPY reads
  // as end of data and NULL when they are not escaped. Its f4 value 16777217 is 2^24 + 1 and is
  // stored as 16777216. Row 9 has a text of 55,000 characters and a binary of 80,000 bytes.
  Sql(kPostgresql,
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

// The quotes around dec are part of the listed expression, because dec is a reserved word in
// MySQL; the CREATE TABLE below writes the same column in backticks. Each other name is used bare
// on both servers, so a new column with a reserved name needs quotes here too.
const std::vector<Column> kMysqlColumns = {
    {"id", Kind::kInt},    {"ti", Kind::kInt},       {"si", Kind::kInt},       {"mi", Kind::kInt},
    {"i", Kind::kInt},     {"bi", Kind::kInt},       {"d38", Kind::kExact},    {"\"dec\"", Kind::kExact},
    {"f8", Kind::kDouble}, {"f4", Kind::kSingle},    {"tx", Kind::kText},      {"vc", Kind::kText},
    {"d", Kind::kDate},    {"dt", Kind::kTimestamp}, {"ts", Kind::kTimestamp}, {"t", Kind::kTime},
    {"vb", Kind::kBytes},  {"bl", Kind::kBytes},
};

void CreateMysqlSource() {
  // The session zone is set before the INSERT because TIMESTAMP literals are read in it: in a zone
  // ahead of UTC, 1970-01-01 00:00:01 would fall before the first instant the type can hold. The
  // explicit NULL on ts matters as well, since a server may otherwise make the column NOT NULL and
  // store the current time for the NULL in row 5. seq_0_to_255 is a MariaDB sequence table and
  // yields the 256 byte values. The 80,000 bytes in row 8 are more than a plain BLOB can hold,
  // hence longblob.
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

// Each system's own values at their limits, the rows every target can hold exactly.
struct Source {
  // EntryFor looks an entry up by this dialect.
  const TestDialect* dialect;
  // Drops and builds the table again on each call, so every direction starts from the same rows
  // whatever an earlier test left behind.
  void (*create)();
  const std::vector<Column>* columns;
  // Must equal the number of rows that create inserts. Adding a row to one of the INSERT
  // statements means raising this number, or the comparison stops at its row count.
  size_t rows;
};

const Source kSources[] = {
    {&kPostgresql, CreatePostgresSource, &kPostgresColumns, 9},
    {&kMysql, CreateMysqlSource, &kMysqlColumns, 8},
};

class ValuesAtTheirLimitsTest : public DirectionFixture {};

// Runs once for each direction. The target table is made by the transfer itself, so the test
// covers the column types chosen for the target as well as the values: a type that is too narrow
// would show up as a failed load or a changed value.
TEST_P(ValuesAtTheirLimitsTest, ArriveExactly) {
  const Source* values = EntryFor(kSources, source());
  ASSERT_NE(values, nullptr);
  // A fatal failure inside create ends only create. This wrapper ends the test too, so no transfer
  // runs on a table that is half built.
  ASSERT_NO_FATAL_FAILURE(values->create());
  // The direction is part of the name, so two directions into the same server do not share a
  // table. It also differs from rt_src, which matters when source and target are the same server:
  // dropping the target must not drop the source.
  const std::string target_table = fmt::format("rt_dst_{}", GetParam().Name());
  Input input = MakeInput(source(), "rt_src", target(), target_table);
  input.target_info.drop_table_if_exists = true;
  input.target_info.create_table_if_not_exists = true;
  auto ran = Run(input);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(RecordedStatus(), "complete");
  ExpectSameValues(target(), target().Qualified(target_table), source(), source().Qualified("rt_src"), *values->columns,
                   values->rows);
}

INSTANTIATE_TEST_SUITE_P(AllDirections, ValuesAtTheirLimitsTest, ::testing::ValuesIn(Directions()), DirectionName);

}  // namespace
}  // namespace ravlen

namespace ravlen {
namespace {

// Values a target cannot hold: the transfer fails, names the column, and leaves nothing behind.
// Where a target holds them they arrive there as they are.
struct Outcome {
  const TestDialect* dialect;  // the target
  // Picks the branch of the test: true compares the copied rows with the source, false expects the
  // error below and an empty target table.
  bool holds;
  const char* error;  // part of the error it gives when it refuses
};

// Both helpers keep the address of the dialect, so they must be given objects that outlive the
// table, such as kPostgresql and kMysql, and not a temporary.
Outcome Holds(const TestDialect& target) { return {&target, true, ""}; }
Outcome Refuses(const TestDialect& target, const char* error) { return {&target, false, error}; }

// One entry is a value in a column v of a table of its own, and it is tried against each target
// dialect, its own system included.
struct Refusal {
  // Becomes part of the table names and of the test's name, so it must be unique and made of
  // letters, digits and underscores only.
  const char* name;
  const TestDialect* source;
  const char* column_ddl;  // the source's type of column "v"
  // Pasted into the INSERT as it stands, so it carries its own SQL quotes where it needs them:
  // '24:00:00' is quoted, 255 is not, and CONCAT('a', CHAR(0), 'b') is an expression.
  const char* value;       // a literal of the source's
  // Used only where the target holds the value, to compare both sides.
  Kind kind;
  std::vector<Outcome> outcomes;  // one for each target
};

// GoogleTest finds this overload through the argument's namespace and prints the short name in its
// messages; without it a parameter would be shown as raw bytes.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

// The cases sit just past what the tables above hold. nfree goes up to 35 digits before the point
// and 30 after it, while numeric_digits has 31 after it and MySQL refuses it. The year in the
// bc_date error is -0043 because 1 BC counts as year 0, which makes 44 BC year -43. unsigned_max
// is compared as kExact because 18446744073709551615 is above the signed 64-bit maximum of
// 9223372036854775807, whereas the smaller unsigned types still fit kInt.
const std::vector<Refusal> kRefusals = {
    Refusal{"nan", &kPostgresql, "double precision", "'NaN'", Kind::kDouble,
            {Holds(kPostgresql), Refuses(kMysql, "column v :: mysql cannot store the floating-point value NaN")}},
    Refusal{"infinity", &kPostgresql, "double precision", "'-Infinity'", Kind::kDouble,
            {Holds(kPostgresql),
             Refuses(kMysql, "column v :: mysql cannot store the floating-point value -Infinity")}},
    Refusal{"float_infinity", &kPostgresql, "real", "'Infinity'", Kind::kSingle,
            {Holds(kPostgresql), Refuses(kMysql, "column v :: mysql cannot store the floating-point value Infinity")}},
    Refusal{"numeric_nan", &kPostgresql, "numeric", "'NaN'", Kind::kExact,
            {Holds(kPostgresql), Refuses(kMysql, "column v :: mysql cannot store the floating-point value NaN")}},
    Refusal{"numeric_digits", &kPostgresql, "numeric", "0.1234567890123456789012345678901", Kind::kExact,
            {Holds(kPostgresql), Refuses(kMysql, "column 'v'")}},
    // Values only PostgreSQL has: a PostgreSQL target holds them as they are, MySQL refuses them.
    Refusal{"bc_date", &kPostgresql, "date", "'0044-03-15 BC'", Kind::kRaw,
            {Holds(kPostgresql),
             Refuses(kMysql, "column v :: error writing date value to mysql csv :: -0043-03-15T00:00:00Z is before "
                     "the year 1")}},
    Refusal{"bc_timestamp", &kPostgresql, "timestamptz", "'0001-12-31 23:00:00+00 BC'", Kind::kRaw,
            {Holds(kPostgresql), Refuses(kMysql, "column v :: ")}},
    Refusal{"infinite_timestamp", &kPostgresql, "timestamp", "'infinity'", Kind::kRaw,
            {Holds(kPostgresql),
             Refuses(kMysql, "column v :: error parsing datetimetz value in mysql datetime mysql formatter :: "
                     "infinity is not a point in time")}},
    Refusal{"infinite_date", &kPostgresql, "date", "'-infinity'", Kind::kRaw,
            {Holds(kPostgresql), Refuses(kMysql, "-infinity is not a point in time")}},
    // Midnight at the end of the day is a PostgreSQL time and a MySQL TIME.
    Refusal{"time_24", &kPostgresql, "time", "'24:00:00'", Kind::kTime, {Holds(kPostgresql), Holds(kMysql)}},
    // TIME values that are durations rather than times of day: MySQL holds them, PostgreSQL not.
    Refusal{"negative_time", &kMysql, "time(6)", "'-01:00:00.5'", Kind::kTime,
            {Refuses(kPostgresql, "column v :: error writing time value to psql csv :: -01:00:00.5 is a duration, "
                      "not a time of day"),
             Holds(kMysql)}},
    Refusal{"long_time", &kMysql, "time(6)", "'838:59:59'", Kind::kTime,
            {Refuses(kPostgresql, "838:59:59 is a duration"), Holds(kMysql)}},
    // Zero dates: MySQL keeps them as they are, PostgreSQL has no such date.
    Refusal{"zero_date", &kMysql, "date", "'0000-00-00'", Kind::kRaw,
            {Refuses(kPostgresql, "column v :: error writing date value to psql csv :: 0000-00-00 is a zero date, "
                      "which no postgresql date can hold"),
             Holds(kMysql)}},
    Refusal{"zero_month", &kMysql, "datetime", "'2024-00-15 10:00:00'", Kind::kRaw,
            {Refuses(kPostgresql, "2024-00-15 10:00:00 is a zero date"), Holds(kMysql)}},
    // Unsigned integers at their maximum fit the columns created for them.
    Refusal{"tinyint_unsigned", &kMysql, "tinyint unsigned", "255", Kind::kInt, {Holds(kPostgresql), Holds(kMysql)}},
    Refusal{"smallint_unsigned", &kMysql, "smallint unsigned", "65535", Kind::kInt,
            {Holds(kPostgresql), Holds(kMysql)}},
    Refusal{"mediumint_unsigned", &kMysql, "mediumint unsigned", "16777215", Kind::kInt,
            {Holds(kPostgresql), Holds(kMysql)}},
    Refusal{"int_unsigned", &kMysql, "int unsigned", "4294967295", Kind::kInt, {Holds(kPostgresql), Holds(kMysql)}},
    // MariaDB's own types, and its decimals with up to 38 decimals.
    Refusal{"mariadb_uuid", &kMysql, "uuid", "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", Kind::kUuid,
            {Holds(kPostgresql), Holds(kMysql)}},
    Refusal{"mariadb_inet6", &kMysql, "inet6", "'2001:db8::ff00:42:8329'", Kind::kRaw,
            {Holds(kPostgresql), Holds(kMysql)}},
    Refusal{"mariadb_inet4", &kMysql, "inet4", "'192.0.2.1'", Kind::kRaw, {Holds(kPostgresql), Holds(kMysql)}},
    Refusal{"decimal_38_38", &kMysql, "decimal(38,38)", "0.12345678901234567890123456789012345678", Kind::kExact,
            {Holds(kPostgresql), Holds(kMysql)}},
    // PostgreSQL text cannot hold the NUL character.
    Refusal{"nul_in_text", &kMysql, "text", "CONCAT('a', CHAR(0), 'b')", Kind::kText,
            {Refuses(kPostgresql, "column v :: the target cannot store a text with a NUL character"), Holds(kMysql)}},
    // Not a refusal: unsigned values beyond the signed range travel as exact decimals.
    Refusal{"unsigned_max", &kMysql, "bigint unsigned", "18446744073709551615", Kind::kExact,
            {Holds(kPostgresql), Holds(kMysql)}},
};

class RefusalTest : public RoundTripTest,
                    public ::testing::WithParamInterface<std::tuple<Refusal, const TestDialect*>> {};

TEST_P(RefusalTest, ArrivesWhereItFitsAndFailsNamingTheColumnElsewhere) {
  const Refusal& refusal = std::get<0>(GetParam());
  const TestDialect& source = *refusal.source;
  const TestDialect& target = *std::get<1>(GetParam());
  // A refusal needs an outcome for each target dialect. If one is missing, the check below fails
  // the test instead of letting it follow a null pointer.
  const Outcome* outcome = EntryFor(refusal.outcomes, target);
  ASSERT_NE(outcome, nullptr);
  const std::string source_table = fmt::format("rt_refuse_{}", refusal.name);
  // For tinyint_unsigned this creates v as tinyint unsigned and inserts (1, 255), (2, NULL). The
  // second row is one any target could take, so a refused transfer that still loaded part of the
  // data would leave a row behind for the count at the end to find.
  Sql(source, fmt::format("DROP TABLE IF EXISTS {0}; CREATE TABLE {0} (id int PRIMARY KEY, v {1}){2}; "
                          "INSERT INTO {0} VALUES (1, {3}), (2, NULL)",
                          source.Qualified(source_table), refusal.column_ddl, source.table_options, refusal.value));
  const std::string target_table = source_table + "_dst";
  Input input = MakeInput(source, source_table, target, target_table);
  input.target_info.drop_table_if_exists = true;
  input.target_info.create_table_if_not_exists = true;
  auto ran = Run(input);
  if (outcome->holds) {
    ASSERT_TRUE(ran) << ran.error().message();
    ExpectSameValues(target, target.Qualified(target_table), source, source.Qualified(source_table),
                     {{"id", Kind::kInt}, {"v", refusal.kind}}, 2);
    return;
  }
  // This has to be fatal, since there is an error to read only when the transfer failed.
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().message().find(outcome->error), std::string::npos) << ran.error().message();
  // Counting needs the target table to exist: after a refusal it is there but has no rows, not
  // even the harmless row 2.
  EXPECT_EQ(Scalar(target, "SELECT count(*) FROM " + target.Qualified(target_table)), "0");
}

// Every refusal is crossed with every dialect, so a new dialect in TestDialects needs an outcome
// in each entry of kRefusals.
INSTANTIATE_TEST_SUITE_P(ValuesATargetCannotHold, RefusalTest,
                         ::testing::Combine(::testing::ValuesIn(kRefusals), ::testing::ValuesIn(TestDialects())),
                         [](const auto& test_info) {
                           const Refusal& refusal = std::get<0>(test_info.param);
                           // The name is put together as source, target and refusal. The target
                           // has to be in it because the same refusal runs once per target and
                           // GoogleTest wants unique names.
                           return fmt::format("{}_to_{}_{}", refusal.source->name, std::get<1>(test_info.param)->name,
                                              refusal.name);
                         });

}  // namespace
}  // namespace ravlen

namespace ravlen {
namespace {

// A DATETIME or a DATE holds digits, not an instant: whatever zone the connection's loc names, even one
// whose clocks skip the hour the value is in, it arrives as the digits it holds.
// How each target lists the copied rows, and what it must show.
struct WallTimesListing {
  const TestDialect* dialect;
  const char* query;
  const char* listed;
};

// The expected texts differ only in how each server prints fractions: PostgreSQL drops trailing
// zeros and shows 01:30:00.5, while %f in MySQL gives six digits, 01:30:00.500000. The ORDER BY
// inside each aggregate fixes the order of the two rows.
const WallTimesListing kWallTimesListings[] = {
    {&kPostgresql, "SELECT string_agg(dt::text || '|' || d::text, ' ' ORDER BY id) FROM public.rt_wall_dst",
     "2024-03-10 02:30:00|2024-03-10 2024-11-03 01:30:00.5|2024-11-03"},
    {&kMysql,
     "SELECT GROUP_CONCAT(CONCAT(DATE_FORMAT(dt, '%Y-%m-%d %H:%i:%s.%f'), '|', d) ORDER BY id SEPARATOR ' ') "
     "FROM rt_wall_dst",
     "2024-03-10 02:30:00.000000|2024-03-10 2024-11-03 01:30:00.500000|2024-11-03"},
};

class MysqlWallTimesTest : public DirectionFixture {};

TEST_P(MysqlWallTimesTest, DatetimesArriveAsTheirDigitsWhateverTheConnectionsZone) {
  const WallTimesListing* listing = EntryFor(kWallTimesListings, target());
  ASSERT_NE(listing, nullptr);
  // Both values are awkward in New York. On 2024-03-10 the clocks go from 02:00 to 03:00, so 02:30
  // does not exist; on 2024-11-03 they go back, so 01:30 happens twice. Passing either through an
  // instant in that zone could shift it.
  Sql(kMysql, "DROP TABLE IF EXISTS rt_wall; CREATE TABLE rt_wall (id int PRIMARY KEY, dt datetime(6), d date); "
              "INSERT INTO rt_wall VALUES (1, '2024-03-10 02:30:00', '2024-03-10'), "
              "(2, '2024-11-03 01:30:00.5', '2024-11-03')");
  std::string dsn = ::ravlen::testing::MysqlDsn();
  // Everything from loc= onwards is replaced, so loc is expected to be the last parameter of the
  // DSN. The slash in the zone's name is written as %2F because the value is URL-encoded.
  dsn = dsn.substr(0, dsn.find("loc=")) + "loc=America%2FNew_York";
  Input input = MakeInput(kMysql, "rt_wall", target(), "rt_wall_dst");
  // Only the source connection gets the changed zone; the target keeps the one from MakeInput,
  // even when it is MySQL too.
  input.source_info.connection_info.connection_string = dsn;
  input.target_info.drop_table_if_exists = true;
  input.target_info.create_table_if_not_exists = true;
  auto ran = Run(input);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(Scalar(target(), listing->query), listing->listed);
}

INSTANTIATE_TEST_SUITE_P(FromMysql, MysqlWallTimesTest, ::testing::ValuesIn(DirectionsFrom(kMysql)), DirectionName);

// A TIMESTAMP is an instant, which the server shows in the session's zone (by default its own): a
// server in another zone than UTC and the connection's loc changes nothing, reading or loading.
TEST_F(RoundTripTest, TimestampsAreInstantsWhateverTheServersZone) {
  // The target table is created here as well, so that the second transfer loads into a TIMESTAMP
  // column and not into a type chosen by the transfer.
  Sql(kMysql, "SET time_zone = '+00:00'; DROP TABLE IF EXISTS rt_instant, rt_instant_dst; "
              "CREATE TABLE rt_instant (id int PRIMARY KEY, ts timestamp(6) NULL); "
              "INSERT INTO rt_instant VALUES (1, '2024-06-01 12:00:00'); "
              "CREATE TABLE rt_instant_dst (id int PRIMARY KEY, ts timestamp(6) NULL)");
  Sql(kPostgresql,
      "DROP TABLE IF EXISTS public.rt_instant; CREATE TABLE public.rt_instant (id int PRIMARY KEY, ts "
      "timestamptz); INSERT INTO public.rt_instant VALUES (1, '2024-06-01 12:00:00+00')");
  const std::string before = Scalar(kMysql, "SELECT @@GLOBAL.time_zone");
  // A global zone applies only to sessions opened after it is set, so this comes before both
  // transfers. If a session's zone were ignored, the five hours would show: 12:00 UTC would be
  // read as 17:00, or loaded as 07:00 UTC.
  Sql(kMysql, "SET GLOBAL time_zone = '+05:00'");
  // From MySQL to PostgreSQL, and from PostgreSQL into an existing MySQL TIMESTAMP column.
  Input to_postgres = MakeInput(kMysql, "rt_instant", kPostgresql, "rt_instant_dst");
  to_postgres.target_info.drop_table_if_exists = true;
  to_postgres.target_info.create_table_if_not_exists = true;
  auto first = Run(to_postgres);
  auto second = Run(MakeInput(kPostgresql, "rt_instant", kMysql, "rt_instant_dst"));
  // The server's own zone is put back before the first ASSERT. A failed ASSERT leaves the test at
  // once and would otherwise leave the whole server at +05:00 for the tests that follow.
  Sql(kMysql, fmt::format("SET GLOBAL time_zone = '{}'", before));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(
      Scalar(kPostgresql, "SELECT to_char(ts AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') FROM public.rt_instant_dst"),
      "2024-06-01 12:00:00");
  // The zone and the query go in one call, so the SELECT runs in a session set to UTC and the text
  // does not depend on the server's default zone.
  EXPECT_EQ(Scalar(kMysql, "SET time_zone = '+00:00'; SELECT DATE_FORMAT(ts, '%Y-%m-%d %H:%i:%s') FROM rt_instant_dst"),
            "2024-06-01 12:00:00");
}

// Names that need quoting (a reserved word, capitals, a blank, non-ASCII letters), 200 columns, and
// a single value larger than a whole pipe file.
class OddNamesTest : public DirectionFixture {};

TEST_P(OddNamesTest, ManyColumnsAndAValueLargerThanAPipeFile) {
  std::vector<std::string> extra;
  for (int i = 1; i <= 195; ++i) extra.push_back(fmt::format("c{}", i));
  // The join puts " int, " between the names and the format adds the last " int", so c1 and c2
  // would give "c1 int, c2 int". With the five named columns, these 195 make 200.
  const std::string extra_ddl = fmt::format("{} int", fmt::join(extra, " int, "));
  // The 11 MB value needs the type a dialect gives texts of any length.
  const auto long_text = source().ColumnType(Kind::kText);
  ASSERT_TRUE(long_text);
  const std::string source_table = source().Qualified(source().Quote("Odd Source"));
  // The second row's value is 10 characters repeated 1,100,000 times, 11,000,000 bytes. Of the
  // numbered columns only the first and the last are filled, so a shift anywhere across the width
  // of the row would show at c195. The names are written in double quotes and InDialect adapts the
  // statement to the server.
  Sql(source(), source().InDialect(fmt::format(
                    "DROP TABLE IF EXISTS {0}; "
                    "CREATE TABLE {0} (id int PRIMARY KEY, \"select\" {1}, \"Mixed Case\" text, \"with space\" int, "
                    "\"Ünïcode\" text, {2}){3}; "
                    "INSERT INTO {0} (id, \"select\", \"Mixed Case\", \"with space\", \"Ünïcode\", c1, c195) "
                    "VALUES (1, 'a', 'B', 3, 'ü', 1, 195), "
                    "(2, repeat('0123456789', 1100000), 'big', 4, NULL, NULL, -195)",
                    source_table, *long_text, extra_ddl, source().table_options)));
  // The 11 MB value is compared by its digest: its listing would pass the clients' packet limits.
  const std::vector<Column> columns = {{"\"id\"", Kind::kInt},          {"md5(\"select\")", Kind::kText},
                                       {"\"Mixed Case\"", Kind::kText}, {"\"with space\"", Kind::kInt},
                                       {"\"Ünïcode\"", Kind::kText},    {"\"c1\"", Kind::kInt},
                                       {"\"c195\"", Kind::kInt}};
  const std::string target_table = "Odd Target";
  // The transfer gets the bare names and quotes them itself because of the two quote_identifier
  // options; the names already quoted, as in source_table, are only for the SQL the test runs
  // directly.
  Input input = MakeInput(source(), "Odd Source", target(), target_table);
  input.source_info.quote_identifier = true;
  input.target_info.quote_identifier = true;
  input.target_info.drop_table_if_exists = true;
  input.target_info.create_table_if_not_exists = true;
  auto ran = Run(input);
  ASSERT_TRUE(ran) << ran.error().message();
  // The comparison below covers seven columns, so the full width of the target table is checked
  // here.
  EXPECT_EQ(Scalar(target(), fmt::format("SELECT count(*) FROM ({}) c", target().column_names(target_table))), "200");
  ExpectSameValues(target(), target().Qualified(target().Quote(target_table)), source(), source_table, columns, 2);
}

INSTANTIATE_TEST_SUITE_P(AllDirections, OddNamesTest, ::testing::ValuesIn(Directions()), DirectionName);

}  // namespace
}  // namespace ravlen
