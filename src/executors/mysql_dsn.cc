/*
 * Turns a connection string of the form user:password@net(address)/database?parameters into a
 * MysqlDsn, and reads the durations and date texts that go with it. ParseMysqlDsn finds the slash
 * before the database name first, then cuts the user info and network part to its left and the
 * database and parameters to its right. The helpers write into the one MysqlDsn being built, so a
 * part the string leaves out keeps its initial value, and the first failure ends the parse.
 * ParseGoDuration serves the timeout parameters; ParseMysqlTime works apart from the string and
 * shares no state with it.
 */
#include "executors/mysql_dsn.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>

#include "common/text.h"

namespace ravlen {
namespace {

using std::chrono::nanoseconds;

// Answers -1 for a character that is no hex digit; PercentDecode tells a bad escape by that sign.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; query values also read '+' as a space, as HTML forms write it.
bool PercentDecode(std::string_view text, bool plus_is_space, std::string& out) {
  // The caller may pass the same string again and again, as ParseParams does, so earlier text has
  // to go first. After a failure it holds the part decoded so far.
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text, so "%4" at the end fails here instead of being read
      // past the end.
      if (i + 2 >= text.size()) return false;
      const int high = HexDigit(text[i + 1]);
      const int low = HexDigit(text[i + 2]);
      if (high < 0 || low < 0) return false;
      // For "%2F" the digits are 2 and 15, and 2 * 16 + 15 = 47 is the slash. The index then skips
      // the two digits, and the loop's own step passes the '%'.
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

// Callers pass fixed wording as the reason, never a piece of the connection string, so that no
// password reaches a message.
std::unexpected<Error> InvalidDsn(std::string_view reason) { return Fail("invalid DSN: {}", reason); }

// Leaves `port` untouched unless the whole text is a number from 1 to 65535. Comparing `end` with
// the end of the text refuses "3306x"; an empty text or a number too large for unsigned is refused
// through `ec`.
bool ParsePort(std::string_view text, uint16_t& port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// host:port, [ipv6]:port, a bare IPv6 address, or a host alone; the port defaults to 3306.
Status ParseTcpAddress(std::string_view address, MysqlDsn& dsn) {
  const auto bad_port = [] { return InvalidDsn("the port of the tcp address is not a number from 1 to 65535"); };
  std::string_view host = address;
  std::string_view port;
  bool has_port = false;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return InvalidDsn("the IPv6 address of the tcp address lacks its ']'");
    // For "[::1]:3307" the bracket closes at 4, so the host is the three characters "::1" and the
    // rest is ":3307". The brackets are not part of the host.
    host = address.substr(1, close - 1);
    const std::string_view rest = address.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return InvalidDsn("unexpected text after the ']' of the tcp address");
      port = rest.substr(1);
      has_port = true;
    }
  } else if (const size_t colon = address.find(':');
             colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    has_port = true;
  }
  // More than one colon and no brackets: an IPv6 address without a port.
  if (has_port && !ParsePort(port, dsn.port)) return bad_port();
  // An empty host keeps the one `dsn` already has, so ":3307" changes the port alone. A colon with
  // nothing after it, as in "db:", has failed above as a bad port.
  if (!host.empty()) dsn.host = host;
  return {};
}

// Parameters that ravlen reads. Messages name only these: the text of any other parameter, and
// every value, may hold a secret meant for another client of the same string.
constexpr std::string_view kKnownParams[] = {"parseTime", "loc", "charset", "timeout", "readTimeout", "writeTimeout"};

Result<bool> ParseBoolParam(std::string_view key, std::string_view value) {
  if (value == "1" || EqualsIgnoreCase(value, "true")) return true;
  if (value == "0" || EqualsIgnoreCase(value, "false")) return false;
  return Fail("invalid DSN: the value of parameter {} is not a boolean (true, false, 1 or 0)", Quote(key));
}

// Answers an empty optional for a zero duration, so "0" and an absent parameter come out alike;
// for the read and write timeouts Connect then sets no client option. The messages name the key
// but leave the value out.
Result<std::optional<nanoseconds>> ParseTimeoutParam(std::string_view key, std::string_view value) {
  auto duration = ParseGoDuration(value);
  if (!duration) return Fail("invalid DSN: invalid value for parameter {}: {}", Quote(key), duration.error().message());
  if (duration->count() < 0) return Fail("invalid DSN: parameter {} must not be negative", Quote(key));
  if (duration->count() == 0) return std::optional<nanoseconds>{};  // zero means no limit
  return std::optional<nanoseconds>{*duration};
}

// Reads the pairs from left to right, so the last of several equal keys wins. Keys are compared as
// written, in exact case and without percent-decoding.
Status ParseParams(std::string_view query, MysqlDsn& dsn) {
  std::string value;
  // The number also counts pairs that are skipped for lack of an '=', so that the one in a message
  // matches the position in the string.
  for (int number = 1; !query.empty(); ++number) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = pair.substr(0, eq);
    // Decoding comes before the key is looked at, so a bad escape fails the parse even in a
    // parameter that is otherwise ignored.
    if (!PercentDecode(pair.substr(eq + 1), true, value)) {
      if (std::ranges::find(kKnownParams, key) == std::end(kKnownParams)) {
        return Fail("invalid DSN: bad percent escape in the value of parameter number {}", number);
      }
      return Fail("invalid DSN: bad percent escape in the value of parameter {}", Quote(key));
    }
    if (key == "parseTime") {
      auto parsed = ParseBoolParam(key, value);
      if (!parsed) return std::unexpected(std::move(parsed).error());
      dsn.parse_time = *parsed;
    } else if (key == "loc") {
      // These two names are matched in exact case before the zone database is asked. The name is
      // kept beside the zone as the string gave it, after decoding.
      if (value == "UTC") {
        dsn.location = absl::UTCTimeZone();
      } else if (value == "Local") {
        dsn.location = absl::LocalTimeZone();
      } else if (!absl::LoadTimeZone(absl::string_view(value.data(), value.size()), &dsn.location)) {
        return Fail("invalid DSN: parameter \"loc\" names no known time zone (an IANA name, UTC or Local)");
      }
      dsn.location_name = value;
    } else if (key == "charset") {
      if (value.empty()) return InvalidDsn("the charset parameter is empty");
      dsn.charset = value;
    } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
      auto parsed = ParseTimeoutParam(key, value);
      if (!parsed) return std::unexpected(std::move(parsed).error());
      (key == "timeout" ? dsn.timeout : key == "readTimeout" ? dsn.read_timeout : dsn.write_timeout) = *parsed;
    }
    // Anything else (allowAllFiles among them) is for other clients of the same string.
  }
  return {};
}

}  // namespace

