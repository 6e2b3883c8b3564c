// Reading the text forms PostgreSQL sends dates, timestamps and bytea values in.
#include "executors/postgres_pool_internal.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "common/time_text.h"

namespace ravlen::postgres_pool_internal {
namespace {

bool ParseDigits(std::string_view text, size_t& pos, size_t min_count, size_t max_count, int& value) {
  value = 0;
  size_t count = 0;
  while (pos < text.size() && count < max_count && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos] - '0');
    ++pos;
    ++count;
  }
  return count >= min_count;
}

}  // namespace

// Reads the ISO output of date, timestamp and timestamptz: "2024-05-01", "2024-05-01 12:00:00.5",
// "2024-05-01 12:00:00.5+02" (offsets may carry minutes and seconds), each optionally followed by " BC".
bool ParsePostgresTime(std::string_view text, bool with_clock, bool with_offset, TimeWithOffset& out) {
  CivilFields fields;
  size_t pos = 0;
  int month = 0;
  int day = 0;
  if (!ParseDigits(text, pos, 4, 9, fields.year) || pos >= text.size() || text[pos++] != '-' ||
      !ParseDigits(text, pos, 2, 2, month) || pos >= text.size() || text[pos++] != '-' ||
      !ParseDigits(text, pos, 2, 2, day)) {
    return false;
  }
  fields.month = month;
  fields.day = day;
  if (with_clock) {
    if (pos >= text.size() || text[pos++] != ' ' || !ParseDigits(text, pos, 2, 2, fields.hour) ||
        pos >= text.size() || text[pos++] != ':' || !ParseDigits(text, pos, 2, 2, fields.minute) ||
        pos >= text.size() || text[pos++] != ':' || !ParseDigits(text, pos, 2, 2, fields.second)) {
      return false;
    }
    if (pos < text.size() && text[pos] == '.' && !ReadFraction(text, pos, fields.nanos)) return false;
  }
  int32_t offset = 0;
  if (with_offset) {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return false;
    const int sign = text[pos++] == '-' ? -1 : 1;
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    if (!ParseDigits(text, pos, 2, 2, hours)) return false;
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!ParseDigits(text, pos, 2, 2, minutes)) return false;
      if (pos < text.size() && text[pos] == ':') {
        ++pos;
        if (!ParseDigits(text, pos, 2, 2, seconds)) return false;
      }
    }
    offset = sign * (hours * 3600 + minutes * 60 + seconds);
  }
  if (text.substr(pos) == " BC") {
    fields.year = 1 - fields.year;  // 1 BC is year 0 in the proleptic calendar
    pos = text.size();
  }
  return pos == text.size() && MakeTime(fields, offset, out);
}

// bytea's hex output "\x0102ff" into raw bytes, reusing `out`.
bool DecodeByteaHex(std::string_view text, std::string& out) {
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) return false;
  bool valid = true;
  const size_t length = (text.size() - 2) / 2;
  // The callback's second argument is not always the requested length: when the string grows,
  // g++ 12's library passes the new capacity. Only `length` bytes are decoded and kept.
  out.resize_and_overwrite(length, [&](char* dest, size_t) {
    const auto* digits = reinterpret_cast<const unsigned char*>(text.data()) + 2;
    for (size_t j = 0; j < length; ++j) {
      const uint8_t high = kHexDigitValues[digits[2 * j]];
      const uint8_t low = kHexDigitValues[digits[2 * j + 1]];
      valid &= (high | low) != 0xff;
      dest[j] = static_cast<char>(high << 4 | (low & 0x0f));
    }
    return length;
  });
  return valid;
}

}  // namespace ravlen::postgres_pool_internal
