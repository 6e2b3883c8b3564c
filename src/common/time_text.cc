#include "common/time_text.h"

#include <ctime>

#include <fmt/format.h>

#include "common/text.h"

namespace ravlen {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Reads exactly `count` decimal digits at `pos`.
bool ReadDigits(std::string_view text, size_t pos, size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

struct CivilTime {
  int year, month, day, hour, minute, second;
};

// Reads the "YYYY-MM-DDT" that both accepted forms start with.
bool ReadDatePart(std::string_view text, CivilTime& civil) {
  return ReadDigits(text, 0, 4, civil.year) && text[4] == '-' && ReadDigits(text, 5, 2, civil.month) &&
         text[7] == '-' && ReadDigits(text, 8, 2, civil.day) && text[10] == 'T';
}

// Validates the fields and returns the UTC instant they name, were they UTC.
bool ToInstant(const CivilTime& civil, std::chrono::sys_seconds& out) {
  const std::chrono::year_month_day date{std::chrono::year{civil.year},
                                         std::chrono::month{static_cast<unsigned>(civil.month)},
                                         std::chrono::day{static_cast<unsigned>(civil.day)}};
  if (!date.ok() || civil.hour > 23 || civil.minute > 59 || civil.second > 59) return false;
  out = std::chrono::sys_days{date} + std::chrono::hours{civil.hour} + std::chrono::minutes{civil.minute} +
        seconds{civil.second};
  return true;
}

}  // namespace

TimeWithOffset LocalNow() {
  const auto now = std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  const auto whole = std::chrono::floor<seconds>(now);
  const std::time_t now_seconds = std::chrono::system_clock::to_time_t(whole);
  std::tm local{};
  localtime_r(&now_seconds, &local);
  return TimeWithOffset{.seconds = whole,
                        .nanos = static_cast<int32_t>((now - whole).count()),
                        .offset_seconds = static_cast<int32_t>(local.tm_gmtoff)};
}

std::string FormatRfc3339Nano(const TimeWithOffset& time) {
  const auto local = time.seconds + seconds{time.offset_seconds};
  const auto day_start = std::chrono::floor<days>(local);
  const std::chrono::year_month_day date{day_start};
  const std::chrono::hh_mm_ss<seconds> clock{local - day_start};

  std::string text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (time.nanos != 0) {
    std::string digits = fmt::format("{:09d}", time.nanos);
    digits.erase(digits.find_last_not_of('0') + 1);
    text += '.';
    text += digits;
  }
  if (time.offset_seconds == 0) {
    text += 'Z';
  } else {
    const int32_t minutes = (time.offset_seconds < 0 ? -time.offset_seconds : time.offset_seconds) / 60;
    fmt::format_to(std::back_inserter(text), "{}{:02d}:{:02d}", time.offset_seconds < 0 ? '-' : '+', minutes / 60,
                   minutes % 60);
  }
  return text;
}

Result<TimeWithOffset> ParseRfc3339(std::string_view text) {
  auto not_a_time = [&] { return Fail("parsing time {} as RFC 3339: not a valid time", Quote(text)); };
  CivilTime civil{};
  if (text.size() < 20 || !ReadDatePart(text, civil) || !ReadDigits(text, 11, 2, civil.hour) || text[13] != ':' ||
      !ReadDigits(text, 14, 2, civil.minute) || text[16] != ':' || !ReadDigits(text, 17, 2, civil.second)) {
    return not_a_time();
  }
  size_t pos = 19;
  int64_t fraction_ns = 0;
  if (text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) fraction_ns = fraction_ns * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0 || digits > 9) return not_a_time();
    for (size_t i = digits; i < 9; ++i) fraction_ns *= 10;
  }
  int32_t offset_seconds = 0;
  if (pos < text.size() && text[pos] == 'Z' && pos + 1 == text.size()) {
    offset_seconds = 0;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') && text[pos + 3] == ':') {
    int hours = 0;
    int minutes = 0;
    if (!ReadDigits(text, pos + 1, 2, hours) || !ReadDigits(text, pos + 4, 2, minutes) || hours > 23 ||
        minutes > 59) {
      return not_a_time();
    }
    offset_seconds = (hours * 3600 + minutes * 60) * (text[pos] == '-' ? -1 : 1);
  } else {
    return not_a_time();
  }
  std::chrono::sys_seconds wall;
  if (!ToInstant(civil, wall)) return not_a_time();
  return TimeWithOffset{.seconds = wall - seconds{offset_seconds},
                        .nanos = static_cast<int32_t>(fraction_ns),
                        .offset_seconds = offset_seconds};
}

Result<TimeWithOffset> ParseCompactUtc(std::string_view text) {
  CivilTime civil{};
  if (text.size() != 17 || !ReadDatePart(text, civil) || !ReadDigits(text, 11, 2, civil.hour) ||
      !ReadDigits(text, 13, 2, civil.minute) || !ReadDigits(text, 15, 2, civil.second)) {
    return Fail("parsing time {}: not in the form YYYY-MM-DDTHHMMSS", Quote(text));
  }
  std::chrono::sys_seconds instant;
  if (!ToInstant(civil, instant)) return Fail("parsing time {}: out of range", Quote(text));
  return TimeWithOffset{.seconds = instant};
}

}  // namespace ravlen