Result<MysqlDsn> ParseMysqlDsn(std::string_view text) {
  MysqlDsn dsn;
  // The search for '?' starts at the last '@', so that a '?' in the password does not count as the
  // start of the parameters.
  size_t at = text.rfind('@');
  const size_t query_start = text.find('?', at == std::string_view::npos ? 0 : at);
  // The last slash before the parameters is the separator: in "u@unix(/run/my.sock)/shop" the
  // slashes of the socket path come earlier, and in "u@/shop?loc=Europe/Berlin" the zone's slash
  // comes after the '?'.
  const size_t slash = text.rfind('/', query_start == std::string_view::npos ? std::string_view::npos : query_start);
  if (slash == std::string_view::npos) return InvalidDsn("missing the slash separating the database name");

  // The '@' found above may sit in a parameter value; the user info ends before the slash.
  at = slash == 0 ? std::string_view::npos : text.rfind('@', slash - 1);
  // A slash at position 0 is handled apart because slash - 1 would wrap to npos, and the search
  // would then accept an '@' from the parameters.
  if (at != std::string_view::npos) {
    const std::string_view user_info = text.substr(0, at);
    // The first colon ends the user name, so a password may hold ':' and, as the last '@' before
    // the slash was taken, '@' too. Neither name nor password is percent-decoded.
    const size_t colon = user_info.find(':');
    dsn.user = user_info.substr(0, colon);
    if (colon != std::string_view::npos) dsn.password = user_info.substr(colon + 1);
  }

  const size_t net_start = at == std::string_view::npos ? 0 : at + 1;
  std::string_view net = text.substr(net_start, slash - net_start);
  std::string_view address;
  bool has_address = false;
  // An address counts only inside parentheses: "db:3306" without them is read as a network name
  // and refused below. Finding '(' also proves that `net` is not empty, which back() needs.
  if (const size_t open = net.find('('); open != std::string_view::npos) {
    if (net.back() != ')') return InvalidDsn("the network address is not terminated by ')'");
    address = net.substr(open + 1, net.size() - open - 2);
    net = net.substr(0, open);
    has_address = true;
  }
  if (net.empty() || net == "tcp") {
    dsn.net = MysqlNet::kTcp;
    if (has_address) {
      if (auto parsed = ParseTcpAddress(address, dsn); !parsed) return std::unexpected(std::move(parsed).error());
    }
  } else if (net == "unix") {
    dsn.net = MysqlNet::kUnix;
    dsn.socket_path = has_address && !address.empty() ? address : "/tmp/mysql.sock";
  } else {
    return InvalidDsn("unknown network type (tcp and unix are known)");
  }

  // The name ends at the first '?' after the slash and is percent-decoded with '+' left as it is.
  // A slash within the name has to be written %2F, or it would be taken for the separator.
  const size_t db_end = text.find('?', slash + 1);
  if (!PercentDecode(text.substr(slash + 1, db_end == std::string_view::npos ? db_end : db_end - slash - 1), false,
                     dsn.database)) {
    return InvalidDsn("bad percent escape in the database name");
  }
  if (db_end != std::string_view::npos) {
    if (auto parsed = ParseParams(text.substr(db_end + 1), dsn); !parsed) {
      return std::unexpected(std::move(parsed).error());
    }
  }
  return dsn;
}

