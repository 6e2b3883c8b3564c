/*
 * Checks the time texts in both directions: instants built with std::chrono are formatted, texts
 * are parsed and formatted again, and the hand-written calendar arithmetic is compared with the
 * standard one. Most checks go through FormatRfc3339Nano, so a fault there can show up as failures
 * in the parser tests too. Tables of cases hold accepted and refused texts, and the failing text
 * is usually printed with the message.
 */
#include "common/time_text.h"

#include <gtest/gtest.h>

namespace ravlen {
namespace {

using std::chrono::nanoseconds;
using std::chrono::sys_days;

// Builds the expected value without the code under test. The time is given in UTC, and the offset
// only rides along: it does not move the instant.
TimeWithOffset At(std::chrono::year_month_day date, nanoseconds since_midnight_utc, int32_t offset_seconds) {
  // Floor splits the time into whole seconds and a fraction that is never negative.
  const auto whole = std::chrono::floor<std::chrono::seconds>(since_midnight_utc);
  return TimeWithOffset{.seconds = sys_days{date} + whole,
                        .nanos = static_cast<int32_t>((since_midnight_utc - whole).count()),
                        .offset_seconds = offset_seconds};
}

TEST(FormatRfc3339Nano, TrimsTheFractionAndWritesTheOffset) {
  using namespace std::chrono;
  const auto date = 2024y / May / 6;
  // The same UTC time serves nearly all cases, so differences in the text come from the fraction
  // or the offset. At -09:30, 07:08:09 falls on the day before; the last case crosses into a new
  // year instead.
  const nanoseconds base = 7h + 8min + 9s;
  struct Case {
    TimeWithOffset time;
    std::string text;
  };
  const Case cases[] = {
      {At(date, base, 0), "2024-05-06T07:08:09Z"},
      {At(date, base + 500ms, 0), "2024-05-06T07:08:09.5Z"},
      {At(date, base + 123456789ns, 0), "2024-05-06T07:08:09.123456789Z"},
      {At(date, base + 1ns, 0), "2024-05-06T07:08:09.000000001Z"},
      {At(date, base, 3 * 3600), "2024-05-06T10:08:09+03:00"},
      {At(date, base, -(9 * 3600 + 30 * 60)), "2024-05-05T21:38:09-09:30"},
      {At(1999y / December / 31, 23h + 59min + 59s, 5 * 3600 + 45 * 60), "2000-01-01T05:44:59+05:45"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatRfc3339Nano(c.time), c.text);
}

TEST(ParseRfc3339, ReadsWhatFormatWrites) {
  // Years past 9999 (PostgreSQL's timestamps reach 294276, its dates 5874897) and before 1 take
  // more digits or a sign, and every one of them reads back to the same instant.
  for (const std::string text : {"2024-05-06T07:08:09Z", "2024-05-06T07:08:09.5+03:00", "0001-01-01T00:00:00Z",
                                 "9999-12-31T23:59:59.999999999-12:00", "2024-02-29T00:00:00+14:00",
                                 "10000-01-01T00:00:00Z", "12345-06-07T08:09:10.123456Z",
                                 "294276-12-31T23:59:59.999999Z", "5874897-12-31T00:00:00Z", "-4712-01-01T00:00:00Z",
                                 "0000-02-29T00:00:00Z", "-0001-12-31T23:59:59Z", "40000-02-29T00:00:00Z"}) {
    // Comparing text with text works only for canonical input: a trailing zero in the fraction or
    // "+00:00" for "Z" would parse but come back written differently.
    auto parsed = ParseRfc3339(text);
    // Stops here on failure, as the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(FormatRfc3339Nano(*parsed), text);
  }
}

// The calendar arithmetic past std::chrono's year 32767 agrees with it where both reach.
TEST(LocalFields, AgreesWithTheStandardCalendarAndGoesOnPastIt) {
  using namespace std::chrono;
  // The dates sit on edges of the arithmetic: either side of the epoch, a leap day in a century
  // year divisible by 400, a negative year, the last year std::chrono holds, and 0000-03-01, where
  // the shifted day count is 0.
  for (const year_month_day date : {1970y / January / 1, 1969y / December / 31, 2000y / February / 29,
                                    -4712y / January / 1, 32767y / December / 31, 0y / March / 1}) {
    // Close to the day's end, so a day count rounded the wrong way before 1970 would show as a
    // wrong date.
    const TimeWithOffset time{.seconds = sys_days{date} + 23h + 59min + 58s};
    const CivilFields fields = LocalFields(time);
    EXPECT_EQ(fields.year, static_cast<int>(date.year()));
    EXPECT_EQ(fields.month, static_cast<int>(static_cast<unsigned>(date.month())));
    EXPECT_EQ(fields.day, static_cast<int>(static_cast<unsigned>(date.day())));
    // 23:59:58 is 82800 + 3540 + 58 = 86398 seconds.
    EXPECT_EQ(fields.hour * 3600 + fields.minute * 60 + fields.second, 86398);
    TimeWithOffset made;
    // Goes back through MakeTime, so both directions of the calendar conversion are held to the
    // same instant.
    ASSERT_TRUE(MakeTime(fields, 0, made));
    EXPECT_EQ(made, time);
  }
  TimeWithOffset far;
  // Past the standard calendar there is nothing to compare with, so known fields are used: 23:00
  // at one hour east must come out as 22:00 in UTC.
  ASSERT_TRUE(MakeTime(CivilFields{.year = 294276, .month = 12, .day = 31, .hour = 23}, 3600, far));
  EXPECT_EQ(LocalFields(far).year, 294276);
  EXPECT_EQ(FormatRfc3339Nano(TimeWithOffset{far.seconds, 0, 0}), "294276-12-31T22:00:00Z");
}

TEST(ParseRfc3339, KeepsTheInstantAcrossOffsets) {
  auto east = ParseRfc3339("2024-05-06T10:08:09+03:00");
  auto utc = ParseRfc3339("2024-05-06T07:08:09Z");
  ASSERT_TRUE(east && utc);
  // The seconds are compared alone because whole values would differ in their offsets.
  EXPECT_EQ(east->seconds, utc->seconds);
  EXPECT_EQ(east->offset_seconds, 3 * 3600);
}

TEST(ParseRfc3339, RefusesOtherForms) {
  // Besides wrong separators and missing parts, these cover hour 24, a point without digits, ten
  // fraction digits, a five-digit year with a leading zero, a ten-digit year, and February 29 in
  // 10001, which is no leap year.
  for (const std::string text : {"2024-05-06 07:08:09Z", "2024-05-06T07:08:09", "2024-02-30T00:00:00Z",
                                 "2024-05-06T24:00:00Z", "2024-05-06T07:08:09.Z", "2024-05-06T07:08:09+0300",
                                 "2024-05-06T07:08:09.1234567891Z", "24-05-06T07:08:09Z", "09999-01-01T00:00:00Z",
                                 "1234567890-01-01T00:00:00Z", "10001-02-29T00:00:00Z", ""}) {
    EXPECT_FALSE(ParseRfc3339(text).has_value()) << text;
  }
}

TEST(ParseDateTimeOffsetText, ReadsSqlServerDatetimeoffsetsKeepingTheirOffset) {
  struct Case {
    std::string_view text;
    std::string_view rfc3339;  // empty: not read
  };
  // Accepted texts vary the separator, the blank before the offset and the offset's colon. Refused
  // ones include doubled blanks, offsets one digit short or long, year 0 and offsets of 24 hours
  // or 60 minutes.
  const Case cases[] = {
      {"2024-03-01 10:00:00.1234567 +02:00", "2024-03-01T10:00:00.1234567+02:00"},
      {"2024-03-01 10:00:00 +02:00", "2024-03-01T10:00:00+02:00"},
      {"2024-03-01 10:00:00.5 -05:30", "2024-03-01T10:00:00.5-05:30"},
      {"2024-03-01 10:00:00 +00:00", "2024-03-01T10:00:00Z"},
      {"2024-03-01T10:00:00.1+14:00", "2024-03-01T10:00:00.1+14:00"},
      {"2024-03-01 10:00:00.123456789-14:00", "2024-03-01T10:00:00.123456789-14:00"},
      {"0001-01-01 00:00:00 +00:00", "0001-01-01T00:00:00Z"},
      {"9999-12-31 23:59:59.9999999 -14:00", "9999-12-31T23:59:59.9999999-14:00"},
      {"2024-03-01 10:00:00", ""},
      {"2024-03-01 10:00:00 +0200", "2024-03-01T10:00:00+02:00"},
      {"2024-05-01 12:00:00.123456789 -0530", "2024-05-01T12:00:00.123456789-05:30"},
      {"2024-03-01 10:00:00+0000", "2024-03-01T10:00:00Z"},
      {"2024-03-01 10:00:00 +020", ""},
      {"2024-03-01 10:00:00 +02:0", ""},
      {"2024-03-01 10:00:00 +2400", ""},
      {"2024-03-01 10:00:00 +02000", ""},
      {"2024-03-01 10:00:00 Z", ""},
      {"2024-03-01 10:00:00. +02:00", ""},
      {"2024-03-01 10:00:00.1234567891 +02:00", ""},
      {"2024-03-01  10:00:00 +02:00", ""},
      {"2024-03-01 10:00:00  +02:00", ""},
      {"2024-02-30 10:00:00 +02:00", ""},
      {"2024-03-01 24:00:00 +02:00", ""},
      {"0000-03-01 10:00:00 +02:00", ""},
      {"2024-03-01 10:00:00 +24:00", ""},
      {"2024-03-01 10:00:00 +02:60", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    TimeWithOffset time;
    const bool read = ParseDateTimeOffsetText(c.text, time);
    // Checks refusal as well as success, so a text read by mistake fails even though it has no
    // expected form.
    EXPECT_EQ(read, !c.rfc3339.empty()) << c.text;
    if (read) {
      EXPECT_EQ(FormatRfc3339Nano(time), c.rfc3339) << c.text;
    }
  }
}

TEST(ParseCompactUtc, ReadsOnlyTheCompactForm) {
  auto parsed = ParseCompactUtc("2024-05-06T070809");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(FormatRfc3339Nano(*parsed), "2024-05-06T07:08:09Z");
  // The third text has the right shape but month 13, so it reaches the range check; the others
  // already fail on their form.
  for (const std::string text : {"2024-05-06 07:08:09", "2024-05-06T07:08:09", "2024-13-06T070809", "2024-05-06T0708"}) {
    EXPECT_FALSE(ParseCompactUtc(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace ravlen
