// Points in time that keep the UTC offset they were given or created with, and their RFC 3339 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ravlen {

// Seconds and nanoseconds are kept apart so that every year from 0001 to 9999 fits.
struct TimeWithOffset {
  std::chrono::sys_seconds seconds;  // the instant, whole seconds since the epoch in UTC
  int32_t nanos = 0;                 // 0 to 999,999,999 after `seconds`
  int32_t offset_seconds = 0;        // east of UTC

  friend bool operator==(const TimeWithOffset&, const TimeWithOffset&) = default;
};

// Now, with the machine's local UTC offset.
TimeWithOffset LocalNow();

// "YYYY-MM-DDTHH:MM:SS", then "." and up to nine fractional digits with trailing zeros removed (no
// point when none remain), then "Z" for a zero offset or "+HH:MM"/"-HH:MM".
std::string FormatRfc3339Nano(const TimeWithOffset& time);

// Reads the RFC 3339 form written above (any fraction of one to nine digits, "Z" or an offset).
Result<TimeWithOffset> ParseRfc3339(std::string_view text);

// Reads "YYYY-MM-DDTHHMMSS" as a UTC time; anything else is not a time.
Result<TimeWithOffset> ParseCompactUtc(std::string_view text);

}  // namespace ravlen
