/*
 * Checks the two formatter tables of the Snowflake dialect without a database. One test turns
 * values, as a driver would hand them over, into pipe-file text; another turns pipe-file text into
 * CSV fields; the last chains the two, feeding the text of the first step into the second. Every
 * case finds its formatter by pipe type in the table the dialect returns, so a type wired to the
 * wrong function shows up as well as a wrong conversion. Formatters append to a string and return
 * a status, so the tests look at both, and compare failure messages in full.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "snowflake/snowflake.h"
#include "support/dialects.h"
#include "support/fakes.h"
#include "support/odbc_dialect_tests.h"

namespace ravlen {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using testing::TimeAt;

// An unconnected dialect is enough, because both table getters only list functions and read no
// state of the object. They return the table by value, so a caller can take one from the temporary
// returned here and keep using it after the temporary is gone.
Snowflake MakeSnowflake() { return testing::UnconnectedDialect<Snowflake>(); }

// One row of the first table. The kind of the value matters as much as the pipe type, since a
// formatter branches on it: RoundTripFloat has separate paths for a float, an integer and a text,
// so kFloat64 appears with all three. WallClock takes a time or a text and refuses other kinds.
struct PipeCase {
  PipeType type;
  Value value;
  std::string expected;  // the pipe-file text, or the whole failure message
  // Decides how `expected` is read. A row that should fail has to set it, or the loop stops at the
  // success check; rows that succeed leave it out.
  bool fails = false;
};

// Values as the ODBC executor reads them from Snowflake: integers, FLOAT as a double, NUMBER and
// TIME as text, DATE and TIMESTAMP_NTZ as times at offset zero, a table's zoned timestamps as their
// UTC reading, a query's as the text Snowflake prints.
TEST(SnowflakeFormatters, PipeFile) {
  // A NaN is unequal even to itself, which does not matter here: the checks compare the text it is
  // written as, not the number.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Some rows turn on a single step. The float32 3.14159265 is widened to a double, and at double
  // precision it would print as 3.1415927410125732; single precision gives 3.1415927. The date
  // 0000-00-00 has digits and dashes in the right places, so it gets through the digit reading and
  // is refused only when MakeTime builds the time. A datetime text ending in +02:00 is refused,
  // not stripped of its offset, because the clock has to fill everything after the date. For
  // datetimetz the offset is subtracted: 23:30 at -0100 becomes 00:30 the next day, here in the
  // next year.
  const PipeCase cases[] = {
      {PipeType::kNvarchar, Value::Text("Grüße, \"du\"\n"), "Grüße, \"du\"\n"},
      {PipeType::kNvarchar, Value::Text(""), ""},
      {PipeType::kJson, Value::Text("{\n  \"a\": [1, 2]\n}"), "{\n  \"a\": [1, 2]\n}"},
      {PipeType::kUuid, Value::Text("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"), "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {PipeType::kInt64, Value::Int(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {PipeType::kInt16, Value::Int(-32768), "-32768"},
      {PipeType::kFloat64, Value::Float(0.1 + 0.2), "0.30000000000000004"},
      {PipeType::kFloat64, Value::Float(1e-9), "1e-09"},
      {PipeType::kFloat32, Value::Float(static_cast<float>(3.14159265)), "3.1415927"},
      {PipeType::kFloat64, Value::Float(nan), "NaN"},
      {PipeType::kFloat64, Value::Float(inf), "Infinity"},
      {PipeType::kFloat32, Value::Float(-inf), "-Infinity"},
      {PipeType::kFloat64, Value::Int(3), "3"},
      // Snowflake prints its specials "nan", "inf" and "-inf".
      {PipeType::kFloat64, Value::Text("nan"), "NaN"},
      {PipeType::kFloat64, Value::Text("NaN"), "NaN"},
      {PipeType::kFloat64, Value::Text("inf"), "Infinity"},
      {PipeType::kFloat64, Value::Text("Infinity"), "Infinity"},
      {PipeType::kFloat64, Value::Text("-inf"), "-Infinity"},
      {PipeType::kFloat32, Value::Text("-Infinity"), "-Infinity"},
      {PipeType::kFloat64, Value::Text("1.5"), "1.5"},
      // NUMBER comes as the exact text, trailing zeros included; a leading zero is put back.
      {PipeType::kDecimal, Value::Text("12.3400"), "12.3400"},
      {PipeType::kDecimal, Value::Text(".5"), "0.5"},
      {PipeType::kDecimal, Value::Text("-.5"), "-0.5"},
      {PipeType::kMoney, Value::Text("-.0001"), "-0.0001"},
      {PipeType::kDecimal, Value::Text("-12"), "-12"},
      {PipeType::kDecimal, Value::Text("99999999999999999999999999999999999999"),
       "99999999999999999999999999999999999999"},
      {PipeType::kDecimal, Value::Int(42), "42"},
      // Wall-clock readings, fractions to nine digits with trailing zeros trimmed.
      {PipeType::kDatetime, Value::Time(TimeAt(2024, 3, 10, 2, 30, 0, 0, 0)), "2024-03-10T02:30:00Z"},
      {PipeType::kDatetime, Value::Time(TimeAt(2024, 3, 1, 10, 0, 0, 123'456'789, 0)),
       "2024-03-01T10:00:00.123456789Z"},
      {PipeType::kDatetime, Value::Time(TimeAt(2024, 3, 1, 10, 0, 0, 120'000'000, 0)), "2024-03-01T10:00:00.12Z"},
      {PipeType::kDatetime, Value::Time(TimeAt(1, 1, 1, 0, 0, 0, 0, 0)), "0001-01-01T00:00:00Z"},
      {PipeType::kDatetime, Value::Time(TimeAt(9999, 12, 31, 23, 59, 59, 999'999'999, 0)),
       "9999-12-31T23:59:59.999999999Z"},
      {PipeType::kDate, Value::Time(TimeAt(2024, 2, 29, 0, 0, 0, 0, 0)), "2024-02-29T00:00:00Z"},
      {PipeType::kDatetime, Value::Text("2024-03-01 10:00:00.5"), "2024-03-01T10:00:00.5Z"},
      {PipeType::kDatetime, Value::Text("2024-03-01T10:00:00"), "2024-03-01T10:00:00Z"},
      {PipeType::kDate, Value::Text("2024-03-01"), "2024-03-01T00:00:00Z"},
      {PipeType::kDate, Value::Text("0000-00-00"),
       "error parsing date value in snowflakePipeFileFormatters :: \"0000-00-00\" is not a date or a timestamp", true},
      {PipeType::kDatetime, Value::Text("2024-03-01 10:00:00 +02:00"),
       "error parsing datetime value in snowflakePipeFileFormatters :: \"2024-03-01 10:00:00 +02:00\" is not a date "
       "or a timestamp",
       true},
      {PipeType::kDatetime, Value::Float(1),
       "value passed to the datetime formatter of snowflakePipeFileFormatters is not a point in time: float64", true},
      {PipeType::kDate, Value::Int(20240301),
       "value passed to the date formatter of snowflakePipeFileFormatters is not a point in time: int64", true},
      // Zoned timestamps go on as their instant in UTC.
      {PipeType::kDatetimetz, Value::Time(TimeAt(2024, 3, 1, 10, 0, 0, 0, 0)), "2024-03-01T10:00:00Z"},
      {PipeType::kDatetimetz, Value::Time(TimeAt(2024, 3, 1, 10, 0, 0, 0, 7200)), "2024-03-01T08:00:00Z"},
      {PipeType::kDatetimetz, Value::Text("2024-05-01 12:00:00.123456789 +0200"), "2024-05-01T10:00:00.123456789Z"},
      {PipeType::kDatetimetz, Value::Text("2024-05-01 01:30:00.000 +02:00"), "2024-04-30T23:30:00Z"},
      {PipeType::kDatetimetz, Value::Text("2024-12-31 23:30:00.5 -0100"), "2025-01-01T00:30:00.5Z"},
      {PipeType::kDatetimetz, Value::Text("2024-03-01 00:30:00.1234567 +0530"), "2024-02-29T19:00:00.1234567Z"},
      {PipeType::kDatetimetz, Value::Text("0001-01-01 00:00:00 +0100"), "0000-12-31T23:00:00Z"},
      // In the year 10000 in UTC: the pipe file takes a fifth year digit.
      {PipeType::kDatetimetz, Value::Text("9999-12-31 23:00:00 -0200"), "10000-01-01T01:00:00Z"},
      {PipeType::kDatetimetz, Value::Text("2024-05-01 12:00:00"),
       "error parsing datetimetz value in snowflakePipeFileFormatters :: \"2024-05-01 12:00:00\" is not a timestamp "
       "with a UTC offset",
       true},
      {PipeType::kDatetimetz, Value::Bool(true),
       "value passed to the datetimetz formatter of snowflakePipeFileFormatters is not a point in time: bool", true},
      // TIME: the driver's text has no fraction, a table's all nine digits.
      {PipeType::kTime, Value::Text("10:00:00"), "10:00:00"},
      {PipeType::kTime, Value::Text("10:00:00.123456789"), "10:00:00.123456789"},
      {PipeType::kTime, Value::Text("23:59:59.900000000"), "23:59:59.9"},
      {PipeType::kTime, Value::Text("00:00:00.000000000"), "00:00:00"},
      {PipeType::kTime, Value::Time(TimeAt(1970, 1, 1, 10, 5, 0, 500'000'000, 0)), "10:05:00.5"},
      {PipeType::kTime, Value::Text("10:00"),
       "error parsing time value in snowflakePipeFileFormatters :: \"10:00\" is not a time", true},
      {PipeType::kTime, Value::Int(3),
       "error parsing time value in snowflakePipeFileFormatters :: \"int64\" is not a time", true},
      {PipeType::kVarbinary, Value::Bytes("\x00\xff\x10"sv), "00ff10"},
      {PipeType::kBlob, Value::Bytes(""), ""},
      {PipeType::kBool, Value::Bool(true), "true"},
      {PipeType::kBool, Value::Bool(false), "false"},
  };
  const PipeFileFormatters formatters = MakeSnowflake().GetPipeFileFormatters();
  for (const PipeCase& c : cases) {
    // Names the row in a failure report; all rows share the same check lines, so the line number
    // alone would not tell which one failed.
    SCOPED_TRACE(fmt::format("{} -> {}", PipeTypeName(c.type), c.expected));
    // A new string for each row, since formatters append: one shared by the loop would still hold
    // the text of the rows before.
    std::string out;
    auto formatted = formatters[c.type](c.value, out);
    if (c.fails) {
      ASSERT_FALSE(formatted);
      // The full comparison pins the type name, the table name and what is said of the value. A
      // value of the wrong kind is described by its kind, so the integer 20240301 given as a date
      // is reported as int64 and not by its digits.
      EXPECT_EQ(formatted.error().message(), c.expected);
    } else {
      ASSERT_TRUE(formatted) << formatted.error().message();
      EXPECT_EQ(out, c.expected);
    }
  }
}

// One row of the second table. The input is plain text because the pipe file keeps no value kind:
// the pipe type and the characters are all a final formatter has to go on. Inputs therefore
// include texts the Snowflake side of the first test does not produce, such as infinity,
// 0000-00-00 or 838:59:59.
struct TextCase {
  PipeType type;
  std::string input;
  std::string expected;  // the CSV field, or the whole failure message
  bool fails = false;
};

// Pipe-file texts to what COPY INTO reads with TIMESTAMP_FORMAT 'YYYY-MM-DD HH24:MI:SS.FF9 TZH:TZM',
// DATE_FORMAT 'YYYY-MM-DD', TIME_FORMAT 'HH24:MI:SS.FF9' and BINARY_FORMAT HEX.
TEST(SnowflakeFormatters, FinalCsv) {
  // The two timestamp types treat an offset differently. As a datetime, 10:00:00.5+02:00 keeps its
  // digits and gets +00:00 after them; as a datetimetz, 00:30 at +05:30 moves back to 19:00 on the
  // day before. A date keeps its written day too: 23:30 at -05:00 stays on 2024-03-01, though it
  // is already 2024-03-02 in UTC. For a time, 24:00:00 reads as a clock and then fails the range
  // check, while 10:05 reads neither as a clock nor as a timestamp, so the two get different
  // messages.
  const TextCase cases[] = {
      {PipeType::kNvarchar, "", ""},
      {PipeType::kText, "a,\"b\"\n", "a,\"b\"\n"},
      {PipeType::kJson, "{\"a\": 1}", "{\"a\": 1}"},
      {PipeType::kXml, "<a/>", "<a/>"},
      {PipeType::kVarbit, "0101", "0101"},
      {PipeType::kInt64, "-9223372036854775808", "-9223372036854775808"},
      {PipeType::kDecimal, "12.3400", "12.3400"},
      {PipeType::kDecimal, "0.5", "0.5"},
      {PipeType::kMoney, "-0.0001", "-0.0001"},
      // A NUMBER has no specials.
      {PipeType::kDecimal, "NaN",
       "error writing decimal value to snowflake csv :: NaN cannot be stored in a snowflake number",
       true},
      {PipeType::kMoney, "-Infinity",
       "error writing money value to snowflake csv :: -Infinity cannot be stored in a snowflake number", true},
      // A REAL reads NaN, inf and -inf.
      {PipeType::kFloat64, "NaN", "NaN"},
      {PipeType::kFloat64, "Infinity", "inf"},
      {PipeType::kFloat32, "-Infinity", "-inf"},
      {PipeType::kFloat64, "0.30000000000000004", "0.30000000000000004"},
      {PipeType::kFloat64, "1e-09", "1e-09"},
      {PipeType::kFloat32, "-0", "-0"},
      // Timestamps: nine fractional digits always, and the zone the mask asks for.
      {PipeType::kDatetime, "2024-03-10T02:30:00Z", "2024-03-10 02:30:00.000000000 +00:00"},
      {PipeType::kDatetime, "2024-03-01T10:00:00.123456789Z", "2024-03-01 10:00:00.123456789 +00:00"},
      {PipeType::kDatetime, "2024-03-01T10:00:00.5Z", "2024-03-01 10:00:00.500000000 +00:00"},
      {PipeType::kDatetime, "2024-03-01T10:00:00.5+02:00", "2024-03-01 10:00:00.500000000 +00:00"},  // wall clock
      {PipeType::kDatetime, "0001-01-01T00:00:00Z", "0001-01-01 00:00:00.000000000 +00:00"},
      {PipeType::kDatetime, "9999-12-31T23:59:59.999999999Z", "9999-12-31 23:59:59.999999999 +00:00"},
      {PipeType::kDatetime, "infinity",
       "error writing datetime value to snowflake csv :: infinity is not a point in time, which no snowflake date can "
       "hold",
       true},
      {PipeType::kDatetime, "0000-00-00 00:00:00",
       "error writing datetime value to snowflake csv :: 0000-00-00 00:00:00 is a zero date, which no snowflake date "
       "can hold",
       true},
      {PipeType::kDatetime, "0000-12-31T23:00:00Z",
       "error writing datetime value to snowflake csv :: 0000-12-31T23:00:00Z is before the year 1, which no "
       "snowflake date can hold",
       true},
      {PipeType::kDatetime, "2024-03-01 10:00:00",
       "error writing datetime value to snowflake csv :: parsing time \"2024-03-01 10:00:00\" as RFC 3339: not a valid "
       "time",
       true},
      // A datetimetz as its reading in UTC.
      {PipeType::kDatetimetz, "2024-03-01T08:00:00Z", "2024-03-01 08:00:00.000000000 +00:00"},
      {PipeType::kDatetimetz, "2024-03-01T00:30:00.1234567+05:30", "2024-02-29 19:00:00.123456700 +00:00"},
      {PipeType::kDatetimetz, "2024-12-31T23:30:00-01:00", "2025-01-01 00:30:00.000000000 +00:00"},
      {PipeType::kDatetimetz, "0001-01-01T00:30:00+01:00",
       "error writing datetime value to snowflake csv :: 0001-01-01T00:30:00+01:00 is before the year 1 in UTC, which "
       "no snowflake date can hold",
       true},
      {PipeType::kDatetimetz, "-infinity",
       "error writing datetime value to snowflake csv :: -infinity is not a point in time, which no snowflake date "
       "can hold",
       true},
      {PipeType::kDate, "2024-03-01T00:00:00Z", "2024-03-01"},
      {PipeType::kDate, "2024-03-01T23:30:00-05:00", "2024-03-01"},
      {PipeType::kDate, "0001-01-01T00:00:00Z", "0001-01-01"},
      {PipeType::kDate, "0000-00-00",
       "error writing date value to snowflake csv :: 0000-00-00 is a zero date, which no snowflake date can hold",
       true},
      {PipeType::kDate, "-0043-03-15T00:00:00Z",
       "error writing date value to snowflake csv :: -0043-03-15T00:00:00Z is before the year 1, which no snowflake "
       "date can hold",
       true},
      {PipeType::kDate, "infinity",
       "error writing date value to snowflake csv :: infinity is not a point in time, which no snowflake date can hold",
       true},
      // A time of day, nine fractional digits.
      {PipeType::kTime, "10:00:00", "10:00:00.000000000"},
      {PipeType::kTime, "9:05:00", "09:05:00.000000000"},
      {PipeType::kTime, "10:00:00.123456789", "10:00:00.123456789"},
      {PipeType::kTime, "23:59:59.999999999", "23:59:59.999999999"},
      {PipeType::kTime, "00:00:00", "00:00:00.000000000"},
      {PipeType::kTime, "-00:00:00", "00:00:00.000000000"},
      {PipeType::kTime, "2024-03-01T10:05:00.5+02:00", "10:05:00.500000000"},  // a timestamp's clock
      {PipeType::kTime, "24:00:00",
       "error writing time value to snowflake csv :: 24:00:00 is a duration, not a time of day, which a snowflake time "
       "cannot hold",
       true},
      {PipeType::kTime, "-01:00:00",
       "error writing time value to snowflake csv :: -01:00:00 is a duration, not a time of day, which a snowflake "
       "time cannot hold",
       true},
      {PipeType::kTime, "838:59:59",
       "error writing time value to snowflake csv :: 838:59:59 is a duration, not a time of day, which a snowflake "
       "time cannot hold",
       true},
      {PipeType::kTime, "10:05", "error writing time value to snowflake csv :: \"10:05\" is not a time", true},
      // Binary columns read hexadecimal digits; a uuid is its 32.
      {PipeType::kVarbinary, "00ff", "00ff"},
      {PipeType::kBlob, "", ""},
      {PipeType::kUuid, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "a0eebc999c0b4ef8bb6d6bb9bd380a11"},
      {PipeType::kUuid, "6F9619FF-8B86-D011-B42D-00C04FC964FF", "6f9619ff8b86d011b42d00c04fc964ff"},  // lower case, as every hex text
      {PipeType::kUuid, "a0eebc999c0b4ef8bb6d6bb9bd380a11", "a0eebc999c0b4ef8bb6d6bb9bd380a11"},
      {PipeType::kUuid, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a1",
       "error writing uuid value to snowflake csv :: \"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a1\" is not a uuid", true},
      {PipeType::kUuid, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a111",
       "error writing uuid value to snowflake csv :: \"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a111\" is not a uuid", true},
      {PipeType::kUuid, "g0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
       "error writing uuid value to snowflake csv :: \"g0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11\" is not a uuid", true},
      {PipeType::kUuid, "", "error writing uuid value to snowflake csv :: \"\" is not a uuid", true},
      {PipeType::kBool, "true", "true"},
      {PipeType::kBool, "false", "false"},
  };
  const FinalCsvFormatters formatters = MakeSnowflake().GetFinalCsvFormatters();
  for (const TextCase& c : cases) {
    // The input is quoted so that an empty one, as in the last uuid row, still shows in the trace.
    SCOPED_TRACE(fmt::format("{} {}", PipeTypeName(c.type), Quote(c.input)));
    std::string out = "kept";  // a formatter appends to what the row holds so far
    auto formatted = formatters[c.type](c.input, out);
    if (c.fails) {
      ASSERT_FALSE(formatted);
      EXPECT_EQ(formatted.error().message(), c.expected);
      // A refused value must leave the row's text as it was, with no partial field behind. The
      // uuid rows test this hardest: one is a digit short, one a digit long, and both start with
      // many valid digits that must not stay in the output.
      EXPECT_EQ(out, "kept");
    } else {
      ASSERT_TRUE(formatted) << formatted.error().message();
      // The prefix also catches a formatter that assigns to the string instead of appending, which
      // would wipe out the fields before it.
      EXPECT_EQ(out, "kept" + c.expected);
    }
  }
}

// A value read from Snowflake, written to a pipe file and read back for Snowflake, keeps its value.
TEST(SnowflakeFormatters, ASnowflakeValueComesBackAsTheTextCopyReads) {
  // Holds only the two ends of the trip. The pipe-file text in between is not listed, so a row
  // passes whenever the two tables agree on a spelling.
  struct Case {
    PipeType type;
    Value value;
    std::string expected;
  };
  // Two rows change spelling on the way: -inf becomes -Infinity in the pipe file and -inf again in
  // the field, and -.5 gains its zero in the first step and passes the second unchanged. The
  // datetime row carries 5 nanoseconds, which must come out as .000000005, so a loss of precision
  // in either step would show.
  const Case cases[] = {
      {PipeType::kFloat64, Value::Text("-inf"), "-inf"},
      {PipeType::kFloat64, Value::Float(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {PipeType::kDatetimetz, Value::Text("2024-05-01 01:30:00.123456789 +0200"),
       "2024-04-30 23:30:00.123456789 +00:00"},
      {PipeType::kDatetime, Value::Time(TimeAt(2024, 3, 10, 2, 30, 0, 5, 0)), "2024-03-10 02:30:00.000000005 +00:00"},
      {PipeType::kDate, Value::Time(TimeAt(1, 1, 1, 0, 0, 0, 0, 0)), "0001-01-01"},
      {PipeType::kTime, Value::Text("23:59:59.999999999"), "23:59:59.999999999"},
      {PipeType::kDecimal, Value::Text("-.5"), "-0.5"},
  };
  const Snowflake snowflake = MakeSnowflake();
  const PipeFileFormatters pipe = snowflake.GetPipeFileFormatters();
  const FinalCsvFormatters final_csv = snowflake.GetFinalCsvFormatters();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string text;
    // Stops the test if the first step fails; the second would otherwise convert an empty or
    // unfinished text and report a misleading error.
    ASSERT_TRUE(pipe[c.type](c.value, text));
    std::string field;
    // Only the text and the pipe type cross over to this step; the original value is not passed
    // on, just as when a loader reads a pipe file.
    auto written = final_csv[c.type](text, field);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(field, c.expected);
  }
}

}  // namespace
}  // namespace ravlen
