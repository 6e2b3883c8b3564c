/*
 * Checks the three parsers of mysql_dsn.h, mostly through tables: a row holds an input and the
 * expected result, and one parameterized test body runs once for each row. Accepted DSNs are
 * compared field by field, refused ones by their full message and by the absence of the password
 * in it. Durations and times have tables of their own, with a few plain tests for what the tables
 * do not compare, such as the loaded zone and the raw instant. A new case usually needs only a new
 * row.
 */
#include "executors/mysql_dsn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ravlen {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// What a DSN reads as; fields left at their defaults are the defaults of MysqlDsn.
struct DsnCase {
  // Becomes the last part of the test name, so it must be unique in its table and made of letters,
  // digits and underscores, as GoogleTest demands.
  std::string_view label;
  std::string_view dsn;
  // ReadsFields does not compare `location`, so a row that sets a zone states only
  // `location_name`; LoadsTheNamedZone looks at the zone itself.
  MysqlDsn want;
};

// Sets the five fields most rows differ in. `net` keeps its default kTcp, and the unix rows change
// it through With.
MysqlDsn Tcp(std::string user, std::string password, std::string host, uint16_t port, std::string database) {
  MysqlDsn dsn;
  dsn.user = std::move(user);
  dsn.password = std::move(password);
  dsn.host = std::move(host);
  dsn.port = port;
  dsn.database = std::move(database);
  return dsn;
}

// Works for any case type with a `label`, which lets the DSN, bad DSN and time tables share it.
template <typename Case>
std::string CaseLabel(const ::testing::TestParamInfo<Case>& param) {
  return std::string(param.param.label);
}

// Takes the DSN by value, changes that copy and returns it, so a row can set further fields inside
// the initializer of a const table.
template <typename Change>
MysqlDsn With(MysqlDsn dsn, Change change) {
  change(dsn);
  return dsn;
}

// The password row shows why the order of searches matters: in
// "u:p/a@s:s?w@tcp(h:5)/db?parseTime=1" the last '@' precedes "tcp", the '?' after it starts the
// parameters, and the last '/' before that starts the database. The first ':' then leaves
// "p/a@s:s?w" as the password.
const DsnCase kDsnCases[] = {
    {"full", "ravlen:pw@tcp(127.0.0.1:3307)/ravlen_test?parseTime=true&loc=UTC",
     With(Tcp("ravlen", "pw", "127.0.0.1", 3307, "ravlen_test"), [](MysqlDsn& d) { d.parse_time = true; })},
    {"only_database", "/db", Tcp("", "", "127.0.0.1", 3306, "db")},
    {"no_database", "u:p@tcp(h:1)/", Tcp("u", "p", "h", 1, "")},
    {"user_without_password", "u@tcp(h)/db", Tcp("u", "", "h", 3306, "db")},
    {"empty_net_is_tcp", "u:p@/db", Tcp("u", "p", "127.0.0.1", 3306, "db")},
    {"net_without_address", "u:p@tcp/db", Tcp("u", "p", "127.0.0.1", 3306, "db")},
    {"host_without_port", "tcp(db.example.com)/x", Tcp("", "", "db.example.com", 3306, "x")},
    {"ipv6_with_port", "tcp([::1]:3310)/x", Tcp("", "", "::1", 3310, "x")},
    {"ipv6_without_port", "tcp([fe80::1])/x", Tcp("", "", "fe80::1", 3306, "x")},
    {"bare_ipv6", "tcp(::1)/x", Tcp("", "", "::1", 3306, "x")},
    {"password_with_separators", "u:p/a@s:s?w@tcp(h:5)/db?parseTime=1",
     With(Tcp("u", "p/a@s:s?w", "h", 5, "db"), [](MysqlDsn& d) { d.parse_time = true; })},
    {"password_is_not_decoded", "u:a%2Fb+c@tcp(h:5)/db", Tcp("u", "a%2Fb+c", "h", 5, "db")},
    {"database_is_path_decoded", "/my%20db+x", Tcp("", "", "127.0.0.1", 3306, "my db+x")},
    {"unix_socket", "u:p@unix(/run/mysqld/mysqld.sock)/db", With(Tcp("u", "p", "127.0.0.1", 3306, "db"), [](MysqlDsn& d) {
       d.net = MysqlNet::kUnix;
       d.socket_path = "/run/mysqld/mysqld.sock";
     })},
    {"unix_default_socket", "unix/db", With(Tcp("", "", "127.0.0.1", 3306, "db"), [](MysqlDsn& d) {
       // With no parentheses there is no address, so the parser itself must supply the socket
       // path.
       d.net = MysqlNet::kUnix;
       d.socket_path = "/tmp/mysql.sock";
     })},
    {"escaped_zone", "/db?loc=Europe%2FIstanbul",
     With(Tcp("", "", "127.0.0.1", 3306, "db"), [](MysqlDsn& d) { d.location_name = "Europe/Istanbul"; })},
    {"unescaped_zone", "u:p@tcp(h:1)/db?parseTime=false&loc=America/New_York",
     With(Tcp("u", "p", "h", 1, "db"), [](MysqlDsn& d) { d.location_name = "America/New_York"; })},
    {"local_zone", "/db?loc=Local", With(Tcp("", "", "127.0.0.1", 3306, "db"), [](MysqlDsn& d) { d.location_name = "Local"; })},
    {"charset_and_timeouts", "/db?charset=latin1&timeout=1m30s&readTimeout=500ms&writeTimeout=2s",
     With(Tcp("", "", "127.0.0.1", 3306, "db"), [](MysqlDsn& d) {
       // The three limits differ from each other, so a value stored in the wrong field would show.
       // 1m30s is 60 + 30 = 90 seconds.
       d.charset = "latin1";
       d.timeout = seconds(90);
       d.read_timeout = milliseconds(500);
       d.write_timeout = seconds(2);
     })},
    {"zero_timeout_is_no_limit", "/db?timeout=0", Tcp("", "", "127.0.0.1", 3306, "db")},
    {"ignored_and_unknown_params", "/db?allowAllFiles=true&foo=bar&novalue&&parseTime=TRUE",
     With(Tcp("", "", "127.0.0.1", 3306, "db"), [](MysqlDsn& d) { d.parse_time = true; })},
    {"plus_in_value_is_space", "/db?charset=a+b", With(Tcp("", "", "127.0.0.1", 3306, "db"), [](MysqlDsn& d) {
       // The '+' turns into a space here, while the row "database_is_path_decoded" expects it to
       // survive in a database name.
       d.charset = "a b";
     })},
    {"at_sign_in_param_value", "u:p@tcp(h:2)/db?foo=a@b", Tcp("u", "p", "h", 2, "db")},
};

