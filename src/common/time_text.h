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

// The wall-clock reading of a point in time at its own offset.
struct CivilFields {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanos = 0;
};

CivilFields LocalFields(const TimeWithOffset& time);

// The point in time whose reading at `offset_seconds` is `fields`; false when a field is out of range.
bool MakeTime(const CivilFields& fields, int32_t offset_seconds, TimeWithOffset& out);

// Reads exactly `count` decimal digits at `pos`.
bool ReadFixedDigits(std::string_view text, size_t pos, size_t count, int& value);

// Reads "." and one or more digits at `pos` into nanoseconds (digits past the ninth are dropped),
// moving `pos` past them; `digit_count` receives how many digits there were.
bool ReadFraction(std::string_view text, size_t& pos, int32_t& nanos, size_t* digit_count = nullptr);

// Reads a whole text "HH:MM:SS" with an optional fraction of any length as a time of day on
// 0000-01-01, hours 00 to 23; `one_digit_hour` also takes "H:MM:SS".
bool ParseTimeOfDay(std::string_view text, bool one_digit_hour, CivilFields& fields);

// Appends `value` in decimal, zero-padded to `width` digits.
void AppendPadded(std::string& out, unsigned value, int width);

// Appends "." and the first `max_digits` fractional digits of `nanos` with trailing zeros removed;
// nothing when no digit remains.
void AppendFraction(std::string& out, int32_t nanos, int max_digits);

// "YYYY-MM-DD".
void AppendIsoDate(std::string& out, const CivilFields& fields);
// "HH:MM:SS", then "." and up to `fraction_digits` digits, cut and with trailing zeros removed.
void AppendClock(std::string& out, const CivilFields& fields, int fraction_digits);

// Now, with the machine's local UTC offset.
TimeWithOffset LocalNow();

// "YYYY-MM-DDTHH:MM:SS", then "." and up to nine fractional digits with trailing zeros removed (no
// point when none remain), then "Z" for a zero offset or "+HH:MM"/"-HH:MM".
std::string FormatRfc3339Nano(const TimeWithOffset& time);
void AppendRfc3339Nano(std::string& out, const TimeWithOffset& time);

// Reads the RFC 3339 form written above (any fraction of one to nine digits, "Z" or an offset), also
// with the negative years AppendRfc3339Nano writes for times before the year 0.
Result<TimeWithOffset> ParseRfc3339(std::string_view text);

// Reads a date, a clock and a UTC offset as SQL Server prints a datetimeoffset: "YYYY-MM-DD
// HH:MM:SS[.fraction] +HH:MM", years 0001 to 9999, a fraction of one to nine digits. A "T" in place
// of the first blank, no blank before the offset and an offset without its colon ("+0200", as
// Snowflake prints one) read the same, since drivers differ there. False for any other text and for
// fields out of range.
bool ParseDateTimeOffsetText(std::string_view text, TimeWithOffset& out);

// A time of day or a duration, as a text "[-]HH:MM:SS[.fraction]" whose hours may pass 23 (MySQL's
// TIME runs from -838:59:59 to 838:59:59; PostgreSQL's time reaches 24:00:00).
struct ClockReading {
  bool negative = false;
  int64_t hours = 0;
  int minute = 0;
  int second = 0;
  int32_t nanos = 0;
};

// Reads that text: hours of one to nine digits, minutes and seconds of two, a fraction of any length
// (digits past the ninth are dropped).
bool ParseClockText(std::string_view text, ClockReading& out);

// Writes it back with at least two hour digits and up to `max_fraction_digits` fractional digits,
// cut, trailing zeros removed; a negative zero is written without its sign.
void AppendClockText(std::string& out, const ClockReading& clock, int max_fraction_digits);

// From 00:00:00 to 24:00:00 inclusive: what a time-of-day type holds.
bool IsTimeOfDay(const ClockReading& clock);

// A date or date-time text "YYYY-MM-DD[ HH:MM:SS[.fraction]]" whose year, month or day is zero:
// MySQL's zero dates, which no calendar holds.
bool IsZeroDateText(std::string_view text);

// Reads "YYYY-MM-DDTHHMMSS" as a UTC time; anything else is not a time.
Result<TimeWithOffset> ParseCompactUtc(std::string_view text);

}  // namespace ravlen
