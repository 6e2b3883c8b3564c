#include "postgresql/postgresql.h"

#include <limits>
#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "support/dialects.h"

namespace ravlen {
namespace {

const Postgresql kDialect("pg", nullptr);

using testing::TimeAt;

TEST(PostgresqlTypes, MapDriverAndCatalogNames) {
  const struct {
    std::string_view name;
    PipeType type;
  } driver[] = {{"BOOL", PipeType::kBool},         {"INT8", PipeType::kInt64},        {"NUMERIC", PipeType::kDecimal},
                {"TIMESTAMPTZ", PipeType::kDatetimetz}, {"BYTEA", PipeType::kBlob},   {"JSONB", PipeType::kJson},
                {"142", PipeType::kXml},          {"BPCHAR", PipeType::kNvarchar},   {"1266", PipeType::kNvarchar},
                {"VARBIT", PipeType::kVarbit}},
    catalog[] = {{"boolean", PipeType::kBool},
                 {"double precision", PipeType::kFloat64},
                 {"timestamp with time zone", PipeType::kDatetimetz},
                 {"time without time zone", PipeType::kTime},
                 {"character varying", PipeType::kNvarchar},
                 {"bit varying", PipeType::kVarbit},
                 {"xml", PipeType::kXml}};
  for (const auto& c : driver) {
    EXPECT_EQ(kDialect.DriverTypeToPipeType(ColumnType{.database_type = std::string(c.name)}, "").value(), c.type)
        << c.name;
  }
  for (const auto& c : catalog) EXPECT_EQ(kDialect.DbTypeToPipeType(c.name).value(), c.type) << c.name;

  // Every other type travels as its text: money (790), an array (1007 is integer[]), an enum or an
  // extension's type (numbered), whatever the names.
  for (std::string_view name : {"790", "1007", "16385", "RECORD", "int4"}) {
    EXPECT_EQ(kDialect.DriverTypeToPipeType(ColumnType{.database_type = std::string(name)}, "").value(),
              PipeType::kNvarchar)
        << name;
  }
  for (std::string_view name : {"money", "macaddr8", "ARRAY", "USER-DEFINED", "oid", "name"}) {
    EXPECT_EQ(kDialect.DbTypeToPipeType(name).value(), PipeType::kNvarchar) << name;
  }
}

TEST(PostgresqlTypes, CreateTypes) {
  const struct {
    ColumnInfo column;
    std::string_view expected;
  } cases[] = {
      {{.pipe_type = PipeType::kDecimal, .decimal_ok = true, .precision = 12, .scale = 2}, "decimal(12,2)"},
      {{.pipe_type = PipeType::kDecimal, .decimal_ok = true, .precision = 12, .scale = 0}, "decimal(12,0)"},
      {{.pipe_type = PipeType::kDecimal, .decimal_ok = true, .precision = 1001, .scale = 2}, "decimal"},
      {{.pipe_type = PipeType::kDecimal, .decimal_ok = true, .precision = 2, .scale = 2}, "decimal(2,2)"},
      {{.pipe_type = PipeType::kDecimal, .decimal_ok = false, .precision = 12, .scale = 2}, "decimal"},
      {{.pipe_type = PipeType::kDatetimetz}, "timestamptz"},
      {{.pipe_type = PipeType::kDatetime}, "timestamp"},
      {{.pipe_type = PipeType::kVarchar, .length_ok = true, .length = 50}, "text"},
      {{.pipe_type = PipeType::kMoney}, "decimal"},
      {{.pipe_type = PipeType::kMoney, .decimal_ok = true, .precision = 19, .scale = 4}, "decimal(19,4)"},
      {{.pipe_type = PipeType::kFloat32}, "real"},
      {{.pipe_type = PipeType::kVarbinary}, "bytea"},
      {{.pipe_type = PipeType::kJson}, "jsonb"},
  };
  for (const auto& c : cases) EXPECT_EQ(kDialect.PipeTypeToCreateType(c.column).value(), c.expected);
}

TEST(PostgresqlNames, ReservedWordsAreExactAndQuotesDouble) {
  EXPECT_TRUE(kDialect.IsReservedKeyword("user"));
  EXPECT_TRUE(kDialect.IsReservedKeyword("current_timestamp"));
  EXPECT_FALSE(kDialect.IsReservedKeyword("User"));
  EXPECT_FALSE(kDialect.IsReservedKeyword("name"));
  EXPECT_EQ(kDialect.Escape("a\"b"), "\"a\"\"b\"");
}

struct PipeCase {
  PipeType type;
  Value value;
  std::string_view expected;  // or the error
  bool fails = false;
};

TEST(PostgresqlFormatters, PipeFile) {
  const PipeCase cases[] = {
      // The shortest text that reads back to the same value, at the column's own precision.
      {PipeType::kFloat64, Value::Float(3.14159265), "3.14159265"},
      {PipeType::kFloat64, Value::Float(1e-9), "1e-09"},
      {PipeType::kFloat64, Value::Float(0.1 + 0.2), "0.30000000000000004"},
      {PipeType::kFloat64, Value::Float(-1.7976931348623157e308), "-1.7976931348623157e+308"},
      {PipeType::kFloat64, Value::Float(5e-324), "5e-324"},
      {PipeType::kFloat64, Value::Float(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {PipeType::kFloat64, Value::Float(-std::numeric_limits<double>::infinity()), "-Infinity"},
      {PipeType::kFloat32, Value::Float(static_cast<float>(2.5)), "2.5"},
      {PipeType::kFloat32, Value::Float(static_cast<float>(3.14159265)), "3.1415927"},
      {PipeType::kFloat32, Value::Float(std::numeric_limits<float>::infinity()), "Infinity"},
      {PipeType::kInt32, Value::Int(-7), "-7"},
      {PipeType::kDecimal, Value::Text("-12345678901234567890.123456789"), "-12345678901234567890.123456789"},
      {PipeType::kDatetimetz, Value::Time(TimeAt(2024, 5, 1, 12, 0, 0, 0, 7200)), "2024-05-01T10:00:00Z"},
      {PipeType::kDatetime, Value::Time(TimeAt(2024, 5, 1, 12, 0, 0, 0, 7200)), "2024-05-01T12:00:00+02:00"},
      {PipeType::kDatetime, Value::Time(TimeAt(2024, 5, 1, 12, 0, 0, 500'000'000, 0)), "2024-05-01T12:00:00.5Z"},
      {PipeType::kDate, Value::Time(TimeAt(2024, 3, 31, 0, 0, 0, 0, 0)), "2024-03-31T00:00:00Z"},
      // Infinities and years before 1 are PostgreSQL values too.
      {PipeType::kDatetime, Value::Text("infinity"), "infinity"},
      {PipeType::kDatetimetz, Value::Text("-infinity"), "-infinity"},
      {PipeType::kDate, Value::Text("infinity"), "infinity"},
      {PipeType::kDate, Value::Time(TimeAt(-43, 3, 15, 0, 0, 0, 0, 0)), "-0043-03-15T00:00:00Z"},
      {PipeType::kDatetime, Value::Text("soon"),
       "value passed to the datetime formatter of postgresqlRavlenFileFormatters is not a point in time: string", true},
      {PipeType::kTime, Value::Text("08:05:09"), "08:05:09"},
      {PipeType::kTime, Value::Text("13:45:30.25"), "13:45:30.25"},
      {PipeType::kTime, Value::Text("08:05:09.1234567"), "08:05:09.1234567"},
      {PipeType::kTime, Value::Text("8:05:09"), "08:05:09"},
      {PipeType::kTime, Value::Text("24:00:00"), "24:00:00"},
      {PipeType::kTime, Value::Text("8:05"),
       "error parsing time value in postgresqlRavlenFileFormatters :: \"8:05\" is not a time", true},
      {PipeType::kTime, Value::Int(3),
       "error parsing time value in postgresqlRavlenFileFormatters :: \"int64\" is not a time", true},
      {PipeType::kBlob, Value::Bytes("\x01\xab\xff"), "01abff"},
      {PipeType::kBool, Value::Bool(false), "false"},
      {PipeType::kJson, Value::Text("{\"a\": [1, 2]}"), "{\"a\": [1, 2]}"},
      {PipeType::kUuid, Value::Text("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"), "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {PipeType::kVarbit, Value::Text("0101"), "0101"},
  };
  const PipeFileFormatters formatters = kDialect.GetPipeFileFormatters();
  for (const auto& c : cases) {
    std::string out;
    auto formatted = formatters[c.type](c.value, out);
    if (c.fails) {
      ASSERT_FALSE(formatted) << c.expected;
      EXPECT_EQ(formatted.error().message(), c.expected);
    } else {
      ASSERT_TRUE(formatted) << formatted.error().message();
      EXPECT_EQ(out, c.expected);
    }
  }
}

struct TextCase {
  PipeType type;
  std::string_view input;
  std::string_view expected;
  bool fails = false;
};

void CheckTextFormatters(const FinalCsvFormatters& formatters, std::span<const TextCase> cases) {
  for (const auto& c : cases) {
    std::string out;
    auto formatted = formatters[c.type](c.input, out);
    if (c.fails) {
      ASSERT_FALSE(formatted) << c.input;
      EXPECT_EQ(formatted.error().message().substr(0, c.expected.size()), c.expected) << formatted.error().message();
    } else {
      ASSERT_TRUE(formatted) << c.input << ": " << formatted.error().message();
      EXPECT_EQ(out, c.expected) << c.input;
    }
  }
}

TEST(PostgresqlFormatters, FinalCsv) {
  const TextCase cases[] = {
      {PipeType::kTime, "08:05:09", "08:05:09"},
      {PipeType::kTime, "08:05:09.1234567", "08:05:09.123456"},
      {PipeType::kTime, "24:00:00", "24:00:00"},
      {PipeType::kTime, "-01:00:00", "error writing time value to psql csv :: -01:00:00 is a duration, not a time of "
                                     "day, which a postgresql time cannot hold", true},
      {PipeType::kTime, "838:59:59", "error writing time value to psql csv :: 838:59:59 is a duration", true},
      {PipeType::kTime, "24:00:00.5", "error writing time value to psql csv :: 24:00:00.5 is a duration", true},
      {PipeType::kTime, "08:05", "error writing time value to psql csv :: ", true},
      {PipeType::kDate, "2024-03-31T23:30:00-05:00", "2024-03-31"},
      {PipeType::kDate, "2024-03-31", "error writing date value to psql csv :: ", true},
      {PipeType::kDate, "-0043-03-15T00:00:00Z", "0044-03-15 BC"},
      {PipeType::kDate, "0000-03-15T00:00:00Z", "0001-03-15 BC"},
      {PipeType::kDate, "infinity", "infinity"},
      {PipeType::kDate, "0000-00-00", "error writing date value to psql csv :: 0000-00-00 is a zero date, which no "
                                      "postgresql date can hold", true},
      {PipeType::kDatetime, "2024-03-10T02:30:00Z", "2024-03-10 02:30:00"},
      // The wall-clock digits, whatever offset an older file gave them.
      {PipeType::kDatetime, "2024-03-10T02:30:00.5-05:00", "2024-03-10 02:30:00.5"},
      {PipeType::kDatetime, "-infinity", "-infinity"},
      {PipeType::kDatetime, "2024-02-00 10:00:00", "error writing datetime value to psql csv :: 2024-02-00 10:00:00 "
                                                   "is a zero date", true},
      {PipeType::kDatetimetz, "2024-05-01T10:00:00Z", "2024-05-01 10:00:00+00"},
      {PipeType::kDatetimetz, "2024-05-01T12:00:00.25+02:00", "2024-05-01 10:00:00.25+00"},
      {PipeType::kDatetimetz, "0000-12-31T23:00:00Z", "0001-12-31 23:00:00+00 BC"},
      {PipeType::kBlob, "01abff", "\\x01abff"},
      {PipeType::kText, "a,\"b\"\n", "a,\"b\"\n"},
  };
  CheckTextFormatters(kDialect.GetFinalCsvFormatters(), cases);
}

}  // namespace
}  // namespace ravlen

namespace ravlen {
namespace {

// The bytes of one binary COPY field, as hex digits, or "refused" where the file goes the text way.
std::string BinaryField(PipeType pipe_type, uint32_t type_oid, std::string_view text) {
  const BinaryFieldEncoder encode = FindBinaryFieldEncoder(pipe_type, type_oid);
  if (encode == nullptr) return "no binary form";
  std::string out;
  if (!encode(text, out)) return "refused";
  std::string hex;
  for (const char byte : out) hex += fmt::format("{:02x}", static_cast<unsigned char>(byte));
  return hex;
}

// Lengths first, then each value most significant byte first, as the receive functions read them.
TEST(PostgresqlBinaryCopy, FieldsAreTheReceiveFunctionsForms) {
  const struct {
    PipeType pipe_type;
    uint32_t type_oid;
    std::string_view text;
    std::string_view hex;
  } cases[] = {
      {PipeType::kInt16, 21, "-2", "00000002fffe"},
      {PipeType::kInt32, 23, "-2147483648", "0000000480000000"},
      {PipeType::kInt64, 20, "9223372036854775807", "000000087fffffffffffffff"},
      {PipeType::kInt64, 20, "007", "000000080000000000000007"},
      {PipeType::kInt16, 20, "-9223372036854775808", "000000088000000000000000"},
      {PipeType::kFloat64, 701, "0.1", "000000083fb999999999999a"},
      {PipeType::kFloat64, 701, "-0", "000000088000000000000000"},
      {PipeType::kFloat64, 701, "5e-324", "000000080000000000000001"},
      {PipeType::kFloat32, 700, "5e-45", "0000000400000004"},
      {PipeType::kFloat64, 700, "16777217", "000000044b800000"},
      {PipeType::kFloat32, 700, "3.4028235e38", "000000047f7fffff"},
      // ndigits, weight, sign, display scale, then base-10000 digits.
      {PipeType::kDecimal, 1700, "12345.6", "0000000e000300010000000100010929 1770"},
      {PipeType::kDecimal, 1700, "-0.00012", "0000000c0002ffff40000005000107d0"},
      {PipeType::kDecimal, 1700, "-0.00", "00000008000000000000000 2"},
      {PipeType::kDecimal, 1700, "10000", "0000000a00010001000000000001"},
      {PipeType::kDecimal, 1700, "1.50", "0000000c000200000000000200011388"},
      {PipeType::kInt64, 1700, "0", "000000080000000000000000"},
      {PipeType::kBool, 16, "true", "0000000101"},
      {PipeType::kBool, 16, "f", "0000000100"},
      {PipeType::kBlob, 17, "00fF", "0000000200ff"},
      {PipeType::kVarbinary, 17, "", "00000000"},
      {PipeType::kUuid, 2950, "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11", "00000010a0eebc999c0b4ef8bb6d6bb9bd380a11"},
      // Days and microseconds since 2000-01-01, a timestamp at its wall clock, one with zone in UTC.
      {PipeType::kDate, 1082, "2000-01-02T00:00:00Z", "0000000400000001"},
      {PipeType::kDate, 1082, "1999-12-31T00:00:00Z", "00000004ffffffff"},
      {PipeType::kDate, 1082, "2000-01-01T23:00:00-05:00", "0000000400000000"},
      {PipeType::kDatetime, 1114, "2000-01-01T00:00:01.0000019Z", "0000000800000000000f4241"},
      {PipeType::kDatetime, 1114, "1999-12-31T23:59:59.999999Z", "00000008ffffffffffffffff"},
      {PipeType::kDatetime, 1114, "2000-01-01T02:00:00+02:00", "00000008000000 01ad274800"},
      {PipeType::kDatetimetz, 1184, "2000-01-01T02:00:00+02:00", "000000080000000000000000"},
      {PipeType::kTime, 1083, "24:00:00", "0000000800000014 1dd76000"},
      {PipeType::kTime, 1083, "00:00:00.0000019", "000000080000000000000001"},
      {PipeType::kNvarchar, 25, "ü\tb", "00000004c3bc0962"},
      {PipeType::kInt32, 1043, "-5", "000000022d35"},
      {PipeType::kJson, 3802, "{}", "00000003017b7d"},
      {PipeType::kText, 114, "[]", "000000025b5d"},
  };
  for (const auto& c : cases) {
    std::string want(c.hex);
    std::erase(want, ' ');
    EXPECT_EQ(BinaryField(c.pipe_type, c.type_oid, c.text), want) << PipeTypeName(c.pipe_type) << " " << c.text;
  }
}

// What the binary form cannot carry exactly goes the text way, whose input functions then decide.
TEST(PostgresqlBinaryCopy, ValuesWithoutAnExactFormAreRefused) {
  const struct {
    PipeType pipe_type;
    uint32_t type_oid;
    std::string_view text;
  } cases[] = {
      {PipeType::kInt32, 23, "2147483648"},   {PipeType::kInt64, 20, "9223372036854775808"},
      {PipeType::kInt64, 20, "+1"},           {PipeType::kInt64, 20, " 1"},
      {PipeType::kInt64, 20, ""},             {PipeType::kInt64, 20, "-"},
      {PipeType::kInt16, 21, "1.0"},          {PipeType::kFloat64, 701, "NaN"},
      {PipeType::kFloat64, 701, "Infinity"},  {PipeType::kFloat64, 701, "-inf"},
      {PipeType::kFloat64, 701, "1e400"},     {PipeType::kFloat64, 701, "1e-400"},
      {PipeType::kFloat32, 700, "1e39"},      {PipeType::kFloat64, 701, "+1"},
      {PipeType::kFloat64, 701, "0x1p3"},     {PipeType::kDecimal, 1700, "1e5"},
      {PipeType::kDecimal, 1700, "NaN"},      {PipeType::kDecimal, 1700, ".5"},
      {PipeType::kDecimal, 1700, "5."},       {PipeType::kDecimal, 1700, "+5"},
      {PipeType::kBool, 16, "yes"},           {PipeType::kBool, 16, "TRUE"},
      {PipeType::kBlob, 17, "abc"},           {PipeType::kBlob, 17, "zz"},
      {PipeType::kUuid, 2950, "a0eebc999c0b4ef8bb6d6bb9bd380a11"},
      {PipeType::kUuid, 2950, "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}"},
      {PipeType::kUuid, 2950, "g0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {PipeType::kDate, 1082, "infinity"},    {PipeType::kDate, 1082, "0000-00-00"},
      {PipeType::kDatetime, 1114, "-infinity"},
      {PipeType::kDatetime, 1114, "294276-12-31T23:59:59.999999Z"},
      {PipeType::kDatetime, 1114, "-4712-01-01T00:00:00Z"},
      {PipeType::kTime, 1083, "24:00:00.000001"},
      {PipeType::kTime, 1083, "-01:00:00"},   {PipeType::kTime, 1083, "838:59:59"},
      {PipeType::kText, 25, std::string_view("a\0b", 3)},
      {PipeType::kJson, 3802, std::string_view("\"\0\"", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BinaryField(c.pipe_type, c.type_oid, c.text), "refused") << PipeTypeName(c.pipe_type) << " " << c.text;
  }
}

// A pair ravlen writes no binary form of keeps the whole transfer in the text form: a text's final
// form that is not its pipe text, types whose receive functions differ from their input functions
// (name cuts nothing, xml reads its own encoding declaration) and every type not built in.
TEST(PostgresqlBinaryCopy, PairsWithoutABinaryForm) {
  const struct {
    PipeType pipe_type;
    uint32_t type_oid;
  } cases[] = {
      {PipeType::kDatetime, 25},  {PipeType::kVarbinary, 25}, {PipeType::kNvarchar, 23},
      {PipeType::kDecimal, 20},   {PipeType::kFloat64, 1700}, {PipeType::kDatetime, 1184},
      {PipeType::kDatetimetz, 1114}, {PipeType::kXml, 142},   {PipeType::kNvarchar, 19},
      {PipeType::kNvarchar, 790}, {PipeType::kInt32, 1007},   {PipeType::kVarbit, 1562},
      {PipeType::kNvarchar, 16385},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindBinaryFieldEncoder(c.pipe_type, c.type_oid), nullptr)
        << PipeTypeName(c.pipe_type) << " " << c.type_oid;
  }
}

}  // namespace
}  // namespace ravlen
