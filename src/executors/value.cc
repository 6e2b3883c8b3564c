#include "executors/value.h"

#include <charconv>
#include <cstdio>
#include <system_error>

#include "common/text.h"

namespace ravlen {

std::string_view ValueKindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::kNull: return "null";
    case ValueKind::kInt: return "int64";
    case ValueKind::kFloat: return "float64";
    case ValueKind::kBool: return "bool";
    case ValueKind::kText: return "string";
    case ValueKind::kBytes: return "bytes";
    case ValueKind::kTime: return "time";
  }
  return "unknown";
}

Result<std::string> ValueToString(const Value& value) {
  if (value.IsNull()) return Fail("converting NULL to string is unsupported");
  if (value.kind == ValueKind::kBytes || value.kind == ValueKind::kText) return std::string(value.bytes);
  std::string out;
  AppendNaturalText(out, value);
  return out;
}

Result<int64_t> ValueToInt64(const Value& value) {
  switch (value.kind) {
    case ValueKind::kInt: return value.int_value;
    case ValueKind::kText:
    case ValueKind::kBytes: {
      int64_t parsed = 0;
      const char* begin = value.bytes.data();
      const char* end = begin + value.bytes.size();
      auto [ptr, ec] = std::from_chars(begin, end, parsed);
      if (ec != std::errc() || ptr != end || begin == end) {
        return Fail("converting {} to int64: invalid syntax", Quote(value.bytes));
      }
      return parsed;
    }
    default: return Fail("converting {} to int64 is unsupported", ValueKindName(value.kind));
  }
}

Result<bool> ValueToBool(const Value& value) {
  switch (value.kind) {
    case ValueKind::kBool: return value.bool_value;
    case ValueKind::kInt: return value.int_value != 0;
    case ValueKind::kText:
    case ValueKind::kBytes: {
      const std::string_view text = value.bytes;
      if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") return true;
      if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") {
        return false;
      }
      return Fail("converting {} to bool: invalid syntax", Quote(text));
    }
    default: return Fail("converting {} to bool is unsupported", ValueKindName(value.kind));
  }
}

namespace {

// Shortest digits that read back to the same double, in exponent form below 1e-4 and from 1e21 on,
// as the natural text of a number elsewhere in the system.
void AppendShortestFloat(std::string& out, double number) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  (void)ec;
  std::string_view scientific(buffer, static_cast<size_t>(end - buffer));
  const size_t e = scientific.find('e');
  if (e == std::string_view::npos) {  // nan, inf
    if (scientific.find("nan") != std::string_view::npos) {
      out += "NaN";
    } else {
      out += number < 0 ? "-Inf" : "+Inf";
    }
    return;
  }
  int exponent = 0;
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0), scientific.data() + scientific.size(),
                  exponent);
  if (exponent < -4 || exponent >= 21) {
    out.append(scientific.substr(0, e));
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    char digits[8];
    auto [digits_end, digits_ec] = std::to_chars(digits, digits + sizeof digits, magnitude);
    (void)digits_ec;
    out.append(digits, digits_end);
    return;
  }
  auto [fixed_end, fixed_ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
  (void)fixed_ec;
  out.append(buffer, fixed_end);
}

}  // namespace

void AppendNaturalText(std::string& out, const Value& value) {
  switch (value.kind) {
    case ValueKind::kNull: out += "<nil>"; return;
    case ValueKind::kInt: {
      char buffer[24];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value.int_value);
      (void)ec;
      out.append(buffer, end);
      return;
    }
    case ValueKind::kFloat: AppendShortestFloat(out, value.float_value); return;
    case ValueKind::kBool: out += value.bool_value ? "true" : "false"; return;
    case ValueKind::kText: out += value.bytes; return;
    case ValueKind::kBytes: {
      // A byte string printed as a value shows its byte values, as in "[104 105]".
      out += '[';
      for (size_t i = 0; i < value.bytes.size(); ++i) {
        if (i > 0) out += ' ';
        char buffer[4];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<unsigned char>(value.bytes[i]));
        (void)ec;
        out.append(buffer, end);
      }
      out += ']';
      return;
    }
    case ValueKind::kTime: AppendRfc3339Nano(out, value.time); return;
  }
}

}  // namespace ravlen