class DsnTest : public ::testing::TestWithParam<DsnCase> {};

TEST_P(DsnTest, ReadsFields) {
  const DsnCase& c = GetParam();
  auto got = ParseMysqlDsn(c.dsn);
  // Must be an ASSERT: it leaves the test on an error, before the lines below dereference a result
  // that holds no value.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->user, c.want.user);
  EXPECT_EQ(got->password, c.want.password);
  EXPECT_EQ(got->net, c.want.net);
  // Only the fields that belong to the expected transport are compared. A unix DSN still carries
  // the default host and port, which mean nothing there.
  if (c.want.net == MysqlNet::kTcp) {
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->port, c.want.port);
  } else {
    EXPECT_EQ(got->socket_path, c.want.socket_path);
  }
  EXPECT_EQ(got->database, c.want.database);
  EXPECT_EQ(got->parse_time, c.want.parse_time);
  // Compares the decoded text of `loc`, so "Europe%2FIstanbul" and a plain "America/New_York" both
  // come out with their slash.
  EXPECT_EQ(got->location_name, c.want.location_name);
  EXPECT_EQ(got->charset, c.want.charset);
  // An empty optional equals only another empty one, so "timeout=0" has to leave no value rather
  // than a limit of zero.
  EXPECT_EQ(got->timeout, c.want.timeout);
  EXPECT_EQ(got->read_timeout, c.want.read_timeout);
  EXPECT_EQ(got->write_timeout, c.want.write_timeout);
}

// The names come out as MysqlDsn/DsnTest.ReadsFields/full, which is also what a test filter has to
// match.
INSTANTIATE_TEST_SUITE_P(MysqlDsn, DsnTest, ::testing::ValuesIn(kDsnCases), CaseLabel<DsnCase>);

// Covers the zone object that the table leaves out, once loaded by name and once left at its
// default. It needs time zone data that holds Europe/Istanbul.
TEST(MysqlDsn, LoadsTheNamedZone) {
  auto dsn = ParseMysqlDsn("/db?loc=Europe%2FIstanbul");
  ASSERT_TRUE(dsn) << dsn.error().message();
  EXPECT_EQ(dsn->location.name(), "Europe/Istanbul");
  auto utc = ParseMysqlDsn("/db");
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->location.name(), "UTC");
}

