/*
 * Checks how SQL Server values are written on both legs of a transfer: from a database value to
 * pipe-file text, then from pipe-file text to the field that bcp -c reads. Two table-driven tests
 * call the formatters directly and compare either the output or the whole error message, so
 * rewording an error in the dialect means changing its row here. The fixture tests after them run
 * pipe files through the conversion stage, where the null marker, the quoting, the delimiter and
 * the row terminator take part as well.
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
#include "mssql/mssql.h"
#include "support/dialects.h"
#include "support/fakes.h"
#include "support/odbc_dialect_tests.h"

namespace ravlen {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using testing::TimeAt;

// No connection is needed: both formatter tables are fixed lists, and the final file format takes
// its delimiter and newline from the transfer.
Mssql MakeMssql() { return testing::UnconnectedDialect<Mssql>(); }

// One call of a pipe-file formatter. The value may be of a kind that does not suit the type, which
// is how the rows reach the wrong-kind errors, such as an int for kDate.
struct PipeCase {
  PipeType type;
  Value value;
  std::string expected;  // the pipe-file text, or the whole failure message
  // A row that expects an error must set this; left out, the row counts as a success and
  // ASSERT_TRUE ends the test there, with the rows after it not run.
  bool fails = false;
};

// The identifier's bytes trace as FF 19 96 6F to 6F9619FF, 86 8B to 8B86 and 11 D0 to D011, then
// B42D and the last six bytes as they stand. The s suffix on the literal is needed because the
// eleventh byte is zero: a plain literal would end there and leave 10 bytes, which the formatter
// refuses.
TEST(MssqlFormatters, PipeFile) {
  // A uniqueidentifier's bytes as the server keeps them: three little-endian groups, then eight bytes in order.
  const std::string guid_bytes = "\xFF\x19\x96\x6F\x86\x8B\x11\xD0\xB4\x2D\x00\xC0\x4F\xC9\x64\x0A"s;
  // The pipe file is not held to SQL Server's years: midnight of 0001-01-01 at +14:00 goes out as
  // ten o'clock on 0000-12-31, and the last moment of 9999 at -14:00 lands in the year 10000, both
  // without an error. It is AppendBcpTime, on the way to an mssql target, that refuses such years.
  // The kFloat32 row passes a float widened to double; written at double precision it would read
  // 3.1415927410125732 instead of 3.1415927.
  const PipeCase cases[] = {
      {PipeType::kNvarchar, Value::Text("Grüße, \"du\"\n"), "Grüße, \"du\"\n"},
      {PipeType::kXml, Value::Text("<a b=\"1\"/>"), "<a b=\"1\"/>"},
      {PipeType::kInt64, Value::Int(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {PipeType::kInt16, Value::Int(255), "255"},
      {PipeType::kFloat64, Value::Float(0.1 + 0.2), "0.30000000000000004"},
      {PipeType::kFloat64, Value::Float(-2.2250738585072014e-308), "-2.2250738585072014e-308"},
      {PipeType::kFloat32, Value::Float(static_cast<float>(3.14159265)), "3.1415927"},
      // decimal and money come as the exact text the server prints, trailing zeros included.
      {PipeType::kDecimal, Value::Text("12.3400"), "12.3400"},
      {PipeType::kMoney, Value::Text("-0.0001"), "-0.0001"},
      // The drivers leave out the zero before the point.
      {PipeType::kDecimal, Value::Text(".5000"), "0.5000"},
      {PipeType::kMoney, Value::Text("-.0001"), "-0.0001"},
      {PipeType::kDecimal, Value::Text("-12"), "-12"},
      // datetime2(7) keeps seven fractional digits; every date and datetime is read at offset zero.
      {PipeType::kDatetime, Value::Time(TimeAt(2024, 3, 1, 10, 0, 0, 123'456'700, 0)), "2024-03-01T10:00:00.1234567Z"},
      {PipeType::kDatetime, Value::Time(TimeAt(1, 1, 1, 0, 0, 0, 0, 0)), "0001-01-01T00:00:00Z"},
      {PipeType::kDatetime, Value::Time(TimeAt(9999, 12, 31, 23, 59, 59, 999'999'900, 0)),
       "9999-12-31T23:59:59.9999999Z"},
      {PipeType::kDate, Value::Time(TimeAt(2024, 2, 29, 0, 0, 0, 0, 0)), "2024-02-29T00:00:00Z"},
      {PipeType::kDatetime, Value::Text("2024-03-01 10:00:00"),
       "value passed to the datetime formatter of mssqlRavlenFileFormatters is not a point in time: string", true},
      {PipeType::kDate, Value::Int(20240301),
       "value passed to the date formatter of mssqlRavlenFileFormatters is not a point in time: int64", true},
      // A datetimeoffset comes as its text and goes on as its instant in UTC.
      {PipeType::kDatetimetz, Value::Text("2024-03-01 10:00:00 +02:00"), "2024-03-01T08:00:00Z"},
      {PipeType::kDatetimetz, Value::Text("2024-03-01 00:30:00.1234567 +05:30"), "2024-02-29T19:00:00.1234567Z"},
      {PipeType::kDatetimetz, Value::Text("2024-12-31 23:30:00.5 -01:00"), "2025-01-01T00:30:00.5Z"},
      {PipeType::kDatetimetz, Value::Text("2024-03-01T10:00:00.1-08:00"), "2024-03-01T18:00:00.1Z"},
      {PipeType::kDatetimetz, Value::Text("2024-03-01 10:00:00.1000000 +00:00"), "2024-03-01T10:00:00.1Z"},
      {PipeType::kDatetimetz, Value::Text("0001-01-01 00:00:00 +14:00"), "0000-12-31T10:00:00Z"},
      {PipeType::kDatetimetz, Value::Text("9999-12-31 09:59:59.9999999 -14:00"), "9999-12-31T23:59:59.9999999Z"},
      // In the year 10000 in UTC: the pipe file takes a fifth year digit.
      {PipeType::kDatetimetz, Value::Text("9999-12-31 23:59:59.9999999 -14:00"), "10000-01-01T13:59:59.9999999Z"},
      {PipeType::kDatetimetz, Value::Text("2024-03-01 10:00:00"),
       "error parsing datetimetz value in mssqlRavlenFileFormatters :: \"2024-03-01 10:00:00\" is not a timestamp with a UTC offset",
       true},
      {PipeType::kDatetimetz, Value::Time(TimeAt(2024, 3, 1, 10, 0, 0, 0, 7200)), "2024-03-01T08:00:00Z"},
      {PipeType::kDatetimetz, Value::Float(1),
       "value passed to the datetimetz formatter of mssqlRavlenFileFormatters is not a point in time: float64", true},
      {PipeType::kTime, Value::Text("10:00:00.1234567"), "10:00:00.1234567"},
      {PipeType::kTime, Value::Text("23:59:59.9990000"), "23:59:59.999"},
      {PipeType::kTime, Value::Text("00:00:00"), "00:00:00"},
      {PipeType::kTime, Value::Time(TimeAt(1900, 1, 1, 10, 5, 0, 500'000'000, 0)), "10:05:00.5"},
      {PipeType::kTime, Value::Text("10:00"),
       "error parsing time value in mssqlRavlenFileFormatters :: \"10:00\" is not a time", true},
      {PipeType::kTime, Value::Int(3), "error parsing time value in mssqlRavlenFileFormatters :: \"int64\" is not a time",
       true},
      {PipeType::kVarbinary, Value::Bytes("\x00\xff\x10"sv), "00ff10"},
      {PipeType::kBlob, Value::Bytes(""), ""},
      {PipeType::kUuid, Value::Text("6F9619FF-8B86-D011-B42D-00C04FC964FF"), "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
      {PipeType::kUuid, Value::Bytes(guid_bytes), "6F9619FF-8B86-D011-B42D-00C04FC9640A"},
      {PipeType::kUuid, Value::Bytes(std::string_view(guid_bytes).substr(1)),
       "error formatting uniqueidentifier value in mssqlRavlenFileFormatters :: a uniqueidentifier has 16 bytes, not 15",
       true},
      {PipeType::kBool, Value::Bool(true), "true"},
      {PipeType::kBool, Value::Bool(false), "false"},
      {PipeType::kJson, Value::Text("{\"a\": [1, 2]}"), "{\"a\": [1, 2]}"},
  };
  // The dialect is a temporary that is gone after this statement; the table is returned by value
  // and so outlives it.
  const PipeFileFormatters formatters = MakeMssql().GetPipeFileFormatters();
  for (const PipeCase& c : cases) {
    SCOPED_TRACE(c.expected);
    // Must be new for each row, since the formatters append to the string and do not clear it.
    std::string out;
    auto formatted = formatters[c.type](c.value, out);
    if (c.fails) {
      // Has to stop the test here, because calling error() on a result that succeeded is
      // undefined.
      ASSERT_FALSE(formatted);
      EXPECT_EQ(formatted.error().message(), c.expected);
    } else {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a success.
      ASSERT_TRUE(formatted) << formatted.error().message();
      EXPECT_EQ(out, c.expected);
    }
  }
}

// One call of a final-CSV formatter. The input is a field's text after the pipe file's quoting is
// undone, and it is not a null: BcpText turns an empty input into a NUL byte, so a null, written
// as an empty field, cannot have gone through it.
struct TextCase {
  PipeType type;
  std::string input;
  std::string expected;  // the bcp field, or the whole failure message
  bool fails = false;
};

// The kDatetime and kDate rows keep the wall clock, so 23:30 on 2024-03-01 at -05:00 stays
// 2024-03-01 although UTC is already on the next day. The kDatetimetz rows move to UTC first, and
// the year is checked after that move: 00:30 on 0001-01-01 at +01:00 is 23:30 on the last day of
// the year 0 in UTC, and is refused even though its own digits say year 1.
TEST(MssqlFormatters, FinalCsv) {
  const std::string bom = "\xEF\xBB\xBF";
  // Digits past the seventh are cut because rounding could carry: 23:59:59.99999999 as a time
  // would become 24:00:00, which is no time of day, and as a datetime2 it would move to the next
  // date.
  const TextCase cases[] = {
      // bcp reads an empty field as a null and a lone NUL byte as an empty string.
      {PipeType::kNvarchar, "", "\0"s},
      {PipeType::kText, "", "\0"s},
      {PipeType::kJson, "", "\0"s},
      {PipeType::kXml, "", "\0"s},
      {PipeType::kVarbit, "", "\0"s},
      {PipeType::kVarchar, "a\tb", "a\tb"},
      {PipeType::kNvarchar, bom + "x", bom + "x"},  // a byte-order mark at a value's start is data
      {PipeType::kInt64, "-9223372036854775808", "-9223372036854775808"},
      {PipeType::kDecimal, "12.3400", "12.3400"},
      {PipeType::kMoney, "-0.0001", "-0.0001"},
      {PipeType::kFloat64, "1e-09", "1e-09"},
      {PipeType::kFloat64, "-1.7976931348623157e+308", "-1.7976931348623157e+308"},
      {PipeType::kFloat32, "3.1415927", "3.1415927"},
      {PipeType::kFloat64, "NaN", "error writing float value to bcp csv :: NaN cannot be stored in a mssql float", true},
      {PipeType::kFloat64, "-Infinity",
       "error writing float value to bcp csv :: -Infinity cannot be stored in a mssql float", true},
      {PipeType::kFloat32, "Infinity",
       "error writing float value to bcp csv :: Infinity cannot be stored in a mssql float", true},
      {PipeType::kFloat64, "+inf", "error writing float value to bcp csv :: +inf cannot be stored in a mssql float", true},
      {PipeType::kFloat32, "nan", "error writing float value to bcp csv :: nan cannot be stored in a mssql float", true},
      {PipeType::kDecimal, "NaN", "error writing decimal value to bcp csv :: NaN cannot be stored in a mssql decimal",
       true},
      // datetime2: the wall-clock digits, seven fractional digits cut, the offset dropped.
      {PipeType::kDatetime, "2024-03-01T10:00:00Z", "2024-03-01 10:00:00"},
      {PipeType::kDatetime, "2024-03-01T10:00:00.123456789Z", "2024-03-01 10:00:00.1234567"},
      {PipeType::kDatetime, "2024-03-01T23:59:59.99999999Z", "2024-03-01 23:59:59.9999999"},
      {PipeType::kDatetime, "2024-03-01T10:00:00.000000001Z", "2024-03-01 10:00:00"},
      {PipeType::kDatetime, "2024-03-01T10:00:00.5+02:00", "2024-03-01 10:00:00.5"},
      {PipeType::kDatetime, "0001-01-01T00:00:00Z", "0001-01-01 00:00:00"},
      {PipeType::kDatetime, "9999-12-31T23:59:59.9999999Z", "9999-12-31 23:59:59.9999999"},
      {PipeType::kDatetime, "infinity",
       "error writing date value to bcp csv :: infinity is not a point in time, which no mssql datetime2 can hold", true},
      {PipeType::kDatetime, "0000-00-00 00:00:00",
       "error writing date value to bcp csv :: 0000-00-00 00:00:00 is a zero date, which no mssql datetime2 can hold",
       true},
      {PipeType::kDatetime, "0000-12-31T23:00:00Z",
       "error writing date value to bcp csv :: 0000-12-31T23:00:00Z is before the year 1, which no mssql datetime2 can "
       "hold",
       true},
      {PipeType::kDatetime, "2024-03-01 10:00:00",
       "error writing date value to bcp csv :: parsing time \"2024-03-01 10:00:00\" as RFC 3339: not a valid time", true},
      // A datetimetz goes to a datetime2 as its reading in UTC.
      {PipeType::kDatetimetz, "2024-03-01T08:00:00Z", "2024-03-01 08:00:00"},
      {PipeType::kDatetimetz, "2024-03-01T00:30:00.1234567+05:30", "2024-02-29 19:00:00.1234567"},
      {PipeType::kDatetimetz, "2024-12-31T23:30:00-01:00", "2025-01-01 00:30:00"},
      {PipeType::kDatetimetz, "0001-01-01T00:30:00+01:00",
       "error parsing datetimetz value in mssql datetimetz mssql formatter :: 0001-01-01T00:30:00+01:00 is before the "
       "year 1 in UTC, which no mssql datetime2 can hold",
       true},
      {PipeType::kDatetimetz, "9999-12-31T23:00:00-05:00",
       "error parsing datetimetz value in mssql datetimetz mssql formatter :: 9999-12-31T23:00:00-05:00 is after the "
       "year 9999 in UTC, which no mssql datetime2 can hold",
       true},
      {PipeType::kDatetimetz, "-infinity",
       "error parsing datetimetz value in mssql datetimetz mssql formatter :: -infinity is not a point in time, which "
       "no mssql datetime2 can hold",
       true},
      {PipeType::kDate, "2024-03-01T23:30:00-05:00", "2024-03-01"},
      {PipeType::kDate, "0001-01-01T00:00:00Z", "0001-01-01"},
      {PipeType::kDate, "2024-03-01",
       "error writing date value to bcp csv :: parsing time \"2024-03-01\" as RFC 3339: not a valid time", true},
      {PipeType::kDate, "0000-00-00",
       "error writing date value to bcp csv :: 0000-00-00 is a zero date, which no mssql date can hold", true},
      {PipeType::kDate, "-0043-03-15T00:00:00Z",
       "error writing date value to bcp csv :: -0043-03-15T00:00:00Z is before the year 1, which no mssql date can hold",
       true},
      // time: a time of day with seven fractional digits, cut.
      {PipeType::kTime, "10:00:00", "10:00:00"},
      {PipeType::kTime, "9:05:00", "09:05:00"},
      {PipeType::kTime, "10:00:00.123456789", "10:00:00.1234567"},
      {PipeType::kTime, "23:59:59.99999999", "23:59:59.9999999"},
      {PipeType::kTime, "-00:00:00", "00:00:00"},
      {PipeType::kTime, "2024-03-01T10:05:00.5+02:00", "10:05:00.5"},  // a timestamp's clock
      {PipeType::kTime, "24:00:00",
       "error writing time value to bcp csv :: 24:00:00 is a duration, not a time of day, which a mssql time cannot "
       "hold",
       true},
      {PipeType::kTime, "-01:00:00",
       "error writing time value to bcp csv :: -01:00:00 is a duration, not a time of day, which a mssql time cannot "
       "hold",
       true},
      {PipeType::kTime, "838:59:59",
       "error writing time value to bcp csv :: 838:59:59 is a duration, not a time of day, which a mssql time cannot "
       "hold",
       true},
      {PipeType::kTime, "10:05", "error writing time value to bcp csv :: \"10:05\" is not a time", true},
      // bcp reads binary columns as hexadecimal digits without "0x".
      {PipeType::kVarbinary, "00ff", "00ff"},
      {PipeType::kUuid, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {PipeType::kVarbit, "0101", "0101"},
      {PipeType::kBool, "true", "1"},
      {PipeType::kBool, "false", "0"},
      {PipeType::kBool, "1", "1"},
      {PipeType::kBool, "0", "0"},
      {PipeType::kBool, "TRUE", "error writing bool value to bcp csv :: \"TRUE\"", true},
      {PipeType::kBool, "t", "error writing bool value to bcp csv :: \"t\"", true},
  };
  const FinalCsvFormatters formatters = MakeMssql().GetFinalCsvFormatters();
  for (const TextCase& c : cases) {
    // Quoted so that the rows with an empty input still show something in the trace.
    SCOPED_TRACE(Quote(c.input));
    std::string out;
    auto formatted = formatters[c.type](c.input, out);
    if (c.fails) {
      ASSERT_FALSE(formatted);
      EXPECT_EQ(formatted.error().message(), c.expected);
      // Holds because the formatters check before they append; AppendBcpTime, for one, tests the
      // year before it writes the date. One that wrote first and failed later would leave part of
      // a field behind and break this.
      EXPECT_EQ(out, "");
    } else {
      ASSERT_TRUE(formatted) << formatted.error().message();
      // Both sides are std::string, so the lengths count too: a lone NUL byte does not pass for an
      // empty string, which is the difference between an empty text and a null to bcp.
      EXPECT_EQ(out, c.expected);
    }
  }
}

using testing::Conversion;

// Runs the pipe files at these paths through the conversion with the SQL Server formatters and
// final-file format. The result carries both the final files and the failure text, which is empty
// on success, so a caller checks the failure first.
Conversion ConvertForMssql(std::span<const ColumnInfo> columns, const TransferJob& job,
                      const std::vector<std::string>& paths) {
  return testing::ConvertPipeFilesFor(MakeMssql(), columns, job, paths);
}

// Takes job_ and PipeFile from the base fixture, along with the null marker "{nll}" that the rows
// below use; only the two separators are set here.
class MssqlConversionTest : public testing::ConversionTest {
 protected:
  // The base runs first, so that nothing it puts into job_ can replace the two texts set after it.
  void SetUp() override {
    ConversionTest::SetUp();
    // At 5 and 6 characters both texts fit bcp's limit of 10. Final fields are written without
    // quotes, so these texts alone mark where a field or a row ends.
    job_.delimiter = "{dlm}";
    job_.newline = "{nwln}";
  }
};

// Covers a row of ordinary values, a row with nulls in all columns but the bool, and a row of edge
// values. The expected file holds a NUL byte in its first row, so its literal needs the s suffix
// to be compared to the end.
TEST_F(MssqlConversionTest, APipeFileBecomesTheFileBcpReads) {
  // The order must match the order of the ten fields in each pipe-file row below, as the rows
  // carry no column names.
  const std::vector<ColumnInfo> columns = {
      {.name = "s", .pipe_type = PipeType::kNvarchar},  {.name = "e", .pipe_type = PipeType::kVarchar},
      {.name = "n", .pipe_type = PipeType::kInt32},     {.name = "f", .pipe_type = PipeType::kFloat64},
      {.name = "d", .pipe_type = PipeType::kDatetime},  {.name = "z", .pipe_type = PipeType::kDatetimetz},
      {.name = "b", .pipe_type = PipeType::kBool},      {.name = "v", .pipe_type = PipeType::kVarbinary},
      {.name = "t", .pipe_type = PipeType::kTime},      {.name = "dt", .pipe_type = PipeType::kDate},
  };
  // Quotes decide the meaning here: "a,b" is one field, "" is an empty string, a bare {nll} is a
  // null and a quoted one is plain text. In the first row, noon at +02:00 comes out as 10:00:00,
  // and the ninth-digit fraction .123456789 as .1234567.
  const std::string pipe_file = PipeFile(
      5,
      "\"a,b\",\"\",7,1.5,2024-03-01T10:00:00.123456789Z,2024-03-01T12:00:00+02:00,true,00ff,10:00:00.5,"
      "2024-03-01T00:00:00Z\n"
      "{nll},{nll},{nll},{nll},{nll},{nll},false,{nll},{nll},{nll}\n"
      "\"{nll}\",x,-1,1e-09,0001-01-01T00:00:00Z,2024-03-01T00:30:00.1234567+05:30,true,0a,23:59:59,"
      "9999-12-31T00:00:00Z\n");
  const Conversion conversion = ConvertForMssql(columns, job_, {pipe_file});
  ASSERT_EQ(conversion.failure, "");
  // Stops the test before element 0 is taken from a list that may be empty.
  ASSERT_EQ(conversion.final_csvs.size(), 1u);
  const FinalCsvInfo& csv = conversion.final_csvs[0];
  // The 5 given to PipeFile comes back in base two, 101, padded with zeros, as the dialect's
  // kBinary naming asks.
  EXPECT_EQ(std::filesystem::path(csv.file_path).filename(), "00000000000000000000000000000101.csv");
  EXPECT_EQ(csv.row_count, 3);
  // An empty field is a null, a NUL byte an empty string; a text equal to the null marker is text.
  EXPECT_EQ(testing::ReadWholeFile(csv.file_path),
            "a,b{dlm}\0{dlm}7{dlm}1.5{dlm}2024-03-01 10:00:00.1234567{dlm}2024-03-01 10:00:00{dlm}1{dlm}00ff{dlm}"
            "10:00:00.5{dlm}2024-03-01{nwln}"
            "{dlm}{dlm}{dlm}{dlm}{dlm}{dlm}0{dlm}{dlm}{dlm}{nwln}"
            "{nll}{dlm}x{dlm}-1{dlm}1e-09{dlm}0001-01-01 00:00:00{dlm}2024-02-29 19:00:00.1234567{dlm}1{dlm}0a{dlm}"
            "23:59:59{dlm}9999-12-31{nwln}"s);
}

TEST_F(MssqlConversionTest, AValueBcpWouldReadOtherwiseFailsTheConversionNamingItsColumn) {
  const std::vector<ColumnInfo> columns = {{.name = "s", .pipe_type = PipeType::kNvarchar},
                                           {.name = "f", .pipe_type = PipeType::kFloat64},
                                           {.name = "v", .pipe_type = PipeType::kVarbinary}};
  // The row goes in as the second line of a pipe file. The failure leaves out the prefix that the
  // three cases share, which the loop adds.
  struct Case {
    std::string row;
    std::string failure;
  };
  // Only the NaN is refused by a formatter of this dialect. BcpText accepts any text, so the
  // delimiter inside a value is caught by the conversion around it. The last row ends in an empty
  // field, which is a value and not the null marker; an empty text would be saved by its NUL byte,
  // but a binary column has no such substitute and would turn into a null.
  const Case cases[] = {
      {"a,NaN,00", "column f :: error writing float value to bcp csv :: NaN cannot be stored in a mssql float"},
      {"a{dlm}b,1,00", "column s :: a value holds the delimiter text \"{dlm}\", which would split its row; choose other "
                       "-delimiter and -newline texts that no value contains"},
      // An empty varbinary has no text in bcp's character format that is not a null.
      {"a,1,", "column v :: a value that is not null would be written as the null text \"\", which the loader reads as "
               "a null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    // A row that converts well stands ahead of the bad one, so a failure later in the file is what
    // gets tested.
    const Conversion conversion = ConvertForMssql(columns, job_, {PipeFile(0, "x,1,00\n" + c.row + "\n")});
    EXPECT_EQ(conversion.failure, "error formatting final csv :: " + c.failure);
    // One bad value costs the whole file: the good first row must not be handed on by itself, or
    // the loader would take a file that lacks a row.
    EXPECT_TRUE(conversion.final_csvs.empty());
  }
}

}  // namespace
}  // namespace ravlen
