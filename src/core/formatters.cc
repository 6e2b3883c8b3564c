#include "core/formatters.h"

#include <cmath>
#include <charconv>
#include <system_error>

namespace ravlen {

void AppendHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const size_t start = out.size();
  out.resize(start + bytes.size() * 2);
  char* dest = out.data() + start;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    *dest++ = kDigits[byte >> 4];
    *dest++ = kDigits[byte & 0x0f];
  }
}

void AppendSqlStringLiteral(std::string& out, std::string_view text) {
  out += '\'';
  for (const char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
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

void AppendIsoDate(std::string& out, const CivilFields& fields) {
  if (fields.year < 0) out += '-';
  AppendPadded(out, static_cast<unsigned>(fields.year < 0 ? -fields.year : fields.year), 4);
  out += '-';
  AppendPadded(out, static_cast<unsigned>(fields.month), 2);
  out += '-';
  AppendPadded(out, static_cast<unsigned>(fields.day), 2);
}

void AppendClock(std::string& out, const CivilFields& fields, int fraction_digits) {
  AppendPadded(out, static_cast<unsigned>(fields.hour), 2);
  out += ':';
  AppendPadded(out, static_cast<unsigned>(fields.minute), 2);
  out += ':';
  AppendPadded(out, static_cast<unsigned>(fields.second), 2);
  AppendFraction(out, fields.nanos, fraction_digits);
}

}  // namespace ravlen
