#include "postgresql/postgresql.h"

#include <limits>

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
