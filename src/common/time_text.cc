/*
 * Converts between dates, clocks and UTC offsets as text and an instant paired with its offset.
 * Parsers that yield an instant read digit groups with bounds checks, have ToInstant check the
 * calendar ranges, then subtract the offset from the wall-clock reading. Formatting runs the other
 * way: LocalFields adds the offset back and splits the result into calendar fields, and the Put
 * helpers write those into a stack buffer that is appended once. Clock-only texts skip the
 * calendar and keep their own range checks. No state is shared between calls.
 */
#include "common/time_text.h"

#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "common/text.h"

namespace ravlen {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Fields as read from text, without fraction or offset. Nothing here is known to be in range until
// ToInstant has accepted it.
struct CivilTime {
  int year, month, day, hour, minute, second;
};

// The most digits a year may have: PostgreSQL's dates reach the year 5874897.
constexpr size_t kMaxYearDigits = 9;

// Reads the "YYYY-MM-DDT" that both accepted forms start with; a year past 9999 has more digits
// (ISO 8601's expanded years). Answers where the "T" is, or 0.
size_t ReadDatePart(std::string_view text, CivilTime& civil) {
  // The leading digits are counted first because the year's width decides where every later field
  // sits.
  size_t year_digits = 0;
  while (year_digits < text.size() && text[year_digits] >= '0' && text[year_digits] <= '9') ++year_digits;
  // A fifth digit only where the year needs it: "09999" is no year.
  if (year_digits < 4 || year_digits > kMaxYearDigits || (year_digits > 4 && text[0] == '0')) return 0;
  // The year ends here, so "-MM-DDT" takes the next seven characters. For "2024-05-06T" `at` is 4
  // and the answer is 10; a success is never below 10, which leaves 0 free to mean failure.
  const size_t at = year_digits;
  if (text.size() < at + 7 || !ReadFixedDigits(text, 0, year_digits, civil.year) || text[at] != '-' ||
      !ReadFixedDigits(text, at + 1, 2, civil.month) || text[at + 3] != '-' ||
      !ReadFixedDigits(text, at + 4, 2, civil.day) || text[at + 6] != 'T') {
    return 0;
  }
  return at + 6;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back (Howard Hinnant's
// days_from_civil and civil_from_days), written out because std::chrono's year stops at 32767 and
// PostgreSQL's timestamps and dates go on to the years 294276 and 5874897.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of its year.
  year -= month <= 2 ? 1 : 0;
  // Division rounds toward zero, so negative years are shifted by 399 first to get the floor. Year
  // -1 gives era -1 and year_of_era 399, which keeps the unsigned value in 0 to 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // (153 * m + 2) / 5 is the number of days before month m counted from March as 0: April gives
  // 155 / 5 = 31, May 308 / 5 = 61.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 400 years hold 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01: era 4, year_of_era 369, day_of_year 306, day_of_era 135080, and 584388 + 135080 -
  // 719468 = 0.
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

void CivilFromDays(int64_t days_since_epoch, int64_t& year, unsigned& month, unsigned& day) {
  days_since_epoch += 719468;
  // Floors for negative days as DaysFromCivil does for years, so day_of_era stays within 0 to
  // 146096.
  const int64_t era = (days_since_epoch >= 0 ? days_since_epoch : days_since_epoch - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days_since_epoch - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives whole years. The last
  // term matters on the era's final day: 146096 - 100 + 4 - 1 = 145999 gives year 399, where
  // 146000 would give 400.
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Inverts the month formula of DaysFromCivil, with 0 for March. Day 306 gives 1532 / 153 = 10,
  // which becomes January, and the day comes out as 306 - 306 + 1 = 1.
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  // January and February go back to the calendar year they were taken from.
  year = static_cast<int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
}

// Holds for zero and negative years too, since a multiple leaves remainder 0 whatever its sign: 0
// and -4 are leap years.
bool IsLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// `month` must be 1 to 12, as it indexes the table unchecked.
unsigned DaysInMonth(int64_t year, int month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Validates the fields and returns the UTC instant they name, were they UTC.
bool ToInstant(const CivilTime& civil, std::chrono::sys_seconds& out) {
  // The month is tested before DaysInMonth uses it as an index; the short-circuit order must stay.
  // Second 60 is refused, so a leap second does not parse.
  if (civil.month < 1 || civil.month > 12 || civil.day < 1 ||
      static_cast<unsigned>(civil.day) > DaysInMonth(civil.year, civil.month) || civil.hour < 0 || civil.hour > 23 ||
      civil.minute < 0 || civil.minute > 59 || civil.second < 0 || civil.second > 59) {
    return false;
  }
  const int64_t days_since_epoch =
      DaysFromCivil(civil.year, static_cast<unsigned>(civil.month), static_cast<unsigned>(civil.day));
  // The 64-bit day count makes the whole sum 64-bit, which years in the millions need. `out` is
  // written only once all fields have passed.
  out = std::chrono::sys_seconds{seconds{days_since_epoch * 86400 + civil.hour * 3600 + civil.minute * 60 + civil.second}};
  return true;
}

}  // namespace

// Succeeds only if all `count` characters exist and are digits, so callers may afterwards index
// anything before pos + count. On a non-digit, `value` is left holding the digits read so far. A
// count above 9 could overflow the int.
bool ReadFixedDigits(std::string_view text, size_t pos, size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// Works on local copies, so a failure leaves `pos` and `nanos` as they were.
bool ReadFraction(std::string_view text, size_t& pos, int32_t& nanos, size_t* digit_count) {
  if (pos >= text.size() || text[pos] != '.') return false;
  size_t at = pos + 1;
  size_t digits = 0;
  int32_t value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    // Stopping at nine digits keeps the value within int32_t. Later digits are still counted and
    // passed over, so a caller can refuse them by the count.
    if (digits < 9) value = value * 10 + (text[at] - '0');
    ++digits;
    ++at;
  }
  if (digits == 0) return false;
  // Scales a short fraction up to nanoseconds: ".5" reads 5 and is multiplied eight times to
  // 500,000,000.
  for (size_t i = digits; i < 9; ++i) value *= 10;
  nanos = value;
  pos = at;
  if (digit_count) *digit_count = digits;
  return true;
}

bool ParseTimeOfDay(std::string_view text, bool one_digit_hour, CivilFields& fields) {
  // Clears what the caller had and overrides the default year 1, which gives 0000-01-01.
  fields = CivilFields{.year = 0};
  // One hour digit is assumed only when the colon already stands at index 1; otherwise two are
  // demanded, so "7:08:09" fails without the flag.
  const size_t hour_digits = one_digit_hour && text.size() > 1 && text[1] == ':' ? 1 : 2;
  size_t pos = hour_digits;
  // Each colon is checked to exist before it is read, as reading the minutes only proves the text
  // reaches pos + 3.
  if (!ReadFixedDigits(text, 0, hour_digits, fields.hour) || pos >= text.size() || text[pos] != ':' ||
      !ReadFixedDigits(text, pos + 1, 2, fields.minute) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
      !ReadFixedDigits(text, pos + 4, 2, fields.second)) {
    return false;
  }
  pos += 6;
  // Whatever follows the seconds has to be a fraction, and the fraction has to end the text, so a
  // trailing zone or blank is refused.
  if (pos < text.size() && !ReadFraction(text, pos, fields.nanos)) return false;
  return pos == text.size() && fields.hour <= 23 && fields.minute <= 59 && fields.second <= 59;
}

TimeWithOffset LocalNow() {
  const auto now = std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  // Floor, not truncation, keeps the nanoseconds non-negative even for a clock set before 1970.
  const auto whole = std::chrono::floor<seconds>(now);
  const std::time_t now_seconds = std::chrono::system_clock::to_time_t(whole);
  std::tm local{};
  // localtime_r fills the caller's own struct, unlike localtime with its shared one. tm_gmtoff is
  // the offset in force at this moment, daylight saving included.
  localtime_r(&now_seconds, &local);
  return TimeWithOffset{.seconds = whole,
                        .nanos = static_cast<int32_t>((now - whole).count()),
                        .offset_seconds = static_cast<int32_t>(local.tm_gmtoff)};
}

CivilFields LocalFields(const TimeWithOffset& time) {
  const int64_t local = (time.seconds + seconds{time.offset_seconds}).time_since_epoch().count();
  // Rounds down so that second_of_day is never negative: local -1 gives day -1 and second 86399,
  // which is 1969-12-31 23:59:59.
  const int64_t days_since_epoch = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  const int64_t second_of_day = local - days_since_epoch * 86400;
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  CivilFromDays(days_since_epoch, year, month, day);
  return CivilFields{.year = static_cast<int>(year),
                     .month = static_cast<int>(month),
                     .day = static_cast<int>(day),
                     .hour = static_cast<int>(second_of_day / 3600),
                     .minute = static_cast<int>(second_of_day / 60 % 60),
                     .second = static_cast<int>(second_of_day % 60),
                     .nanos = time.nanos};
}

// The inverse of LocalFields. The fraction is checked here because ToInstant does not see it, and
// `out` is untouched on failure.
bool MakeTime(const CivilFields& fields, int32_t offset_seconds, TimeWithOffset& out) {
  std::chrono::sys_seconds wall;
  if (fields.nanos < 0 || fields.nanos > 999'999'999 ||
      !ToInstant(CivilTime{fields.year, fields.month, fields.day, fields.hour, fields.minute, fields.second}, wall)) {
    return false;
  }
  // A reading east of UTC is ahead of it, so the offset is subtracted: 10:00 at +02:00 is 08:00
  // UTC.
  out = TimeWithOffset{.seconds = wall - seconds{offset_seconds}, .nanos = fields.nanos, .offset_seconds = offset_seconds};
  return true;
}

namespace {

// Timestamps are written for every row, so each text is put together in a local buffer and
// appended once, instead of appending its dozen pieces to the string one by one.
char* PutPadded(char* at, unsigned value, int width) {
  // Shortcut for months, days and clock parts, which are nearly all two digits wide.
  if (width == 2 && value < 100) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
    return at + 2;
  }
  // Digits are filled from the right. The width is a minimum: 12345 at width 4 is written in full,
  // 7 becomes "0007". No terminator is written; the returned pointer marks the end.
  char digits[16];
  int start = 16;
  do {
    digits[--start] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && start > 0);
  while (16 - start < width && start > 0) digits[--start] = '0';
  const size_t count = static_cast<size_t>(16 - start);
  std::memcpy(at, digits + start, count);
  return at + count;
}

char* PutFraction(char* at, int32_t nanos, int max_digits) {
  char digits[9];
  int32_t rest = nanos;
  // All nine places are filled, so leading zeros survive: 1 becomes "000000001".
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  // Digits are cut, not rounded, and zeros are trimmed after the cut: 120,000,000 gives ".12",
  // while 1 at six digits leaves nothing, not even the point.
  int count = max_digits < 9 ? max_digits : 9;
  while (count > 0 && digits[count - 1] == '0') --count;
  if (count == 0) return at;
  *at++ = '.';
  std::memcpy(at, digits, static_cast<size_t>(count));
  return at + count;
}

char* PutIsoDate(char* at, const CivilFields& fields) {
  if (fields.year < 0) *at++ = '-';
  // The sign stands outside the four-digit padding, so year -1 is "-0001", the form ParseRfc3339
  // reads back.
  at = PutPadded(at, static_cast<unsigned>(fields.year < 0 ? -fields.year : fields.year), 4);
  *at++ = '-';
  at = PutPadded(at, static_cast<unsigned>(fields.month), 2);
  *at++ = '-';
  return PutPadded(at, static_cast<unsigned>(fields.day), 2);
}

char* PutClock(char* at, const CivilFields& fields, int fraction_digits) {
  at = PutPadded(at, static_cast<unsigned>(fields.hour), 2);
  *at++ = ':';
  at = PutPadded(at, static_cast<unsigned>(fields.minute), 2);
  *at++ = ':';
  at = PutPadded(at, static_cast<unsigned>(fields.second), 2);
  return PutFraction(at, fields.nanos, fraction_digits);
}

// Room for the longest of these texts: a ten-digit year or hour with its sign, nine fraction
// digits and an offset.
constexpr size_t kTimeTextRoom = 64;

}  // namespace

void AppendPadded(std::string& out, unsigned value, int width) {
  // As large as PutPadded's own digit buffer, which caps what it can write.
  char text[16];
  out.append(text, static_cast<size_t>(PutPadded(text, value, width) - text));
}

void AppendFraction(std::string& out, int32_t nanos, int max_digits) {
  // Exactly the point and nine digits.
  char text[10];
  out.append(text, static_cast<size_t>(PutFraction(text, nanos, max_digits) - text));
}

void AppendIsoDate(std::string& out, const CivilFields& fields) {
  char text[kTimeTextRoom];
  out.append(text, static_cast<size_t>(PutIsoDate(text, fields) - text));
}

void AppendClock(std::string& out, const CivilFields& fields, int fraction_digits) {
  char text[kTimeTextRoom];
  out.append(text, static_cast<size_t>(PutClock(text, fields, fraction_digits) - text));
}

void AppendRfc3339Nano(std::string& out, const TimeWithOffset& time) {
  const CivilFields fields = LocalFields(time);
  char text[kTimeTextRoom];
  char* at = PutIsoDate(text, fields);
  *at++ = 'T';
  at = PutClock(at, fields, 9);
  if (time.offset_seconds == 0) {
    *at++ = 'Z';
  } else {
    // The sign is taken off before dividing, so hours and minutes both come out positive: -34200
    // is 570 minutes, written "-09:30".
    const int32_t minutes = (time.offset_seconds < 0 ? -time.offset_seconds : time.offset_seconds) / 60;
    *at++ = time.offset_seconds < 0 ? '-' : '+';
    at = PutPadded(at, static_cast<unsigned>(minutes / 60), 2);
    *at++ = ':';
    at = PutPadded(at, static_cast<unsigned>(minutes % 60), 2);
  }
  out.append(text, static_cast<size_t>(at - text));
}

std::string FormatRfc3339Nano(const TimeWithOffset& time) {
  std::string text;
  AppendRfc3339Nano(text, time);
  return text;
}

Result<TimeWithOffset> ParseRfc3339(std::string_view whole) {
  auto not_a_time = [&] { return Fail("parsing time {} as RFC 3339: not a valid time", Quote(whole)); };
  // Years before 1 are written as the proleptic calendar counts them: 0000 is 1 BC, -0001 is 2 BC.
  const bool negative_year = whole.starts_with('-');
  const std::string_view text = negative_year ? whole.substr(1) : whole;
  CivilTime civil{};
  const size_t t = ReadDatePart(text, civil);
  // Size t + 10 covers "THH:MM:SS" and one character more, so text[pos] below exists even before
  // the offset is looked at.
  if (t == 0 || text.size() < t + 10 || !ReadFixedDigits(text, t + 1, 2, civil.hour) || text[t + 3] != ':' ||
      !ReadFixedDigits(text, t + 4, 2, civil.minute) || text[t + 6] != ':' ||
      !ReadFixedDigits(text, t + 7, 2, civil.second)) {
    return not_a_time();
  }
  size_t pos = t + 9;
  int32_t fraction_ns = 0;
  if (text[pos] == '.') {
    size_t digits = 0;
    // ReadFraction would drop a tenth digit silently; here such a text is refused instead.
    if (!ReadFraction(text, pos, fraction_ns, &digits) || digits > 9) return not_a_time();
  }
  int32_t offset_seconds = 0;
  if (pos < text.size() && text[pos] == 'Z' && pos + 1 == text.size()) {
    offset_seconds = 0;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') && text[pos + 3] == ':') {
    int hours = 0;
    int minutes = 0;
    if (!ReadFixedDigits(text, pos + 1, 2, hours) || !ReadFixedDigits(text, pos + 4, 2, minutes) || hours > 23 ||
        minutes > 59) {
      return not_a_time();
    }
    // The sign covers hours and minutes together: "-09:30" is -34200.
    offset_seconds = (hours * 3600 + minutes * 60) * (text[pos] == '-' ? -1 : 1);
  } else {
    return not_a_time();
  }
  // Must come before ToInstant, which needs the signed year for both the leap-day check and the
  // day count.
  if (negative_year) civil.year = -civil.year;
  std::chrono::sys_seconds wall;
  if (!ToInstant(civil, wall)) return not_a_time();
  return TimeWithOffset{.seconds = wall - seconds{offset_seconds},
                        .nanos = fraction_ns,
                        .offset_seconds = offset_seconds};
}

bool ParseDateTimeOffsetText(std::string_view text, TimeWithOffset& out) {
  CivilFields fields;
  // The length check lets the fixed positions up to index 18 be read without further tests. Year 0
  // is refused here because MakeTime would accept it.
  if (text.size() < 19 || !ReadFixedDigits(text, 0, 4, fields.year) || text[4] != '-' ||
      !ReadFixedDigits(text, 5, 2, fields.month) || text[7] != '-' || !ReadFixedDigits(text, 8, 2, fields.day) ||
      (text[10] != ' ' && text[10] != 'T') || !ReadFixedDigits(text, 11, 2, fields.hour) || text[13] != ':' ||
      !ReadFixedDigits(text, 14, 2, fields.minute) || text[16] != ':' || !ReadFixedDigits(text, 17, 2, fields.second) ||
      fields.year < 1) {
    return false;
  }
  size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    size_t digits = 0;
    if (!ReadFraction(text, pos, fields.nanos, &digits) || digits > 9) return false;
  }
  // Skips one blank at most; a second one then fails the length test below.
  if (pos < text.size() && text[pos] == ' ') ++pos;
  int hours = 0;
  int minutes = 0;
  // "+HH:MM", or "+HHMM" as Snowflake prints a TIMESTAMP_TZ.
  const bool colon = pos + 6 == text.size();
  // The remaining length must be exactly five or six, and this is tested first so that text[pos]
  // is in range. Minutes start at pos + 3 in "+0200" and at pos + 4 in "+02:00".
  if ((!colon && pos + 5 != text.size()) || (text[pos] != '+' && text[pos] != '-') ||
      !ReadFixedDigits(text, pos + 1, 2, hours) || (colon && text[pos + 3] != ':') ||
      !ReadFixedDigits(text, pos + (colon ? 4 : 3), 2, minutes) || hours > 23 || minutes > 59) {
    return false;
  }
  const int32_t offset_seconds = (hours * 3600 + minutes * 60) * (text[pos] == '-' ? -1 : 1);
  // Month, day and clock ranges are left to MakeTime.
  return MakeTime(fields, offset_seconds, out);
}

bool ParseClockText(std::string_view text, ClockReading& out) {
  out = ClockReading{};
  size_t pos = 0;
  if (pos < text.size() && text[pos] == '-') {
    out.negative = true;
    ++pos;
  }
  const size_t hours_start = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    // Nine digits is the limit, so a tenth fails the whole text.
    if (pos - hours_start >= 9) return false;
    out.hours = out.hours * 10 + (text[pos] - '0');
    ++pos;
  }
  // At least one hour digit and all of ":MM:SS" must be there. Hours have no upper bound here;
  // IsTimeOfDay is the check for that.
  if (pos == hours_start || pos + 6 > text.size() || text[pos] != ':' || !ReadFixedDigits(text, pos + 1, 2, out.minute) ||
      text[pos + 3] != ':' || !ReadFixedDigits(text, pos + 4, 2, out.second) || out.minute > 59 || out.second > 59) {
    return false;
  }
  pos += 6;
  if (pos < text.size() && !ReadFraction(text, pos, out.nanos)) return false;
  return pos == text.size();
}

void AppendClockText(std::string& out, const ClockReading& clock, int max_fraction_digits) {
  if (clock.negative && (clock.hours != 0 || clock.minute != 0 || clock.second != 0 || clock.nanos != 0)) out += '-';
  if (clock.hours < 10) out += '0';
  // Hours are 64-bit and may pass 99, so they are padded by hand and not through AppendPadded.
  out += std::to_string(clock.hours);
  out += ':';
  AppendPadded(out, static_cast<unsigned>(clock.minute), 2);
  out += ':';
  AppendPadded(out, static_cast<unsigned>(clock.second), 2);
  AppendFraction(out, clock.nanos, max_fraction_digits);
}

bool IsTimeOfDay(const ClockReading& clock) {
  // A negative zero still counts as midnight; any other negative reading is a duration.
  if (clock.negative && (clock.hours != 0 || clock.minute != 0 || clock.second != 0 || clock.nanos != 0)) return false;
  return clock.hours < 24 || (clock.hours == 24 && clock.minute == 0 && clock.second == 0 && clock.nanos == 0);
}

bool IsZeroDateText(std::string_view text) {
  int year = 0;
  int month = 0;
  int day = 0;
  // After the date the text must end or go on with a blank; what follows the blank is not looked
  // at. "2024-00-15" matches, "2024-01-15" does not.
  return text.size() >= 10 && ReadFixedDigits(text, 0, 4, year) && text[4] == '-' &&
         ReadFixedDigits(text, 5, 2, month) && text[7] == '-' && ReadFixedDigits(text, 8, 2, day) &&
         (text.size() == 10 || text[10] == ' ') && (year == 0 || month == 0 || day == 0);
}

Result<TimeWithOffset> ParseCompactUtc(std::string_view text) {
  CivilTime civil{};
  // 17 characters with the "T" at index 10 allow just a four-digit year, since ReadDatePart
  // answers the year's digit count plus six.
  if (text.size() != 17 || ReadDatePart(text, civil) != 10 || !ReadFixedDigits(text, 11, 2, civil.hour) ||
      !ReadFixedDigits(text, 13, 2, civil.minute) || !ReadFixedDigits(text, 15, 2, civil.second)) {
    return Fail("parsing time {}: not in the form YYYY-MM-DDTHHMMSS", Quote(text));
  }
  std::chrono::sys_seconds instant;
  if (!ToInstant(civil, instant)) return Fail("parsing time {}: out of range", Quote(text));
  // Fraction and offset keep their default of zero, which means UTC.
  return TimeWithOffset{.seconds = instant};
}

}  // namespace ravlen
