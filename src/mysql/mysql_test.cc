/*
 * Checks the MySQL dialect without a server: type mappings in both directions, the table select,
 * quoting, and the formatters on either side of the pipe file. The tests share one constant
 * dialect that has no connection, so they reach only methods that answer from their arguments and
 * the server version. Larger tests walk a table of cases, where a row that must fail holds the
 * start of its error message in place of the output.
 */
#include "mysql/mysql.h"

#include <gtest/gtest.h>

#include "support/dialects.h"

namespace ravlen {
namespace {

// The null executor rules out anything that queries the server. With no version given, the server
// counts as MySQL, not MariaDB, so the decimal limits seen through this object are MySQL's.
const Mysql kDialect("my", nullptr);

using testing::TimeAt;

// A column's pipe type depends on how it is read: a year is a varchar when its table is copied but
// an int16 when it comes from a query. Changing one mapping therefore need not change the other.
TEST(MysqlTypes, CatalogAndDriverTablesDiffer) {
  const struct {
    // The two halves of a row are checked independently and need not name the same type: "int"
    // stands beside "UNSIGNED INT", giving int32 and int64. Catalog names put "unsigned" last,
    // driver names put it first.
    std::string_view catalog;
    PipeType by_table;
    std::string_view driver;
    PipeType by_query;
  } cases[] = {
      {"year", PipeType::kVarchar, "YEAR", PipeType::kInt16},
      {"timestamp", PipeType::kDatetime, "TIMESTAMP", PipeType::kDatetimetz},
      {"varbinary", PipeType::kVarbinary, "VARBINARY", PipeType::kBlob},
      {"binary", PipeType::kVarbinary, "BINARY", PipeType::kBlob},
      {"int", PipeType::kInt32, "UNSIGNED INT", PipeType::kInt64},
      {"smallint", PipeType::kInt16, "UNSIGNED SMALLINT", PipeType::kInt32},
      {"bit", PipeType::kVarbit, "BIT", PipeType::kVarbit},
      {"longtext", PipeType::kNtext, "TEXT", PipeType::kNtext},
      {"json", PipeType::kJson, "JSON", PipeType::kJson},
      // Unsigned integers take the next wider type, so that their upper half fits.
      {"tinyint unsigned", PipeType::kInt16, "UNSIGNED TINYINT", PipeType::kInt16},
      {"smallint unsigned", PipeType::kInt32, "UNSIGNED SMALLINT", PipeType::kInt32},
      {"mediumint unsigned", PipeType::kInt32, "UNSIGNED MEDIUMINT", PipeType::kInt32},
      {"int unsigned", PipeType::kInt64, "UNSIGNED INT", PipeType::kInt64},
      {"bigint unsigned", PipeType::kDecimal, "UNSIGNED BIGINT", PipeType::kDecimal},
      {"uuid", PipeType::kUuid, "UUID", PipeType::kUuid},
      {"inet4", PipeType::kNvarchar, "INET4", PipeType::kNvarchar},
      {"inet6", PipeType::kNvarchar, "INET6", PipeType::kNvarchar},
      {"enum", PipeType::kNvarchar, "ENUM", PipeType::kNvarchar},
      {"set", PipeType::kNvarchar, "SET", PipeType::kNvarchar},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kDialect.DbTypeToPipeType(c.catalog).value(), c.by_table) << c.catalog;
    EXPECT_EQ(kDialect.DriverTypeToPipeType(ColumnType{.database_type = std::string(c.driver)}, "").value(),
              c.by_query)
        << c.driver;
  }
  // An unknown driver type is refused by name instead of falling back to text.
  for (std::string_view name : {"VECTOR", "NUMBER"}) {
    auto mapped = kDialect.DriverTypeToPipeType(ColumnType{.database_type = std::string(name)}, "");
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error().message(), "unsupported database type for mysql: " + std::string(name));
  }
  // Spatial columns of a table travel as their text (the table select asks for it); a query's come
  // in the server's internal form, which is refused with the way out.
  for (std::string_view name : {"geometry", "point", "linestring", "polygon", "multipoint", "multilinestring",
                                "multipolygon", "geometrycollection"}) {
    EXPECT_EQ(kDialect.DbTypeToPipeType(name).value(), PipeType::kNtext) << name;
  }
  // The column is named because the error quotes it twice, as the argument and as the alias, so
  // that the suggested select can be pasted and keeps the column's name.
  for (std::string_view name : {"GEOMETRY", "POINT", "GEOMETRYCOLLECTION"}) {
    auto spatial = kDialect.DriverTypeToPipeType(ColumnType{.name = "shape", .database_type = std::string(name)}, "");
    ASSERT_FALSE(spatial) << name;
    EXPECT_EQ(spatial.error().message(), "a spatial value comes from a query in mysql's internal form: select "
                                         "ST_AsText(`shape`) AS `shape` to copy its standard text (WKT)");
  }
}