struct BadDsnCase {
  std::string_view label;
  std::string_view dsn;
  // The entire message, compared for equality, so rewording an error in mysql_dsn.cc means
  // changing its rows here.
  std::string_view error;
};

// Each DSN holds the password Sekr3t-pw, some of them where a message might have quoted it.
const BadDsnCase kBadDsnCases[] = {
    {"no_slash", "u:Sekr3t-pw@tcp(h:1)", "invalid DSN: missing the slash separating the database name"},
    {"empty", "", "invalid DSN: missing the slash separating the database name"},
    {"unterminated_address", "u:Sekr3t-pw@tcp(h:1/db", "invalid DSN: the network address is not terminated by ')'"},
    {"unknown_net", "u:Sekr3t-pw@udp(h:1)/db", "invalid DSN: unknown network type (tcp and unix are known)"},
    {"password_without_at", "u:Sekr3t-pw/db", "invalid DSN: unknown network type (tcp and unix are known)"},
    {"port_not_a_number", "u:Sekr3t-pw@tcp(h:x1)/db", "invalid DSN: the port of the tcp address is not a number from 1 to 65535"},
    {"port_is_the_password", "u:pw@tcp(h:Sekr3t-pw)/db", "invalid DSN: the port of the tcp address is not a number from 1 to 65535"},
    {"port_too_large", "u:Sekr3t-pw@tcp(h:65536)/db", "invalid DSN: the port of the tcp address is not a number from 1 to 65535"},
    {"port_zero", "tcp(h:0)/db", "invalid DSN: the port of the tcp address is not a number from 1 to 65535"},
    {"port_empty", "tcp(h:)/db", "invalid DSN: the port of the tcp address is not a number from 1 to 65535"},
    {"ipv6_unclosed", "u:Sekr3t-pw@tcp([::1:5)/db", "invalid DSN: the IPv6 address of the tcp address lacks its ']'"},
    {"ipv6_trailing", "u:Sekr3t-pw@tcp([::1]Sekr3t-pw)/db", "invalid DSN: unexpected text after the ']' of the tcp address"},
    {"bad_escape_in_database", "u:Sekr3t-pw@/d%zzb", "invalid DSN: bad percent escape in the database name"},
    {"cut_escape_in_database", "u:Sekr3t-pw@/db%2", "invalid DSN: bad percent escape in the database name"},
    {"bad_escape_in_value", "u:Sekr3t-pw@/db?loc=Sekr3t-pw%2", "invalid DSN: bad percent escape in the value of parameter \"loc\""},
    {"bad_escape_in_unknown_parameter", "/db?parseTime=true&Sekr3t-pw=%zz",
     "invalid DSN: bad percent escape in the value of parameter number 2"},
    {"bad_escape_after_encoded_password", "/db?password=%53%65%6B%72%33%74%2D%70%77%zz",
     "invalid DSN: bad percent escape in the value of parameter number 1"},
    {"bad_parse_time", "u:Sekr3t-pw@/db?parseTime=Sekr3t-pw",
     "invalid DSN: the value of parameter \"parseTime\" is not a boolean (true, false, 1 or 0)"},
    {"unknown_zone", "u:Sekr3t-pw@/db?loc=Sekr3t-pw",
     "invalid DSN: parameter \"loc\" names no known time zone (an IANA name, UTC or Local)"},
    {"bad_timeout", "u:Sekr3t-pw@/db?timeout=10", "invalid DSN: invalid value for parameter \"timeout\": missing unit in duration"},
    {"timeout_is_the_password", "u:Sekr3t-pw@/db?readTimeout=Sekr3t-pw",
     "invalid DSN: invalid value for parameter \"readTimeout\": invalid duration"},
    {"unknown_unit", "u:Sekr3t-pw@/db?writeTimeout=3Sekr3t-pw",
     "invalid DSN: invalid value for parameter \"writeTimeout\": unknown unit in duration (ns, us, ms, s, m and h are known)"},
    {"negative_timeout", "u:Sekr3t-pw@/db?readTimeout=-1s", "invalid DSN: parameter \"readTimeout\" must not be negative"},
    {"empty_charset", "u:Sekr3t-pw@/db?charset=", "invalid DSN: the charset parameter is empty"},
};

class BadDsnTest : public ::testing::TestWithParam<BadDsnCase> {};

