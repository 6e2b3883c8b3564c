// The MySQL connection string `[user[:password]@][net[(addr)]]/dbname[?param=value&...]`, and the
// reading of date and time texts in the zone its `loc` names.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <absl/time/time.h>

#include "common/error.h"
#include "common/time_text.h"

namespace ravlen {

enum class MysqlNet { kTcp, kUnix };

struct MysqlDsn {
  std::string user;      // as written, not percent-decoded
  std::string password;  // as written; never part of a message
  MysqlNet net = MysqlNet::kTcp;
  std::string host = "127.0.0.1";  // kTcp
  uint16_t port = 3306;            // kTcp
  std::string socket_path;         // kUnix
  std::string database;            // percent-decoded
  bool parse_time = false;
  // As given: "UTC", "Local" or an IANA name. Checked, but no value depends on it: DATETIME and DATE
  // are read as the digits they hold, and TIMESTAMP in a UTC session.
  std::string location_name = "UTC";
  absl::TimeZone location = absl::UTCTimeZone();
  std::string charset = "utf8mb4";
  std::optional<std::chrono::nanoseconds> timeout;  // dialing
  std::optional<std::chrono::nanoseconds> read_timeout;
  std::optional<std::chrono::nanoseconds> write_timeout;
};

// Splits at the last '/' before the parameters, which start at the first '?' after the last '@' (so
// that a password may hold any of "/@:?" and a zone name in `loc` may keep its '/'). The user info
// ends at the last '@' before that slash, the user at its first ':'. Messages quote no part of the
// string but the names of the parameters ravlen reads, so no part of a password can reach a log.
Result<MysqlDsn> ParseMysqlDsn(std::string_view dsn);

// A duration as Go writes it: "300ms", "1.5h", "2h45m", "0"; units ns, us (or µs), ms, s, m, h.
Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view text);

// Reads "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS[.fraction]" as the wall-clock reading in `zone`; the
// offset is the zone's at that instant. Zero dates ("0000-00-00", a zero month or day) are no time
// and fail, as does any other reading no calendar holds. Allocates only for its error.
Result<TimeWithOffset> ParseMysqlTime(std::string_view text, const absl::TimeZone& zone);

}  // namespace ravlen
