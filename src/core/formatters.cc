/*
 * Turns values into the text that pipe files, final CSVs and SQL statements carry. The formatters
 * with a Value take a source value, those with a string_view take text, and both share the
 * appenders for hex and natural text. Everything is added to the end of the caller's buffer, so
 * what it already holds stays. The functions that can refuse a value do so before they append,
 * which leaves the buffer unchanged on an error.
 */
#include "core/formatters.h"

#include <cmath>
#include <charconv>
#include <system_error>

#include "common/text.h"

namespace ravlen {

void AppendHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const size_t start = out.size();
  out.resize(start + bytes.size() * 2);
  char* dest = out.data() + start;
  for (const char c : bytes) {
    // Plain char may be signed; without the cast a byte such as 0xe9 would be negative and index
    // outside the digits. It gives 'e', then '9'.
    const auto byte = static_cast<unsigned char>(c);
    *dest++ = kDigits[byte >> 4];
    *dest++ = kDigits[byte & 0x0f];
  }
}

void AppendFixedSix(std::string& out, double number) {
  if (std::isnan(number)) {
    out += "NaN";
    return;
  }
  if (std::isinf(number)) {
    out += number < 0 ? "-Inf" : "+Inf";
    return;
  }
  // 1e308 with six decimals needs 316 characters.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed, 6);
  if (ec == std::errc()) out.append(buffer, end);
}

void AppendRoundTripFloat(std::string& out, double number, bool single) {
  if (std::isnan(number)) {
    out += "NaN";
    return;
  }
  if (std::isinf(number)) {
    out += number < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buffer[64];
  // The shortest digits that read back to the same number depend on the width: 0.1 held as a float
  // gives "0.1" here, but widened to double it would give "0.10000000149011612".
  const auto [end, ec] = single ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(number))
                                : std::to_chars(buffer, buffer + sizeof buffer, number);
  if (ec == std::errc()) out.append(buffer, end);
}

Status FormatNaturalText(const Value& value, std::string& out) {
  AppendNaturalText(out, value);
  return {};
}

Status FormatRawText(const Value& value, std::string& out) {
  if (value.kind == ValueKind::kBytes || value.kind == ValueKind::kText) {
    out += value.bytes;
  } else {
    AppendNaturalText(out, value);
  }
  return {};
}

Status FormatHex(const Value& value, std::string& out) {
  if (value.kind == ValueKind::kBytes || value.kind == ValueKind::kText) {
    AppendHex(out, value.bytes);
  } else {
    // Other kinds are hexed as the characters of their text, not as their binary form: a value
    // whose text is "10" becomes "3130".
    std::string text;
    AppendNaturalText(text, value);
    AppendHex(out, text);
  }
  return {};
}

Status FormatUnchanged(std::string_view text, std::string& out) {
  out += text;
  return {};
}

Status FormatUnchangedWithoutNul(std::string_view text, std::string& out) {
  if (text.find('\0') != std::string_view::npos) return Fail("the target cannot store a text with a NUL character");
  out += text;
  return {};
}

bool IsInfinityText(std::string_view text) { return text == "infinity" || text == "-infinity"; }

Status AppendPipeTime(std::string_view text, TimeForm form, std::string_view context, std::string& out) {
  if (form == TimeForm::kClock) {
    ClockReading clock;
    if (!ParseClockText(text, clock)) return Fail("{} :: {} is not a time", context, Quote(text));
    AppendClockText(out, clock, 6);
    return {};
  }
  if (IsInfinityText(text)) return Fail("{} :: {} is not a point in time", context, text);
  // A zero date goes on as the digits it holds, to a target that may hold it too.
  if (IsZeroDateText(text)) {
    // Handled before the parser, since month 0 is no valid RFC 3339 date. The first ten characters
    // are the date part: "0000-00-00 00:00:00" gives "0000-00-00".
    out += form == TimeForm::kDate ? text.substr(0, 10) : text;
    return {};
  }
  auto time = ParseRfc3339(text);
  if (!time) return WrapError(std::move(time).error(), context);
  const CivilFields fields = LocalFields(*time);
  // Years before 1 (BC) would be written as year 0 or below, which such a target takes as something
  // else.
  if (fields.year < 1) return Fail("{} :: {} is before the year 1, which the target cannot store", context, text);
  AppendIsoDate(out, fields);
  // Only this form adds a clock, with trailing zeros cut: 07:08:09.120000 is written as
  // "07:08:09.12".
  if (form == TimeForm::kDateTime) {
    out += ' ';
    AppendClock(out, fields, 6);
  }
  return {};
}

}  // namespace ravlen