// Adds up number-and-unit parts, so "1h30m" is 3600 s + 1800 s = 5400 s in nanoseconds. One sign
// may lead and covers the whole sum; a bare "0" is the only number accepted without a unit.
Result<nanoseconds> ParseGoDuration(std::string_view text) {
  // Messages leave the text out, as they do every value of a connection string.
  const auto invalid = [] { return Fail("invalid duration"); };
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest == "0") return nanoseconds{0};
  if (rest.empty()) return invalid();

  struct Unit {
    std::string_view name;
    int64_t nanos;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\xC2\xB5s", 1'000},  // micro sign
      {"\xCE\xBCs", 1'000},  // Greek small mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t total = 0;
  while (!rest.empty()) {
    int64_t whole = 0;
    size_t pos = 0;
    bool any_digit = false;
    while (pos < rest.size() && rest[pos] >= '0' && rest[pos] <= '9') {
      // Tested before each digit is added, so that whole * 10 + 9 still fits; a longer number is
      // refused rather than wrapped.
      if (whole > (kMax - 9) / 10) return invalid();
      whole = whole * 10 + (rest[pos] - '0');
      ++pos;
      any_digit = true;
    }
    long double fraction = 0;
    if (pos < rest.size() && rest[pos] == '.') {
      ++pos;
      long double scale = 1;
      while (pos < rest.size() && rest[pos] >= '0' && rest[pos] <= '9') {
        scale /= 10;
        fraction += (rest[pos] - '0') * scale;
        ++pos;
        any_digit = true;
      }
    }
    // Digits on either side of the point are enough, so ".5s" and "1.s" pass while "." and "s"
    // fail.
    if (!any_digit) return invalid();
    size_t unit_end = pos;
    // A unit runs up to the next digit or point and is compared whole, so "ms" is never read as
    // "m" followed by "s".
    while (unit_end < rest.size() && rest[unit_end] != '.' && (rest[unit_end] < '0' || rest[unit_end] > '9')) {
      ++unit_end;
    }
    const std::string_view unit_name = rest.substr(pos, unit_end - pos);
    if (unit_name.empty()) return Fail("missing unit in duration");
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unit_name) unit = &candidate;
    }
    if (unit == nullptr) return Fail("unknown unit in duration (ns, us, ms, s, m and h are known)");
    // Dividing the limit avoids an overflowing product: for hours the largest whole number is
    // 2562047. What the fraction adds below is cut to whole nanoseconds.
    if (whole > kMax / unit->nanos) return invalid();
    const int64_t part = whole * unit->nanos + static_cast<int64_t>(fraction * unit->nanos);
    if (part > kMax - total) return invalid();
    total += part;
    rest.remove_prefix(unit_end);
  }
  // The total was kept from 0 to the int64_t maximum, so negating it cannot overflow.
  return nanoseconds{negative ? -total : total};
}