TEST_P(BadDsnTest, SaysWhatIsWrongWithoutThePassword) {
  const BadDsnCase& c = GetParam();
  auto got = ParseMysqlDsn(c.dsn);
  ASSERT_FALSE(got) << "parsed " << c.dsn;
  EXPECT_EQ(got.error().message(), c.error);
  // The equality above compares only with the table. This check fails as well when an expected
  // message itself quotes the password.
  EXPECT_THAT(got.error().message(), Not(HasSubstr("Sekr3t")));
  // The escaped spelling does not contain "Sekr3t", so a message quoting the raw parameter would
  // pass the check above.
  EXPECT_THAT(got.error().message(), Not(HasSubstr("%53%65%6B")));
}

INSTANTIATE_TEST_SUITE_P(MysqlDsn, BadDsnTest, ::testing::ValuesIn(kBadDsnCases), CaseLabel<BadDsnCase>);

// Has no label, so its tests are numbered by their position in the list below.
struct DurationCase {
  std::string_view text;
  nanoseconds want;
};

class DurationTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationTest, ReadsGoDurations) {
  auto got = ParseGoDuration(GetParam().text);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, GetParam().want);
}

// The sums behind the rows: 1.5 * 3600 = 5400 seconds, and 2h45m10s is 7200 + 2700 + 10 = 9910.
// ".5s" has no digit before the point, which is allowed as long as one follows it.
INSTANTIATE_TEST_SUITE_P(MysqlDsn, DurationTest,
                         ::testing::Values(DurationCase{"0", nanoseconds(0)}, DurationCase{"30s", seconds(30)},
                                           DurationCase{"1m", seconds(60)}, DurationCase{"500ms", milliseconds(500)},
                                           DurationCase{"1.5h", seconds(5400)},
                                           DurationCase{"2h45m10s", seconds(9910)},
                                           DurationCase{"1us", nanoseconds(1000)},
                                           DurationCase{"7\xC2\xB5s", nanoseconds(7000)},
                                           DurationCase{"15ns", nanoseconds(15)},
                                           DurationCase{".5s", milliseconds(500)},
                                           DurationCase{"-2s", seconds(-2)}));

TEST(MysqlDsn, RejectsBadDurations) {
  // The texts fail at different steps: "s" and ".s" have no digit, "1" has no unit and "1x" an
  // unknown one, "1.s." leaves a lone '.' for the second round, and "-" is empty after its sign.
  // The twenty nines overflow while digits are read, 3000000h only when multiplied by the hour.
  for (std::string_view text : {"", "s", "1", "1x", "1.s.", ".s", "-", "99999999999999999999h", "3000000h"}) {
    EXPECT_FALSE(ParseGoDuration(text)) << text;
  }
}

struct TimeCase {
  std::string_view label;
  std::string_view text;
  std::string_view zone;
  std::string_view want;  // RFC 3339 with the offset kept
};

// The two Berlin rows differ only in the month and expect +01:00 and +02:00, so the offset must
// come from the date read and not from the zone alone. The row "millis" expects ".120" to be
// written back as ".12".
const TimeCase kTimeCases[] = {
    {"date_utc", "2024-02-29", "UTC", "2024-02-29T00:00:00Z"},
    {"datetime_utc", "2024-01-15 10:20:30", "UTC", "2024-01-15T10:20:30Z"},
    {"micros", "2024-01-15 10:20:30.123456", "UTC", "2024-01-15T10:20:30.123456Z"},
    {"millis", "2024-01-15 10:20:30.120", "UTC", "2024-01-15T10:20:30.12Z"},
    {"istanbul", "2024-01-15 10:20:30", "Europe/Istanbul", "2024-01-15T10:20:30+03:00"},
    {"berlin_winter", "2024-01-15 10:20:30", "Europe/Berlin", "2024-01-15T10:20:30+01:00"},
    {"berlin_summer", "2024-07-15 10:20:30", "Europe/Berlin", "2024-07-15T10:20:30+02:00"},
    {"new_york", "1999-12-31 23:59:59", "America/New_York", "1999-12-31T23:59:59-05:00"},
    // In the spring-forward gap of New York, but not in UTC, the zone every connection reads in.
    {"gap_read_in_utc", "2024-03-10 02:30:00", "UTC", "2024-03-10T02:30:00Z"},
    {"first_year", "0001-01-01 00:00:00", "UTC", "0001-01-01T00:00:00Z"},
    {"last_instant", "9999-12-31 23:59:59.999999", "UTC", "9999-12-31T23:59:59.999999Z"},
};

class MysqlTimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(MysqlTimeTest, ReadsWallClockInZone) {
  const TimeCase& c = GetParam();
  absl::TimeZone zone;
  // A failed load leaves UTC in `zone`, so going on would test the wrong zone; the ASSERT stops
  // the test instead.
  ASSERT_TRUE(absl::LoadTimeZone(absl::string_view(c.zone.data(), c.zone.size()), &zone));
  auto got = ParseMysqlTime(c.text, zone);
  ASSERT_TRUE(got) << got.error().message();
  // One string covers seconds, fraction and offset together, but relies on FormatRfc3339Nano being
  // right as well.
  EXPECT_EQ(FormatRfc3339Nano(*got), c.want);
}

INSTANTIATE_TEST_SUITE_P(MysqlDsn, MysqlTimeTest, ::testing::ValuesIn(kTimeCases), CaseLabel<TimeCase>);

// Looks at the raw fields without the formatter, so an error there cannot hide one in the parser.
TEST(MysqlDsn, TimeInstantIsTheZonesReading) {
  absl::TimeZone berlin;
  ASSERT_TRUE(absl::LoadTimeZone("Europe/Berlin", &berlin));
  auto got = ParseMysqlTime("2024-07-15 10:20:30", berlin);
  ASSERT_TRUE(got);
  // 08:20:30 UTC
  EXPECT_EQ(got->seconds.time_since_epoch().count(), 1721031630);
  // The offset is in seconds and positive east of UTC: two hours of summer time make 7200, and
  // 10:20:30 less two hours is the instant checked above.
  EXPECT_EQ(got->offset_seconds, 7200);
}

struct BadTimeCase {
  std::string_view text;
  std::string_view error;
};

class BadMysqlTimeTest : public ::testing::TestWithParam<BadTimeCase> {};

// Unlike the DSN errors, these messages quote the input, so each row repeats its text inside the
// expected error.
TEST_P(BadMysqlTimeTest, NamesTheText) {
  auto got = ParseMysqlTime(GetParam().text, absl::UTCTimeZone());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), GetParam().error);
}

// The form is checked before the ranges and the month before the day, hence the message each row
// expects: "2024-01-15T10:20:30" has a good date but no space at index 10, "2024-01-15 10:20" is
// shorter than 19 characters, and "0000-00-00" has the right form and fails on its month.
INSTANTIATE_TEST_SUITE_P(
    MysqlDsn, BadMysqlTimeTest,
    ::testing::Values(BadTimeCase{"", "parsing time \"\" : not in the form YYYY-MM-DD"},
                      BadTimeCase{"2024-1-15", "parsing time \"2024-1-15\" : not in the form YYYY-MM-DD"},
                      BadTimeCase{"2024-01-15T10:20:30", "parsing time \"2024-01-15T10:20:30\" : not in the form YYYY-MM-DD HH:MM:SS"},
                      BadTimeCase{"2024-01-15 10:20", "parsing time \"2024-01-15 10:20\" : not in the form YYYY-MM-DD HH:MM:SS"},
                      BadTimeCase{"2024-01-15 10:20:30.", "parsing time \"2024-01-15 10:20:30.\" : the fraction of a second is not 1 to 9 digits"},
                      BadTimeCase{"2024-01-15 10:20:30.1x", "parsing time \"2024-01-15 10:20:30.1x\" : the fraction of a second is not 1 to 9 digits"},
                      BadTimeCase{"2024-00-15", "parsing time \"2024-00-15\" : month out of range"},
                      BadTimeCase{"2023-02-29", "parsing time \"2023-02-29\" : day out of range"},
                      BadTimeCase{"2024-01-00", "parsing time \"2024-01-00\" : day out of range"},
                      BadTimeCase{"0000-00-00 10:00:00", "parsing time \"0000-00-00 10:00:00\" : month out of range"},
                      BadTimeCase{"0000-00-00", "parsing time \"0000-00-00\" : month out of range"},
                      BadTimeCase{"2024-01-15 24:00:00", "parsing time \"2024-01-15 24:00:00\" : hour out of range"},
                      BadTimeCase{"2024-01-15 10:60:00", "parsing time \"2024-01-15 10:60:00\" : minute out of range"},
                      BadTimeCase{"2024-01-15 10:00:60", "parsing time \"2024-01-15 10:00:60\" : second out of range"}));

}  // namespace
}  // namespace ravlen