// The declared type decides the wrapping, in either case of letters; the pipe type cannot, since
// ordinary long text is kNtext too. The alias keeps the result column under its own name.
TEST(MysqlTypes, ATableSelectReadsSpatialColumnsAsText) {
  const std::vector<ColumnInfo> columns = {{.name = "id", .pipe_type = PipeType::kInt32, .declared_type = "int(11)"},
                                           {.name = "at", .pipe_type = PipeType::kNtext, .declared_type = "point"},
                                           {.name = "area", .pipe_type = PipeType::kNtext, .declared_type = "POLYGON"}};
  EXPECT_EQ(kDialect.SelectTableQuery("`shapes`", columns),
            "SELECT `id`, ST_AsText(`at`) AS `at`, ST_AsText(`area`) AS `area` FROM `shapes`");
  // Without a spatial column nothing needs converting, so the select stays a plain star.
  EXPECT_EQ(kDialect.SelectTableQuery("`shapes`", std::span(columns).first(1)), "SELECT * FROM `shapes`");
}

// A decimal beyond the limits is fitted to them, while money beyond them is refused. Precision 80
// with scale 4 becomes decimal(65,4), and a decimal of unknown size gets the widest form,
// decimal(65,30). Binary columns ignore the declared length: a varbinary of 16 still becomes
// longblob.
TEST(MysqlTypes, CreateTypes) {
  const struct {
    ColumnInfo column;
    std::string_view expected;
  } cases[] = {
      {{.pipe_type = PipeType::kDecimal, .decimal_ok = true, .precision = 10, .scale = 2}, "decimal(10,2)"},
      // Exact values stay exact: never double.
      {{.pipe_type = PipeType::kDecimal, .decimal_ok = true, .precision = 10, .scale = 0}, "decimal(10,0)"},
      {{.pipe_type = PipeType::kDecimal, .decimal_ok = true, .precision = 3, .scale = 3}, "decimal(3,3)"},
      {{.pipe_type = PipeType::kDecimal, .decimal_ok = true, .precision = 80, .scale = 4}, "decimal(65,4)"},
      {{.pipe_type = PipeType::kDecimal, .decimal_ok = true, .precision = 80, .scale = 40}, "decimal(65,30)"},
      {{.pipe_type = PipeType::kDecimal, .decimal_ok = false}, "decimal(65,30)"},
      {{.pipe_type = PipeType::kMoney, .decimal_ok = true, .precision = 19, .scale = 4}, "decimal(19,4)"},
      {{.pipe_type = PipeType::kMoney, .decimal_ok = false}, "float"},
      {{.pipe_type = PipeType::kBool}, "tinyint(1)"},
      {{.pipe_type = PipeType::kUuid}, "binary(16)"},
      {{.pipe_type = PipeType::kDatetimetz}, "datetime(6)"},
      {{.pipe_type = PipeType::kDatetime}, "datetime(6)"},
      {{.pipe_type = PipeType::kTime}, "time(6)"},
      {{.pipe_type = PipeType::kFloat32}, "float"},
      {{.pipe_type = PipeType::kXml}, "longtext"},
      {{.pipe_type = PipeType::kVarbinary, .length_ok = true, .length = 16}, "longblob"},
  };
  for (const auto& c : cases) EXPECT_EQ(kDialect.PipeTypeToCreateType(c.column).value(), c.expected);

  // A MariaDB server takes scales up to 38, MySQL up to 30.
  const Mysql mariadb("my", nullptr, MysqlServer::FromVersion("10.11.6-MariaDB-0+deb12u1"));
  const Mysql mysql("my", nullptr, MysqlServer::FromVersion("8.0.36"));
  // All 38 digits stand after the point, so only the scale limit separates the two servers.
  const ColumnInfo fine_decimal{.pipe_type = PipeType::kDecimal, .decimal_ok = true, .precision = 38, .scale = 38};
  EXPECT_EQ(mariadb.PipeTypeToCreateType(fine_decimal).value(), "decimal(38,38)");
  // Cutting the scale from 38 to 30 also raises the precision from 38 to 65, which leaves room for
  // 35 digits before the point.
  EXPECT_EQ(mysql.PipeTypeToCreateType(fine_decimal).value(), "decimal(65,30)");
  EXPECT_EQ(MysqlServer::FromVersion("10.11.6-MariaDB-0+deb12u1").major, 10);
  EXPECT_EQ(MysqlServer::FromVersion("10.11.6-MariaDB-0+deb12u1").minor, 11);
  EXPECT_FALSE(MysqlServer::FromVersion("8.0.36").mariadb);

  auto too_precise = kDialect.PipeTypeToCreateType(
      {.name = "amount", .pipe_type = PipeType::kMoney, .decimal_ok = true, .precision = 70, .scale = 2});
  EXPECT_EQ(too_precise.error().message(), "precision on column amount is greater than 65");
  // Precision 60 is within its limit, so the scale alone causes this refusal; 31 is the first
  // value past 30.
  auto too_fine = kDialect.PipeTypeToCreateType(
      {.name = "amount", .pipe_type = PipeType::kMoney, .decimal_ok = true, .precision = 60, .scale = 31});
  EXPECT_EQ(too_fine.error().message(), "scale on column amount is greater than 30");
}