// Accepts a date alone, read as midnight, or a date and time with up to nine fraction digits, and
// takes the text as wall-clock time in `zone`. The form is checked first and the ranges after it,
// so "0000-00-00" passes the form and fails as a month out of range.
Result<TimeWithOffset> ParseMysqlTime(std::string_view text, const absl::TimeZone& zone) {
  const auto bad = [&](std::string_view reason) { return Fail("parsing time {} : {}", Quote(text), reason); };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test stands before text[4] and text[7] are read; the time part below does the same
  // with 19 characters.
  if (!ReadFixedDigits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !ReadFixedDigits(text, 5, 2, month) ||
      text[7] != '-' || !ReadFixedDigits(text, 8, 2, day)) {
    return bad("not in the form YYYY-MM-DD");
  }
  int32_t nanos = 0;
  if (text.size() > 10) {
    if (text.size() < 19 || text[10] != ' ' || !ReadFixedDigits(text, 11, 2, hour) || text[13] != ':' ||
        !ReadFixedDigits(text, 14, 2, minute) || text[16] != ':' || !ReadFixedDigits(text, 17, 2, second)) {
      return bad("not in the form YYYY-MM-DD HH:MM:SS");
    }
    if (text.size() > 19) {
      const size_t digits = text.size() - 20;
      if (text[19] != '.' || digits == 0 || digits > 9) return bad("the fraction of a second is not 1 to 9 digits");
      for (size_t i = 20; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return bad("the fraction of a second is not 1 to 9 digits");
        nanos = nanos * 10 + (text[i] - '0');
      }
      // Scales the fraction to nine digits: ".25" gives 25 from two digits, and seven more factors
      // of ten make 250000000 ns.
      for (size_t i = digits; i < 9; ++i) nanos *= 10;
    }
  }
  if (month < 1 || month > 12) return bad("month out of range");
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // The calendar check knows month lengths and leap years, so 2023-02-29 fails here and 2024-02-29
  // passes.
  if (!date.ok()) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");
  if (zone == absl::UTCTimeZone()) {
    // The rows' own zone (the session's is UTC): calendar arithmetic, rather than the zone library's
    // two lookups for every value read.
    const std::chrono::sys_seconds utc = std::chrono::sys_days{date} + std::chrono::hours{hour} +
                                         std::chrono::minutes{minute} + std::chrono::seconds{second};
    return TimeWithOffset{.seconds = utc, .nanos = nanos, .offset_seconds = 0};
  }
  // A wall-clock time that a clock change repeats takes the offset from before the change, and one
  // that it skips becomes the moment of the change. The offset is therefore looked up from the
  // resulting instant, so that both fields agree.
  const absl::Time instant = absl::FromCivil(absl::CivilSecond(year, month, day, hour, minute, second), zone);
  return TimeWithOffset{.seconds = std::chrono::sys_seconds{std::chrono::seconds{absl::ToUnixSeconds(instant)}},
                        .nanos = nanos,
                        .offset_seconds = static_cast<int32_t>(zone.At(instant).offset)};
}

}  // namespace ravlen
