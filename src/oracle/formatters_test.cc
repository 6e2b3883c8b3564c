/*
 * Checks how Oracle values are written in both directions: driver values turned into pipe-file
 * text, and pipe-file text turned into the CSV that SQL*Loader reads. The first two tests run
 * tables of cases through the formatter sets the dialect returns, picking a formatter by pipe type
 * and comparing either its text or its whole failure message. The last two send complete pipe
 * files through the conversion, which adds what a single formatter cannot show: nulls, quoting,
 * row counts, the file name and the column named in a failure. Expected texts are literals, so
 * rewording an error message means changing it here as well.
 */
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/final_csvs.h"
#include "pipeline/pipe_files.h"
#include "oracle/oracle.h"
#include "support/dialects.h"
#include "support/fakes.h"
#include "support/odbc_dialect_tests.h"

namespace ravlen {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using testing::TimeAt;

// Returns a new dialect by value, so each test and each conversion works on an object of its own.
Oracle MakeOracle() { return testing::UnconnectedDialect<Oracle>(); }

// One value in the form a driver may hand it over, and the outcome for its pipe type. A type
// recurs with different kinds of Value because its formatter has to take several: kFloat64 gets
// doubles and text, kUuid gets raw bytes and text.
struct PipeCase {
  PipeType type;
  Value value;
  std::string expected;  // the pipe-file text, or the whole failure message
  // Decides how expected is read. It defaults to false, so the rows that must fail are the ones
  // that spell it out.
  bool fails = false;
};

// The precision follows the pipe type, not the input: the text 3.14159274E+000 as kFloat32 comes
// out as 3.1415927, the shortest digits that name that float. Offsets are subtracted to reach UTC,
// which can change the date: 00:30 at +05:30 on 1 March 2024 is 19:00 on 29 February, and the last
// second of 9999 at -14:00 is 13:59:59 on 1 January 10000.
TEST(OracleFormatters, PipeFile) {
  // The bytes stand in the order of the uuid's printed digits. The string is declared ahead of the
  // table so that it outlives the view the table takes of it; that view skips the first byte,
  // leaving 15 to reach the length error.
  const std::string uuid_bytes = "\xA0\xEE\xBC\x99\x9C\x0B\x4E\xF8\xBB\x6D\x6B\xB9\xBD\x38\x0A\x11"s;
  // Text rows come out without CSV quoting, even with a comma, quotes and a line feed in them. The
  // sv suffix on the kVarbinary bytes carries their length: they begin with a zero byte, where a
  // plain character pointer would end and give an empty value. The leading zero has to survive as
  // the digits 00.
  const PipeCase cases[] = {
      {PipeType::kNvarchar, Value::Text("Grüße, \"du\"\n"), "Grüße, \"du\"\n"},
      {PipeType::kNtext, Value::Text(""), ""},
      {PipeType::kXml, Value::Text("<a b=\"1\"/>"), "<a b=\"1\"/>"},
      // BINARY_DOUBLE and BINARY_FLOAT read back to the same value; Oracle's spellings of the
      // specials become the shared ones.
      {PipeType::kFloat64, Value::Float(0.1 + 0.2), "0.30000000000000004"},
      {PipeType::kFloat64, Value::Float(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {PipeType::kFloat64, Value::Float(-std::numeric_limits<double>::infinity()), "-Infinity"},
      {PipeType::kFloat64, Value::Text("Inf"), "Infinity"},
      {PipeType::kFloat64, Value::Text("-Inf"), "-Infinity"},
      {PipeType::kFloat64, Value::Text("Nan"), "NaN"},
      {PipeType::kFloat64, Value::Text("1.5E+000"), "1.5"},
      {PipeType::kFloat64, Value::Text("-2.2250738585072014E-308"), "-2.2250738585072014e-308"},
      {PipeType::kFloat32, Value::Float(static_cast<float>(3.14159265)), "3.1415927"},
      {PipeType::kFloat32, Value::Text("3.14159274E+000"), "3.1415927"},
      {PipeType::kFloat32, Value::Text("-Inf"), "-Infinity"},
      {PipeType::kFloat64, Value::Text("1,5"),
       "error parsing float value in oracleRavlenFileFormatters :: \"1,5\" is not a number", true},
      // A NUMBER comes as the exact text the driver prints, trailing zeros included, and without the
      // zero before the point.
      {PipeType::kDecimal, Value::Text("12.3400"), "12.3400"},
      {PipeType::kDecimal, Value::Text(".5"), "0.5"},
      {PipeType::kDecimal, Value::Text("-.0001"), "-0.0001"},
      {PipeType::kDecimal, Value::Text("-12"), "-12"},
      {PipeType::kDecimal, Value::Text("12345678901234567890123456789012345.123"),
       "12345678901234567890123456789012345.123"},
      {PipeType::kMoney, Value::Text("-.5"), "-0.5"},
      {PipeType::kDecimal, Value::Text("1,5"),
       "error parsing decimal value in oracleRavlenFileFormatters :: \"1,5\" is written with a decimal comma (the "
       "session's numeric characters), and a pipe file holds a point",
       true},
      // One the driver described as a double: the shortest digits that read back to it, no exponent.
      {PipeType::kDecimal, Value::Float(0.1), "0.1"},
      {PipeType::kDecimal, Value::Float(1e-9), "0.000000001"},
      {PipeType::kDecimal, Value::Float(-1e21), "-1000000000000000000000"},
      {PipeType::kDecimal, Value::Int(42), "42"},
      // DATE and TIMESTAMP(9) are read at offset zero, nanoseconds and all.
      {PipeType::kDatetime, Value::Time(TimeAt(2024, 3, 1, 10, 0, 0, 123'456'789, 0)), "2024-03-01T10:00:00.123456789Z"},
      {PipeType::kDatetime, Value::Time(TimeAt(1, 1, 1, 0, 0, 0, 0, 0)), "0001-01-01T00:00:00Z"},
      {PipeType::kDatetime, Value::Time(TimeAt(9999, 12, 31, 23, 59, 59, 999'999'999, 0)),
       "9999-12-31T23:59:59.999999999Z"},
      {PipeType::kDate, Value::Time(TimeAt(2024, 2, 29, 0, 0, 0, 0, 0)), "2024-02-29T00:00:00Z"},
      {PipeType::kDatetime, Value::Text("2024-03-01 10:00:00"),
       "value passed to the datetime formatter of oracleRavlenFileFormatters is not a point in time: string", true},
      // A timestamp with time zone goes on as its instant in UTC, from a timestamp or from its text.
      {PipeType::kDatetimetz, Value::Time(TimeAt(2024, 3, 1, 10, 0, 0, 0, 7200)), "2024-03-01T08:00:00Z"},
      {PipeType::kDatetimetz, Value::Time(TimeAt(2024, 3, 1, 10, 0, 0, 5, 0)), "2024-03-01T10:00:00.000000005Z"},
      {PipeType::kDatetimetz, Value::Text("2024-03-01 10:00:00.123456789 +02:00"), "2024-03-01T08:00:00.123456789Z"},
      {PipeType::kDatetimetz, Value::Text("2024-03-01 00:30:00 +05:30"), "2024-02-29T19:00:00Z"},
      {PipeType::kDatetimetz, Value::Text("2024-12-31 23:30:00.5 -01:00"), "2025-01-01T00:30:00.5Z"},
      {PipeType::kDatetimetz, Value::Text("2024-03-01 10:00:00.123 EUROPE/PARIS"),
       "error parsing datetimetz value in oracleRavlenFileFormatters :: \"2024-03-01 10:00:00.123 EUROPE/PARIS\" is "
       "not a timestamp with a UTC offset",
       true},
      // In the year 10000 in UTC: the pipe file takes a fifth year digit.
      {PipeType::kDatetimetz, Value::Text("9999-12-31 23:59:59.999999999 -14:00"), "10000-01-01T13:59:59.999999999Z"},
      {PipeType::kDatetimetz, Value::Float(1),
       "value passed to the datetimetz formatter of oracleRavlenFileFormatters is not a point in time: float64", true},
      {PipeType::kTime, Value::Text("10:00:00.123456789"), "10:00:00.123456789"},
      {PipeType::kTime, Value::Time(TimeAt(1900, 1, 1, 10, 5, 0, 500'000'000, 0)), "10:05:00.5"},
      {PipeType::kTime, Value::Text("10:00"),
       "error parsing time value in oracleRavlenFileFormatters :: \"10:00\" is not a time", true},
      {PipeType::kVarbinary, Value::Bytes("\x00\xff\x10"sv), "00ff10"},
      {PipeType::kBlob, Value::Bytes(""), ""},
      // A RAW(16) holds a uuid's bytes in order.
      {PipeType::kUuid, Value::Bytes(uuid_bytes), "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {PipeType::kUuid, Value::Text("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"), "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {PipeType::kUuid, Value::Bytes(std::string_view(uuid_bytes).substr(1)),
       "error formatting uuid value in oracleRavlenFileFormatters :: a uuid has 16 bytes, not 15", true},
      {PipeType::kBool, Value::Bool(true), "true"},
      {PipeType::kBool, Value::Text("0"), "false"},  // a number(1) as the driver prints it
      {PipeType::kBool, Value::Int(1), "true"},
      {PipeType::kJson, Value::Text("{\"a\": [1, 2]}"), "{\"a\": [1, 2]}"},
      {PipeType::kVarbit, Value::Text("0101"), "0101"},
  };
  // The dialect is a temporary that is gone after this statement, while the formatters are used
  // throughout the loop, so they must not hold references into the dialect that made them.
  const PipeFileFormatters formatters = MakeOracle().GetPipeFileFormatters();
  for (const PipeCase& c : cases) {
    // The cases have no names, so the expected text marks the row in a failure. Rows that expect
    // the same text, such as the two that expect NaN, share a trace.
    SCOPED_TRACE(c.expected);
    // Declared inside the loop so that text from an earlier case cannot reach this one's
    // comparison.
    std::string out;
    auto formatted = formatters[c.type](c.value, out);
    if (c.fails) {
      // ASSERT and not EXPECT, because the next line reads the error, which a successful result
      // does not have. It also leaves the test, so later cases do not run after a wrong outcome,
      // while a mere difference in text lets the loop go on.
      ASSERT_FALSE(formatted);
      EXPECT_EQ(formatted.error().message(), c.expected);
    } else {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a successful result.
      ASSERT_TRUE(formatted) << formatted.error().message();
      EXPECT_EQ(out, c.expected);
    }
  }
}

// One pipe-file field and its outcome. The input is text whatever the type, so the type alone
// decides how it is read: NaN becomes Nan for kFloat64 but is an error for kDecimal.
struct TextCase {
  PipeType type;
  std::string input;
  std::string expected;  // the CSV field's text, or the whole failure message
  bool fails = false;
};

// The three date types treat an offset differently. kDatetime keeps the written clock; kDatetimetz
// moves to UTC first, so 23:00 at -05:00 on 31 December 9999 falls in the year 10000 and is
// refused; kDate keeps the written day, so 23:30 at -05:00 on 1 March stays 1 March although it is
// already 2 March in UTC.
TEST(OracleFormatters, FinalCsv) {
  // These layouts have to agree with loading.cc. FieldType there names the masks: FF9 for the nine
  // fractional digits, TZH:TZM for +00:00, and YYYY-MM-DD for a date. A uuid must come out as 32
  // lower-case digits, because the pattern that restores its hyphens for a text column names
  // lower-case digits only.
  const TextCase cases[] = {
      // Texts go as they are; the CSV writer quotes what needs it.
      {PipeType::kNvarchar, "", ""},
      {PipeType::kText, "a,\"b\"\nc", "a,\"b\"\nc"},
      {PipeType::kInt64, "-9223372036854775808", "-9223372036854775808"},
      {PipeType::kDecimal, "12.3400", "12.3400"},
      {PipeType::kMoney, "-0.0001", "-0.0001"},
      // The specials as TO_BINARY_DOUBLE reads them.
      {PipeType::kFloat64, "NaN", "Nan"},
      {PipeType::kFloat64, "Infinity", "Inf"},
      {PipeType::kFloat64, "-Infinity", "-Inf"},
      {PipeType::kFloat64, "+inf", "Inf"},
      {PipeType::kFloat32, "nan", "Nan"},
      {PipeType::kFloat64, "1e-09", "1e-09"},
      {PipeType::kFloat64, "-1.7976931348623157e+308", "-1.7976931348623157e+308"},
      {PipeType::kDecimal, "NaN", "error writing decimal value to oracle csv :: NaN cannot be stored in an oracle number",
       true},
      {PipeType::kDecimal, "-Infinity",
       "error writing decimal value to oracle csv :: -Infinity cannot be stored in an oracle number", true},
      {PipeType::kMoney, "Infinity",
       "error writing money value to oracle csv :: Infinity cannot be stored in an oracle number", true},
      // A timestamp: its wall-clock digits, always nine fractional digits, cut; the offset dropped.
      {PipeType::kDatetime, "2024-03-01T10:00:00Z", "2024-03-01 10:00:00.000000000"},
      {PipeType::kDatetime, "2024-03-01T10:00:00.123456789Z", "2024-03-01 10:00:00.123456789"},
      {PipeType::kDatetime, "2024-03-01T10:00:00.100Z", "2024-03-01 10:00:00.100000000"},
      {PipeType::kDatetime, "2024-03-01T10:00:00.5+02:00", "2024-03-01 10:00:00.500000000"},
      {PipeType::kDatetime, "0001-01-01T00:00:00Z", "0001-01-01 00:00:00.000000000"},
      {PipeType::kDatetime, "9999-12-31T23:59:59.999999999Z", "9999-12-31 23:59:59.999999999"},
      {PipeType::kDatetime, "infinity",
       "error writing datetime value to oracle csv :: infinity is not a point in time, which no oracle date can hold",
       true},
      {PipeType::kDatetime, "0000-00-00 00:00:00",
       "error writing datetime value to oracle csv :: 0000-00-00 00:00:00 is a zero date, which no oracle date can "
       "hold",
       true},
      {PipeType::kDatetime, "0000-12-31T23:00:00Z",
       "error writing datetime value to oracle csv :: 0000-12-31T23:00:00Z is before the year 1, which no oracle date "
       "can hold",
       true},
      {PipeType::kDatetime, "2024-03-01 10:00:00",
       "error writing datetime value to oracle csv :: parsing time \"2024-03-01 10:00:00\" as RFC 3339: not a valid "
       "time",
       true},
      // A timestamp with time zone: its reading in UTC, said so.
      {PipeType::kDatetimetz, "2024-03-01T08:00:00Z", "2024-03-01 08:00:00.000000000 +00:00"},
      {PipeType::kDatetimetz, "2024-03-01T00:30:00.123456789+05:30", "2024-02-29 19:00:00.123456789 +00:00"},
      {PipeType::kDatetimetz, "2024-12-31T23:30:00-01:00", "2025-01-01 00:30:00.000000000 +00:00"},
      {PipeType::kDatetimetz, "9999-12-31T23:00:00-05:00",
       "error writing datetime value to oracle csv :: 9999-12-31T23:00:00-05:00 is after the year 9999 in UTC, which "
       "no oracle date can hold",
       true},
      {PipeType::kDatetimetz, "-infinity",
       "error writing datetime value to oracle csv :: -infinity is not a point in time, which no oracle date can hold",
       true},
      {PipeType::kDate, "2024-03-01T23:30:00-05:00", "2024-03-01"},
      {PipeType::kDate, "0001-01-01T00:00:00Z", "0001-01-01"},
      {PipeType::kDate, "0000-00-00",
       "error writing date value to oracle csv :: 0000-00-00 is a zero date, which no oracle date can hold", true},
      {PipeType::kDate, "-0043-03-15T00:00:00Z",
       "error writing date value to oracle csv :: -0043-03-15T00:00:00Z is before the year 1, which no oracle date can "
       "hold",
       true},
      // A time goes to a varchar2: a time of day or a duration, nine fractional digits, cut.
      {PipeType::kTime, "10:00:00.123456789", "10:00:00.123456789"},
      {PipeType::kTime, "9:05:00", "09:05:00"},
      {PipeType::kTime, "23:59:59.9999999999", "23:59:59.999999999"},
      {PipeType::kTime, "24:00:00", "24:00:00"},
      {PipeType::kTime, "838:59:59", "838:59:59"},
      {PipeType::kTime, "-01:00:00", "-01:00:00"},
      {PipeType::kTime, "2024-03-01T10:05:00.5+02:00", "10:05:00.5"},  // a timestamp's clock
      {PipeType::kTime, "10:05", "error writing time value to oracle csv :: \"10:05\" is not a time", true},
      // SQL*Loader reads hexadecimal digits into a RAW; a uuid's 32 without hyphens.
      {PipeType::kVarbinary, "00ff", "00ff"},
      {PipeType::kBlob, "", ""},
      {PipeType::kUuid, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "a0eebc999c0b4ef8bb6d6bb9bd380a11"},
      {PipeType::kUuid, "6F9619FF-8B86-D011-B42D-00C04FC964FF", "6f9619ff8b86d011b42d00c04fc964ff"},
      {PipeType::kUuid, "a0eebc999c0b4ef8bb6d6bb9bd380a11", "a0eebc999c0b4ef8bb6d6bb9bd380a11"},
      {PipeType::kUuid, "a0eebc99-9c0b",
       "error writing uuid value to oracle csv :: \"a0eebc99-9c0b\" is not a uuid", true},
      {PipeType::kUuid, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11x",
       "error writing uuid value to oracle csv :: \"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11x\" is not a uuid", true},
      {PipeType::kUuid, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a110",
       "error writing uuid value to oracle csv :: \"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a110\" is not a uuid", true},
      {PipeType::kBool, "true", "1"},
      {PipeType::kBool, "false", "0"},
      {PipeType::kBool, "1", "1"},
      {PipeType::kBool, "0", "0"},
      {PipeType::kBool, "TRUE", "error writing bool value to oracle csv :: \"TRUE\"", true},
      {PipeType::kBool, "", "error writing bool value to oracle csv :: \"\"", true},
      {PipeType::kJson, "{\"a\": 1}", "{\"a\": 1}"},
      {PipeType::kXml, "<a/>", "<a/>"},
      {PipeType::kVarbit, "0101", "0101"},
  };
  const FinalCsvFormatters formatters = MakeOracle().GetFinalCsvFormatters();
  for (const TextCase& c : cases) {
    // The input marks the row here, since different inputs share an output: true and 1 both give
    // 1. It goes through Quote because some inputs are empty.
    SCOPED_TRACE(Quote(c.input));
    std::string out;
    auto formatted = formatters[c.type](c.input, out);
    if (c.fails) {
      ASSERT_FALSE(formatted);
      EXPECT_EQ(formatted.error().message(), c.expected);
      // A refused value must also leave the output untouched, with no part of a field written. The
      // pipe-file test above does not ask for this.
      EXPECT_EQ(out, "");
    } else {
      ASSERT_TRUE(formatted) << formatted.error().message();
      EXPECT_EQ(out, c.expected);
    }
  }
}

using testing::Conversion;

// Runs the shared conversion with the Oracle dialect over the given pipe files. In the result, an
// empty failure means success, and final_csvs lists the files produced.
Conversion ConvertForOracle(std::span<const ColumnInfo> columns, const TransferJob& job,
                      const std::vector<std::string>& paths) {
  return testing::ConvertPipeFilesFor(MakeOracle(), columns, job, paths);
}

using OracleConversionTest = testing::ConversionTest;

// The first record holds ordinary values, the second a null in each column but the bool, and the
// third the edges: a quote and a line feed inside a text, a text equal to the null marker, NaN,
// the year 1 and an hour of 838.
TEST_F(OracleConversionTest, APipeFileBecomesTheQuotedCsvSqlLoaderReads) {
  // Fields belong to columns by position, so each record below needs eleven fields in this order.
  const std::vector<ColumnInfo> columns = {
      {.name = "s", .pipe_type = PipeType::kNvarchar},  {.name = "e", .pipe_type = PipeType::kVarchar},
      {.name = "n", .pipe_type = PipeType::kInt32},     {.name = "f", .pipe_type = PipeType::kFloat64},
      {.name = "d", .pipe_type = PipeType::kDatetime},  {.name = "z", .pipe_type = PipeType::kDatetimetz},
      {.name = "b", .pipe_type = PipeType::kBool},      {.name = "u", .pipe_type = PipeType::kUuid},
      {.name = "t", .pipe_type = PipeType::kTime},      {.name = "dt", .pipe_type = PipeType::kDate},
      {.name = "x", .pipe_type = PipeType::kDecimal},
  };
  // An unquoted {nll} is a null and a quoted one is text. The line feed before bye is inside
  // quotes, so these four lines are three records. In the z column, 12:00 at +02:00 becomes 10:00
  // +00:00, and the seven fractional digits .1234567 are padded to .123456700.
  const std::string pipe_file = PipeFile(
      5,
      "\"a,b\",\"\",7,1.5,2024-03-01T10:00:00.123456789Z,2024-03-01T12:00:00+02:00,true,"
      "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11,10:00:00.5,2024-03-01T00:00:00Z,12.50\n"
      "{nll},{nll},{nll},{nll},{nll},{nll},false,{nll},{nll},{nll},{nll}\n"
      "\"say \"\"hi\"\"\nbye\",\"{nll}\",-1,NaN,0001-01-01T00:00:00Z,2024-03-01T00:30:00.1234567+05:30,1,"
      "6F9619FF-8B86-D011-B42D-00C04FC964FF,838:59:59,9999-12-31T00:00:00Z,-0.5\n");
  const Conversion conversion = ConvertForOracle(columns, job_, {pipe_file});
  // Checked before the list of files, so that a refused value shows its own message instead of
  // only a missing file.
  ASSERT_EQ(conversion.failure, "");
  // The next statement takes element 0, which would be undefined on an empty list, so the test has
  // to stop here.
  ASSERT_EQ(conversion.final_csvs.size(), 1u);
  const FinalCsvInfo& csv = conversion.final_csvs[0];
  // The 5 given to PipeFile comes back as the name, padded with zeros. FilesBeside in loading.cc
  // builds the names of the control, parameter, log, bad and discard files from this stem.
  EXPECT_EQ(std::filesystem::path(csv.file_path).filename(), "00000000000000000000000000000005.csv");
  // Records are counted, not lines, of which the file has four. CheckLoaded in loading.cc compares
  // this number with the rows SQL*Loader reports and fails the load when they differ.
  EXPECT_EQ(csv.row_count, 3);
  // A null is an empty field and an empty text "" (which SQL*Loader loads as the null Oracle makes of
  // it); a text equal to the null marker stays quoted.
  EXPECT_EQ(testing::ReadWholeFile(csv.file_path),
            "\"a,b\",\"\",7,1.5,2024-03-01 10:00:00.123456789,2024-03-01 10:00:00.000000000 +00:00,1,"
            "a0eebc999c0b4ef8bb6d6bb9bd380a11,10:00:00.5,2024-03-01,12.50\n"
            ",,,,,,0,,,,\n"
            "\"say \"\"hi\"\"\nbye\",\"{nll}\",-1,Nan,0001-01-01 00:00:00.000000000,2024-02-29 19:00:00.123456700 +00:00,1,"
            "6f9619ff8b86d011b42d00c04fc964ff,838:59:59,9999-12-31,-0.5\n");
}

// One refused value ends the whole conversion. The message is built in layers: the conversion's
// prefix, then the column, then the formatter's own text.
TEST_F(OracleConversionTest, AValueOracleCannotHoldFailsTheConversionNamingItsColumn) {
  // Two columns, so that the refused value can stand in either one and the message must name the
  // right one: x for NaN, b for yes.
  const std::vector<ColumnInfo> columns = {{.name = "x", .pipe_type = PipeType::kDecimal},
                                           {.name = "b", .pipe_type = PipeType::kBool}};
  struct Case {
    std::string row;
    // The message without the prefix that both cases share, which the comparison adds.
    std::string failure;
  };
  const Case cases[] = {
      {"NaN,1", "column x :: error writing decimal value to oracle csv :: NaN cannot be stored in an oracle number"},
      {"1,yes", "column b :: error writing bool value to oracle csv :: \"yes\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    // A good record, 1,0, goes ahead of the bad one, so the failure comes from the second record.
    const Conversion conversion = ConvertForOracle(columns, job_, {PipeFile(0, "1,0\n" + c.row + "\n")});
    EXPECT_EQ(conversion.failure, "error formatting final csv :: " + c.failure);
    // Although the first record could be converted, no file may be reported, or a caller could
    // load part of the data.
    EXPECT_TRUE(conversion.final_csvs.empty());
  }
}

}  // namespace
}  // namespace ravlen