TEST(MysqlNames, BackticksDoubleAndLiteralsCannotEnd) {
  EXPECT_EQ(kDialect.Escape("a`b"), "`a``b`");
  std::string literal;
  // The input ends in a single backslash. Left undoubled, it would escape the closing quote and
  // the literal would run on into the statement.
  AppendMysqlStringLiteral(literal, "x' OR 1=1 -- \\");
  EXPECT_EQ(literal, "'x'' OR 1=1 -- \\\\'");
}

// The kind of value matters as much as its type: a date is accepted as a time or as Text, but the
// same column given as Bytes is refused.
TEST(MysqlFormatters, PipeFile) {
  const struct {
    PipeType type;
    // Byte values with a NUL inside need the explicit length, or the literal would end at the NUL.
    // Bits print without leading zeros: bytes 01 02 give 1 followed by 00000010, and all zeros
    // give a single "0". For datetimetz the offset is applied, so 07:08:09 at three hours east
    // reads 04:08:09Z.
    Value value;
    std::string_view expected;
    bool fails = false;
  } cases[] = {
      {PipeType::kDatetime, Value::Time(TimeAt(2024, 5, 6, 7, 8, 9, 120'000'000, 0)), "2024-05-06T07:08:09.12Z"},
      {PipeType::kDatetimetz, Value::Time(TimeAt(2024, 5, 6, 7, 8, 9, 120'000'000, 3 * 3600)), "2024-05-06T04:08:09.12Z"},
      {PipeType::kDate, Value::Time(TimeAt(2024, 5, 6, 0, 0, 0, 0, 0)), "2024-05-06T00:00:00Z"},
      {PipeType::kDate, Value::Bytes("2024-05-06"), "the mysql datetime formatter expects a point in time", true},
      // Zero dates go on as the server printed them.
      {PipeType::kDate, Value::Text("0000-00-00"), "0000-00-00"},
      {PipeType::kDatetime, Value::Text("2024-00-15 10:00:00"), "2024-00-15 10:00:00"},
      {PipeType::kDatetimetz, Value::Text("0000-00-00 00:00:00"), "0000-00-00 00:00:00"},
      // A TIME is a time of day or a duration.
      {PipeType::kTime, Value::Bytes("13:45:30"), "13:45:30"},
      {PipeType::kTime, Value::Bytes("13:45:30.500000"), "13:45:30.5"},
      {PipeType::kTime, Value::Bytes("838:59:59.000000"), "838:59:59"},
      {PipeType::kTime, Value::Bytes("-01:00:00.250000"), "-01:00:00.25"},
      {PipeType::kTime, Value::Bytes("13:45"), "error parsing time value in mysqlRavlenFileFormatter :: ", true},
      {PipeType::kVarbit, Value::Bytes(std::string_view("\x01\x02", 2)), "100000010"},
      {PipeType::kVarbit, Value::Bytes(std::string_view("\x00\x00", 2)), "0"},
      {PipeType::kInt64, Value::Bytes("18446744073709551615"), "18446744073709551615"},
      {PipeType::kInt16, Value::Int(3), "the mysql pipe file formatter for int16 expects a byte sequence", true},
      {PipeType::kBlob, Value::Bytes(std::string_view("\x00\xff", 2)), "00ff"},
      {PipeType::kText, Value::Bytes("O'Brien\n"), "O'Brien\n"},
      {PipeType::kBool, Value::Bytes("1"), "true"},
  };
  const PipeFileFormatters formatters = kDialect.GetPipeFileFormatters();
  for (const auto& c : cases) {
    // Each case starts with an empty string, since formatters write into the caller's string and
    // earlier text would spoil the comparison.
    std::string out;
    auto formatted = formatters[c.type](c.value, out);
    if (c.fails) {
      ASSERT_FALSE(formatted) << c.expected;
      // Only the start of the message is compared, so a row may leave out the details that follow.
      // A message shorter than expected still fails, because substr stops at its end.
      EXPECT_EQ(formatted.error().message().substr(0, c.expected.size()), c.expected) << formatted.error().message();
    } else {
      ASSERT_TRUE(formatted) << formatted.error().message();
      EXPECT_EQ(out, c.expected);
    }
  }
}

