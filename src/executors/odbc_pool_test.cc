/*
 * Exercises the text conversions, the column mapping, the password redaction and the opening
 * checks of the ODBC executor. Most tests walk a table of cases and print the case's name on a
 * mismatch, so one bad row does not hide the others. The conversions, mapping and redaction are
 * pure functions and need no driver. The tests of opening expect failure: malformed strings are
 * turned down before a connection is tried, and only the unknown driver gets as far as the ping.
 */
#include "executors/odbc_pool.h"

#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravlen {
namespace {

// Starts from an empty string, so the appending function can be compared as a plain conversion.
std::string Utf8(const std::vector<SQLWCHAR>& units) {
  std::string out;
  AppendUtf16AsUtf8(out, units);
  return out;
}

std::vector<SQLWCHAR> Utf16(std::string_view text) {
  std::vector<SQLWCHAR> out;
  AppendUtf8AsUtf16(out, text);
  return out;
}

// Each pair is checked in both directions, so this table can hold only well-formed text; replaced
// input could not be turned back.
TEST(OdbcUtf16, ConvertsBothWays) {
  struct Case {
    std::string name;
    std::string utf8;
    std::vector<SQLWCHAR> utf16;
  };
  // The sizes sit at the borders of the encodings: 0xffff is the last code point that fits one
  // unit, and U+10FFFF needs the highest pair. For U+1F600, taking away 0x10000 leaves 0xf600; its
  // upper ten bits are 0x3d and its lower ten 0x200, which gives 0xd83d and 0xde00. The text with
  // a NUL passes its length of 3, since the literal alone would end at the NUL.
  const Case cases[] = {
      {"empty", "", {}},
      {"ascii with NUL", std::string("a\0b", 3), {'a', 0, 'b'}},
      {"two bytes", "\xC3\xA9", {0x00e9}},
      {"three bytes", "\xE4\xB8\xAD\xE6\x96\x87", {0x4e2d, 0x6587}},
      {"last of the basic plane", "\xEF\xBF\xBF", {0xffff}},
      {"surrogate pair", "\xF0\x9F\x98\x80", {0xd83d, 0xde00}},
      {"highest code point", "\xF4\x8F\xBF\xBF", {0xdbff, 0xdfff}},
      {"mixed", "x\xF0\x9F\x98\x80y\xC3\xA9", {'x', 0xd83d, 0xde00, 'y', 0x00e9}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8(c.utf16), c.utf8) << c.name;
    EXPECT_EQ(Utf16(c.utf8), c.utf16) << c.name;
  }
}

// Callers build longer texts piece by piece, as ReadDiagnostics does, so what is already in the
// output must survive.
TEST(OdbcUtf16, AppendsAfterWhatIsThere) {
  std::string out = "ab";
  AppendUtf16AsUtf8(out, std::vector<SQLWCHAR>{0x4e2d});
  EXPECT_EQ(out, "ab\xE4\xB8\xAD");
  std::vector<SQLWCHAR> wide = {'a'};
  AppendUtf8AsUtf16(wide, "\xF0\x9F\x98\x80");
  EXPECT_EQ(wide, (std::vector<SQLWCHAR>{'a', 0xd83d, 0xde00}));
}

// The two directions have separate tables because a replacement loses the original units or bytes.
TEST(OdbcUtf16, ReplacesWhatIsNotText) {
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::string name;
    std::vector<SQLWCHAR> utf16;
    std::string utf8;
  };
  // A high surrogate is replaced alone and the unit after it is looked at afresh: of d83d d83d
  // de00 the first becomes U+FFFD and the other two still form a pair.
  const Case from_utf16[] = {
      {"lone high surrogate at the end", {'a', 0xd83d}, "a" + replacement},
      {"lone high surrogate before text", {0xd83d, 'b'}, replacement + "b"},
      {"lone low surrogate", {0xde00, 'b'}, replacement + "b"},
      {"two high surrogates", {0xd83d, 0xd83d, 0xde00}, replacement + "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : from_utf16) EXPECT_EQ(Utf8(c.utf16), c.utf8) << c.name;

  struct Utf8Case {
    std::string name;
    std::string utf8;
    std::vector<SQLWCHAR> utf16;
  };
  // Each bad byte gets a U+FFFD of its own: the two bytes left of a cut sequence give two, and the
  // three bytes of an encoded surrogate give three.
  const Utf8Case from_utf8[] = {
      {"stray continuation byte", "a\x80z", {'a', 0xfffd, 'z'}},
      {"cut sequence", "a\xE4\xB8", {'a', 0xfffd, 0xfffd}},
      {"overlong form", "\xC0\xAF", {0xfffd, 0xfffd}},
      {"encoded surrogate", "\xED\xA0\x80", {0xfffd, 0xfffd, 0xfffd}},
  };
  for (const Utf8Case& c : from_utf8) EXPECT_EQ(Utf16(c.utf8), c.utf16) << c.name;
}

// Every row goes through both OdbcColumnType and OdbcScanKind, so the two cannot drift apart on
// how a column is delivered.
TEST(OdbcColumnType, DescribesLengthsPrecisionNullabilityAndScanKind) {
  struct Case {
    std::string name;
    OdbcColumnDescription description;
    ColumnType expected;
  };
  // The names are fixed, so rows differ only in what the mapping has to look at.
  const auto described = [](SQLSMALLINT sql_type, SQLULEN size, SQLSMALLINT digits, SQLSMALLINT nullable,
                            bool is_unsigned = false) {
    return OdbcColumnDescription{.name = "c",
                                 .sql_type = sql_type,
                                 .column_size = size,
                                 .decimal_digits = digits,
                                 .nullable = nullable,
                                 .type_name = "driver type",
                                 .is_unsigned = is_unsigned};
  };
  // The bare expectation, with length, precision and nullability left at their defaults; the
  // helpers below add what a row should have on top.
  const auto expected = [](ValueKind kind) {
    return ColumnType{.name = "c", .database_type = "driver type", .scan_type = kind};
  };
  const auto with_length = [&](ValueKind kind, int64_t length) {
    ColumnType type = expected(kind);
    type.has_length = true;
    type.length = length;
    return type;
  };
  // `has_nullable` is separate from `nullable`, so that a driver that does not know can be told
  // from one that says NOT NULL.
  const auto with_nullable = [](ColumnType type, bool nullable) {
    type.has_nullable = true;
    type.nullable = nullable;
    return type;
  };
  // For decimals the column size is the precision and the decimal digits are the scale, here 38
  // and 10.
  ColumnType decimal = expected(ValueKind::kText);
  decimal.has_precision_scale = true;
  decimal.precision = 38;
  decimal.scale = 10;

  const SQLSMALLINT unknown = SQL_NULLABLE_UNKNOWN;
  // An unsigned integer ends at 4294967295 and fits int64_t, but an unsigned bigint reaches
  // 18446744073709551615 and does not, so it goes as text. A long wvarchar of size 0 still counts
  // as having a length. The 6 digits of the timestamp must not show up as a scale.
  const Case cases[] = {
      {"tinyint", described(SQL_TINYINT, 3, 0, unknown), expected(ValueKind::kInt)},
      {"smallint", described(SQL_SMALLINT, 5, 0, unknown), expected(ValueKind::kInt)},
      {"integer", described(SQL_INTEGER, 10, 0, unknown), expected(ValueKind::kInt)},
      {"unsigned integer", described(SQL_INTEGER, 10, 0, unknown, true), expected(ValueKind::kInt)},
      {"bigint", described(SQL_BIGINT, 19, 0, unknown), expected(ValueKind::kInt)},
      {"unsigned bigint", described(SQL_BIGINT, 20, 0, unknown, true), expected(ValueKind::kText)},
      {"real", described(SQL_REAL, 7, 0, unknown), expected(ValueKind::kFloat)},
      {"float", described(SQL_FLOAT, 15, 0, unknown), expected(ValueKind::kFloat)},
      {"double", described(SQL_DOUBLE, 15, 0, unknown), expected(ValueKind::kFloat)},
      {"bit", described(SQL_BIT, 1, 0, unknown), expected(ValueKind::kBool)},
      {"timestamp", described(SQL_TYPE_TIMESTAMP, 26, 6, unknown), expected(ValueKind::kTime)},
      {"date", described(SQL_TYPE_DATE, 10, 0, unknown), expected(ValueKind::kTime)},
      {"time goes as text", described(SQL_TYPE_TIME, 8, 0, unknown), expected(ValueKind::kText)},
      {"guid goes as text", described(SQL_GUID, 36, 0, unknown), expected(ValueKind::kText)},
      {"decimal", described(SQL_DECIMAL, 38, 10, unknown), decimal},
      {"numeric", described(SQL_NUMERIC, 38, 10, unknown), decimal},
      {"char", described(SQL_CHAR, 5, 0, unknown), with_length(ValueKind::kText, 5)},
      {"varchar", described(SQL_VARCHAR, 20, 0, unknown), with_length(ValueKind::kText, 20)},
      {"long varchar", described(SQL_LONGVARCHAR, 8190, 0, unknown), with_length(ValueKind::kText, 8190)},
      {"wchar", described(SQL_WCHAR, 3, 0, unknown), with_length(ValueKind::kText, 3)},
      {"wvarchar", described(SQL_WVARCHAR, 4000, 0, unknown), with_length(ValueKind::kText, 4000)},
      {"long wvarchar", described(SQL_WLONGVARCHAR, 0, 0, unknown), with_length(ValueKind::kText, 0)},
      {"binary", described(SQL_BINARY, 16, 0, unknown), with_length(ValueKind::kBytes, 16)},
      {"varbinary", described(SQL_VARBINARY, 255, 0, unknown), with_length(ValueKind::kBytes, 255)},
      {"long varbinary", described(SQL_LONGVARBINARY, 2147483647, 0, unknown),
       with_length(ValueKind::kBytes, 2147483647)},
      {"not null", described(SQL_INTEGER, 10, 0, SQL_NO_NULLS), with_nullable(expected(ValueKind::kInt), false)},
      {"nullable", described(SQL_INTEGER, 10, 0, SQL_NULLABLE), with_nullable(expected(ValueKind::kInt), true)},
  };
  for (const Case& c : cases) {
    // With no namer the database type has to be the driver's own name, "driver type".
    EXPECT_EQ(OdbcColumnType(c.description, nullptr), c.expected) << c.name;
    EXPECT_EQ(OdbcScanKind(c.description), c.expected.scan_type) << c.name;
  }
}

// The namer sees the whole description, not just the type name, so it can add the size: "nvarchar"
// and 12 become "nvarchar(12)".
TEST(OdbcColumnType, TakesTheDatabaseTypeFromTheNamer) {
  const OdbcColumnDescription description{
      .name = "c", .sql_type = SQL_WVARCHAR, .column_size = 12, .type_name = "nvarchar"};
  const OdbcTypeNamer namer = [](const OdbcColumnDescription& d) {
    return fmt::format("{}({})", d.type_name, d.column_size);
  };
  EXPECT_EQ(OdbcColumnType(description, namer).database_type, "nvarchar(12)");
}

TEST(RedactPasswords, HidesEveryFormOfThePassword) {
  struct Case {
    std::string name;
    std::string connection_string;
    std::string message;
    std::string expected;
  };
  // A driver may quote the password as written or as it understood it, so both forms must go:
  // PWD={a;b}}c} is {a;b}}c} in the string and a;b}c once the braces are undone. An empty password
  // must be skipped, because an empty search text matches at every position.
  const Case cases[] = {
      {"pwd", "Driver={X};Uid=u;Pwd=s3cret;", "login s3cret failed", "login *** failed"},
      {"any case, spaces", "Driver={X}; PASSWORD = s3cret", "s3cret, s3cret", "***, ***"},
      {"braced with ; and }", "Driver={X};PWD={a;b}}c};Port=1", "got a;b}c and {a;b}}c}", "got *** and ***"},
      {"last attribute without ;", "Uid=u;Pwd=tail", "tail", "***"},
      {"other attributes stay", "Uid=admin;Pwd=x1y2", "user admin", "user admin"},
      {"empty password changes nothing", "Uid=u;Pwd=;", "nothing here", "nothing here"},
      {"no password", "DSN=prod", "DSN=prod failed", "DSN=prod failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactPasswords(c.message, c.connection_string), c.expected) << c.name;
}

TEST(OpenOdbcPool, RefusesAnEmptyConnectionString) {
  auto executor = OpenOdbcPool("source", "", std::chrono::seconds(1));
  // ASSERT and not EXPECT, since error() below may be called only when there is no value.
  ASSERT_FALSE(executor);
  EXPECT_EQ(executor.error().message(), "error opening connection to source :: the connection string is empty");
}

TEST(OpenOdbcPool, RefusesBracesThatLeaveTheEndOfAValueToGuessing) {
  // Attributes are counted from 1, so the open brace of Pwd after Driver and Server is reported as
  // attribute 3. In {Sekr3t-pw}} the doubled brace stands for one } inside the value, which leaves
  // the value without an end.
  const struct {
    std::string_view label;
    std::string_view connection_string;
    std::string_view says;
  } cases[] = {
      {"driver brace never closed", "Driver={PostgreSQL Unicode;Server=h;Pwd=Sekr3t-pw",
       "the value of attribute 1 opens a brace that is never closed"},
      {"password brace never closed", "Driver={X};Server=h;Pwd={Sekr3t-pw",
       "the value of attribute 3 opens a brace that is never closed"},
      {"doubled brace at the end", "Driver={X};Pwd={Sekr3t-pw}}", "the value of attribute 2 opens a brace that is never closed"},
      {"text after the closing brace", "Driver={X}Pwd=Sekr3t-pw;Server=h",
       "the value of attribute 1 goes on after its closing brace"},
  };
  for (const auto& c : cases) {
    auto executor = OpenOdbcPool("source", c.connection_string, std::chrono::seconds(1));
    ASSERT_FALSE(executor) << c.label;
    // Comparing the whole message also shows that no part of the password is quoted in it.
    EXPECT_EQ(executor.error().message(), "error opening connection to source :: " + std::string(c.says)) << c.label;
  }
}

// The braces are well formed, so the string passes the check and fails only when the first
// connection is made; hence "pinging" and not "opening" in the message. Either of two states is
// accepted as the first record.
TEST(OpenOdbcPool, NamesAnUnknownDriverWhenPinging) {
  auto executor = OpenOdbcPool("target", "Driver={No Such Driver};Pwd=hunter22;", std::chrono::seconds(1));
  ASSERT_FALSE(executor);
  EXPECT_TRUE(executor.error().message().starts_with("error pinging target :: [01000]") ||
              executor.error().message().starts_with("error pinging target :: [IM002]"))
      << executor.error().message();
  // Connect redacts the driver manager's text before it becomes an error, so the password must be
  // missing whatever that text quotes.
  EXPECT_EQ(executor.error().message().find("hunter22"), std::string::npos);
}

}  // namespace
}  // namespace ravlen
