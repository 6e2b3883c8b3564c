#include "executors/postgres_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "executors/open_connection_pool.h"
#include "executors/postgres_executor.h"

namespace ravlen {
namespace {

TEST(DescribePostgresColumn, ReadsSizesFromTheTypeModifier) {
  const struct {
    uint32_t oid;
    int size;
    int modifier;
    bool has_length;
    int64_t length;
    bool has_precision_scale;
    int64_t precision;
    int64_t scale;
  } cases[] = {
      {1043, -1, 24, true, 20, false, 0, 0},                   // varchar(20)
      {1042, -1, 9, true, 5, false, 0, 0},                     // char(5)
      {1042, -1, 4, false, 0, false, 0, 0},                    // a modifier of 4 holds no length
      {1700, -1, 4 + (10 << 16) + 2, false, 0, true, 10, 2},   // numeric(10,2)
      {1700, -1, -1, false, 0, false, 0, 0},                   // numeric
      {1700, -1, 3, false, 0, false, 0, 0},                    // too small to hold precision; no size either
      {23, 4, -1, false, 0, false, 0, 0},                      // integer
      {1083, 8, 3, true, 8, false, 0, 0},                      // time(3): the size stands in
      {1560, -1, 8, false, 0, false, 0, 0},                    // bit(8): no size to fall back on
  };
  for (const auto& c : cases) {
    const ColumnType column = DescribePostgresColumn("c", c.oid, c.size, c.modifier);
    EXPECT_EQ(column.has_length, c.has_length) << c.oid << " " << c.modifier;
    EXPECT_EQ(column.length, c.length) << c.oid << " " << c.modifier;
    EXPECT_EQ(column.has_precision_scale, c.has_precision_scale) << c.oid << " " << c.modifier;
    EXPECT_EQ(column.precision, c.precision) << c.oid;
    EXPECT_EQ(column.scale, c.scale) << c.oid;
    EXPECT_FALSE(column.has_nullable);
  }
}

TEST(PostgresDriverTypeName, NamesBuiltInTypesAndNumbersTheRest) {
  EXPECT_EQ(PostgresDriverTypeName(23), "INT4");
  EXPECT_EQ(PostgresDriverTypeName(1042), "BPCHAR");
  EXPECT_EQ(PostgresDriverTypeName(1184), "TIMESTAMPTZ");
  EXPECT_EQ(PostgresDriverTypeName(142), "142");
  EXPECT_EQ(PostgresDriverTypeName(3802), "JSONB");
  EXPECT_EQ(PostgresDriverTypeName(790), "790");
}

TEST(AffectedRowsFromCommandTag, TakesTheTrailingNumber) {
  EXPECT_EQ(AffectedRowsFromCommandTag("INSERT 0 5"), 5);
  EXPECT_EQ(AffectedRowsFromCommandTag("UPDATE 12"), 12);
  EXPECT_EQ(AffectedRowsFromCommandTag("CREATE TABLE"), 0);
  EXPECT_EQ(AffectedRowsFromCommandTag(""), 0);
}


using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A password no message may show, whole, in part or percent-encoded.
constexpr std::string_view kPassword = "Sekr3t-pw";
constexpr std::string_view kEncodedPassword = "%53%65%6B%72%33%74%2D%70%77";

void ExpectNoPassword(const std::string& message, std::string_view label) {
  EXPECT_THAT(message, Not(HasSubstr("Sekr3t"))) << label;
  EXPECT_THAT(message, Not(HasSubstr("r3t-pw"))) << label;
  EXPECT_THAT(message, Not(HasSubstr("%53%65%6B"))) << label;
}

TEST(OpenPostgresPool, BadConnectionStringsSayWhatIsWrongWithoutThePassword) {
  const std::string pw(kPassword);
  const std::string encoded(kEncodedPassword);
  const struct {
    std::string_view label;
    std::string connection_string;
    std::string_view says;
  } cases[] = {
      {"uri: bad escape in the password", "postgres://u:" + pw + "%zz@h/db", "invalid percent-encoded token: \"***\""},
      {"uri: bad escape after an encoded password", "postgres://u:" + encoded + "%zz@h/db",
       "invalid percent-encoded token"},
      {"uri: cut escape in the password", "postgres://u:" + pw + "%4@h/db", "invalid percent-encoded token"},
      {"uri: quote inside the password", "postgres://u:Sek\"r3t-pw%zz@h/db", "invalid percent-encoded token: \"***\""},
      {"uri: %00 in the password", "postgres://u:" + pw + "%00@h/db", "forbidden value %00"},
      {"uri: password in the user's place", "postgres://" + pw + "%zz@h/db", "invalid percent-encoded token"},
      {"uri: bad escape in the user", "postgres://u%zz:" + pw + "@h/db", "invalid percent-encoded token"},
      {"uri: bad escape in the host", "postgres://u:pw@" + pw + "%zz/db", "invalid percent-encoded token"},
      {"uri: bad escape in the database", "postgres://u@h/" + pw + "%zz", "invalid percent-encoded token"},
      {"uri: bad escape in a query value", "postgres://u@h/db?password=" + pw + "%zz",
       "invalid percent-encoded token"},
      {"uri: unknown query parameter", "postgres://u@h/db?" + pw + "=1", "invalid URI query parameter: \"***\""},
      {"uri: query parameter without =", "postgres://u@h/db?" + pw,
       "missing key/value separator \"=\" in URI query parameter: \"***\""},
      {"uri: query parameter with two =", "postgres://u@h/db?password=" + pw + "=x",
       "extra key/value separator \"=\" in URI query parameter"},
      {"uri: unclosed IPv6 address", "postgres://u:" + pw + "@[::1/db",
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI: \"***\""},
      {"uri: empty IPv6 address", "postgres://u:" + pw + "@[]/db", "IPv6 host address may not be empty"},
      {"uri: text after the IPv6 address", "postgres://u:" + pw + "@[::1]x/db", "unexpected character"},
      {"uri: '/' in the password makes a port of it", "postgres://u:Sekr/3t-pw@h/db",
       "the port is not a number from 1 to 65535 (in a URI, a password holding '/' or '@' must be percent-encoded"},
      {"uri: '@' in the password makes a host of it", "postgres://u:Sek@r3t-pw@h/db",
       "a host name holds an '@' (in a URI, a password holding '/' or '@' must be percent-encoded"},
      {"uri: port out of range", "postgres://u:" + pw + "@h:65536/db", "the port is not a number from 1 to 65535"},
      {"uri: connect_timeout not a number", "postgres://u:" + pw + "@h/db?connect_timeout=3s",
       "connect_timeout is not a whole number of seconds"},
      {"conninfo: unquoted password with a blank", "host=h password=x " + pw,
       "missing \"=\" after \"***\" in connection info string"},
      {"conninfo: unterminated quote", "host=h password='" + pw, "unterminated quoted string"},
      {"conninfo: unknown option", "host=h " + pw + "=1", "invalid connection option \"***\""},
      {"conninfo: misspelt option", "host=h pasword=" + pw, "invalid connection option"},
      {"conninfo: port not a number", "host=h port=" + pw + " password=" + pw, "the port is not a number"},
      {"conninfo: second port not a number", "host=h,i port=5432,x password=" + pw, "the port is not a number"},
      {"conninfo: host holding '@'", "host=a@b password=" + pw, "a host name holds an '@'"},
      {"conninfo: connect_timeout not a number", "connect_timeout=" + pw + " password=" + pw,
       "connect_timeout is not a whole number of seconds"},
  };
  for (const auto& c : cases) {
    auto pool = OpenPostgresPool("pg", c.connection_string, kPingLimit);
    ASSERT_FALSE(pool) << c.label;
    const std::string& message = pool.error().message();
    EXPECT_THAT(message, StartsWith("error opening connection to pg :: ")) << c.label;
    EXPECT_THAT(message, HasSubstr(std::string(c.says))) << c.label;
    ExpectNoPassword(message, c.label);
  }
}

TEST(ParsePostgresConnectionString, GivesTheSettingsAndLibpqsConnectTimeout) {
  const struct {
    std::string_view label;
    std::string_view connection_string;
    std::optional<int> timeout;
  } cases[] = {
      {"conninfo", "host=h connect_timeout=3", 3},
      {"uri", "postgres://u@h/db?connect_timeout=3", 3},
      {"blanks around", "connect_timeout=' 7 '", 7},
      {"below 2 counts as 2", "connect_timeout=1", 2},
      {"zero is no limit", "connect_timeout=0", std::nullopt},
      {"negative is no limit", "connect_timeout=-4", std::nullopt},
      {"absent", "host=h", std::nullopt},
  };
  for (const auto& c : cases) {
    auto settings = ParsePostgresConnectionString(c.connection_string);
    ASSERT_TRUE(settings) << c.label << ": " << settings.error().message();
    const auto timeout = PostgresConnectTimeout(*settings);
    EXPECT_EQ(timeout.has_value(), c.timeout.has_value()) << c.label;
    if (timeout && c.timeout) {
      EXPECT_EQ(timeout->count(), *c.timeout) << c.label;
    }
  }

  auto settings = ParsePostgresConnectionString("postgres://u:p%40ss@h1,h2:5433/db?sslmode=disable");
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(*settings, (std::vector<PostgresSetting>{{"user", "u"},
                                                     {"password", "p@ss"},
                                                     {"dbname", "db"},
                                                     {"host", "h1,h2"},
                                                     {"port", ",5433"},
                                                     {"sslmode", "disable"}}));
}

TEST(MaskQuotedParts, MasksFromTheFirstRefusedPartToTheLastQuote) {
  const auto keep_host = [](std::string_view quoted) { return quoted == "db1"; };
  const struct {
    std::string_view label;
    std::string_view message;
    std::string_view masked;
  } cases[] = {
      {"kept part", "could not translate host name \"db1\" to address", "could not translate host name \"db1\" to address"},
      {"refused part", "invalid sslmode value: \"x\"", "invalid sslmode value: \"***\""},
      {"quote inside the value", "value \"a\" b \"c\" for option", "value \"***\" for option"},
      {"kept, then refused", "at \"db1\": user \"x\" and \"y\" failed", "at \"db1\": user \"***\" failed"},
      {"unterminated", "token: \"abc", "token: \"***\""},
      {"nothing quoted", "Connection refused", "Connection refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskQuotedParts(c.message, keep_host), c.masked) << c.label;
}

}  // namespace
}  // namespace ravlen