// Fractions are cut to six digits, not rounded: .123456789 becomes .123456. A datetime keeps its
// wall clock and drops the offset, so 07:08:09+02:00 stays 07:08:09. Dates with a zero month or
// day pass in the server's own form, though a date column takes just the day part; an ordinary
// datetime written with a space instead of a T is refused.
TEST(MysqlFormatters, FinalCsv) {
  const struct {
    PipeType type;
    std::string_view input;
    std::string_view expected;
    bool fails = false;
  } cases[] = {
      {PipeType::kDatetime, "2024-05-06T07:08:09.123456789+02:00", "2024-05-06 07:08:09.123456"},
      {PipeType::kDatetimetz, "2024-05-06T07:08:09Z", "2024-05-06 07:08:09"},
      {PipeType::kDate, "2024-05-06T07:08:09.123456789+02:00", "2024-05-06"},
      {PipeType::kTime, "13:45:30.5", "13:45:30.5"},
      {PipeType::kTime, "-838:59:59.1234567", "-838:59:59.123456"},
      {PipeType::kTime, "24:00:00", "24:00:00"},
      {PipeType::kDate, "0000-00-00", "0000-00-00"},
      {PipeType::kDatetime, "2024-02-00 10:00:00", "2024-02-00 10:00:00"},
      {PipeType::kDate, "2024-02-00 10:00:00", "2024-02-00"},
      {PipeType::kDatetime, "infinity", "error parsing datetimetz value in mysql datetime mysql formatter :: "
                                        "infinity is not a point in time", true},
      {PipeType::kDate, "-0043-03-15T00:00:00Z", "error writing date value to mysql csv :: -0043-03-15T00:00:00Z "
                                                 "is before the year 1, which the target cannot store", true},
      {PipeType::kDatetime, "2024-05-06 07:08:09",
       "error parsing datetimetz value in mysql datetime mysql formatter :: ", true},
      {PipeType::kDatetimetz, "x", "error parsing datetimetz value in mysql datetimetz mysql formatter :: ", true},
      {PipeType::kDate, "x", "error writing date value to mysql csv :: ", true},
      {PipeType::kTime, "x", "error writing time value to mysql csv :: ", true},
      {PipeType::kBlob, "0a0b", "0a0b"},
  };
  const FinalCsvFormatters csv = kDialect.GetFinalCsvFormatters();
  for (const auto& c : cases) {
    std::string out;
    auto formatted = csv[c.type](c.input, out);
    if (c.fails) {
      ASSERT_FALSE(formatted) << c.input;
      EXPECT_EQ(formatted.error().message().substr(0, c.expected.size()), c.expected) << formatted.error().message();
      // A refused value must leave nothing behind, or part of a field could end up in the CSV.
      EXPECT_EQ(out, "");
    } else {
      ASSERT_TRUE(formatted) << c.input << ": " << formatted.error().message();
      EXPECT_EQ(out, c.expected);
    }
  }
}

}  // namespace
}  // namespace ravlen
