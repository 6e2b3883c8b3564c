// Value formatters of the MySQL dialect. The MySQL client delivers every value but dates as the
// bytes MySQL prints, so most pipe-file formatters pass the bytes through.
#include <charconv>
#include <cmath>
#include <system_error>

#include "common/time_text.h"
#include "mysql/mysql.h"

namespace ravlen {
namespace {

template <PipeType kType>
Status BytesAsText(const Value& value, std::string& out) {
  if (value.kind != ValueKind::kBytes && value.kind != ValueKind::kText) {
    return Fail("the mysql pipe file formatter for {} expects a byte sequence, got {}", PipeTypeName(kType),
                ValueKindName(value.kind));
  }
  out += value.bytes;
  return {};
}

Status NotATime(const Value& value) {
  return Fail("the mysql datetime formatter expects a point in time, got {}", ValueKindName(value.kind));
}

// A zero date ("0000-00-00", "2024-00-15 10:00:00") is no point in time; it comes as its text and
// goes on as it is.
bool IsZeroDateValue(const Value& value) {
  return (value.kind == ValueKind::kText || value.kind == ValueKind::kBytes) && IsZeroDateText(value.bytes);
}

// DATETIME and DATE are wall-clock readings, read at offset zero.
Status WallClock(const Value& value, std::string& out) {
  if (IsZeroDateValue(value)) {
    out += value.bytes;
    return {};
  }
  if (value.kind != ValueKind::kTime) return NotATime(value);
  AppendRfc3339Nano(out, value.time);
  return {};
}

Status DatetimeInUtc(const Value& value, std::string& out) {
  if (IsZeroDateValue(value)) {
    out += value.bytes;
    return {};
  }
  if (value.kind != ValueKind::kTime) return NotATime(value);
  TimeWithOffset utc = value.time;
  utc.offset_seconds = 0;
  AppendRfc3339Nano(out, utc);
  return {};
}

// TIME is a time of day or a duration: "-838:59:59" to "838:59:59", with a fraction.
Status Clock(const Value& value, std::string& out) {
  if (value.kind != ValueKind::kBytes && value.kind != ValueKind::kText) {
    return Fail("the mysql pipe file formatter for time expects a byte sequence, got {}", ValueKindName(value.kind));
  }
  ClockReading clock;
  if (!ParseClockText(value.bytes, clock)) {
    return Fail("error parsing time value in mysqlRavlenFileFormatter :: {} is not a time", value.bytes);
  }
  AppendClockText(out, clock, 9);
  return {};
}

Status Flag(const Value& value, std::string& out) {
  if (auto flag = ValueToBool(value)) {
    out += *flag ? "true" : "false";
  } else {
    AppendNaturalText(out, value);
  }
  return {};
}

// BIT values arrive as raw bytes, most significant first; they travel as binary digits without
// leading zeros. A zero is the digit 0: no digits at all would load as a null (or an empty bit
// string).
Status BinaryDigits(const Value& value, std::string& out) {
  if (value.kind != ValueKind::kBytes && value.kind != ValueKind::kText) {
    return Fail("the mysql pipe file formatter for varbit expects a byte sequence, got {}", ValueKindName(value.kind));
  }
  bool leading = true;
  for (const char c : value.bytes) {
    const auto byte = static_cast<unsigned char>(c);
    for (int bit = 7; bit >= 0; --bit) {
      const bool set = (byte >> bit & 1) != 0;
      if (leading && !set) continue;
      leading = false;
      out += set ? '1' : '0';
    }
  }
  if (leading && !value.bytes.empty()) out += '0';
  return {};
}

constexpr char kDatetimeContext[] = "error parsing datetimetz value in mysql datetime mysql formatter";
constexpr char kDatetimetzContext[] = "error parsing datetimetz value in mysql datetimetz mysql formatter";
constexpr char kDateContext[] = "error writing date value to mysql csv";
constexpr char kTimeContext[] = "error writing time value to mysql csv";

// MySQL has no NaN and no infinities: such a value fails the transfer rather than arrive as
// something else.
Status FiniteNumber(std::string_view text, std::string& out) {
  const std::string_view digits = text.starts_with('-') || text.starts_with('+') ? text.substr(1) : text;
  if (digits.starts_with('N') || digits.starts_with('n') || digits.starts_with('I') || digits.starts_with('i')) {
    return Fail("mysql cannot store the floating-point value {}", text);
  }
  out += text;
  return {};
}

// MariaDB checks a FLOAT value against the largest float before rounding it, so the shortest text
// of the largest float ("3.4028235e+38", a little above it) is refused. The text of the float's
// exact value, widened to double, rounds back to the same float and passes the check.
Status ExactSingle(std::string_view text, std::string& out) {
  float number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size()) return FiniteNumber(text, out);
  if (!std::isfinite(number)) return FiniteNumber(text, out);
  char buffer[64];
  const auto [written, write_ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(number));
  if (write_ec != std::errc()) return FiniteNumber(text, out);
  out.append(buffer, written);
  return {};
}

}  // namespace

PipeFileFormatters Mysql::GetPipeFileFormatters() const {
  return {
      {PipeType::kNvarchar, FormatRawText},
      {PipeType::kVarchar, FormatRawText},
      {PipeType::kNtext, FormatRawText},
      {PipeType::kText, FormatRawText},
      {PipeType::kInt64, BytesAsText<PipeType::kInt64>},
      {PipeType::kInt32, BytesAsText<PipeType::kInt32>},
      {PipeType::kInt16, BytesAsText<PipeType::kInt16>},
      {PipeType::kFloat64, BytesAsText<PipeType::kFloat64>},
      {PipeType::kFloat32, BytesAsText<PipeType::kFloat32>},
      {PipeType::kDecimal, FormatRawText},
      {PipeType::kMoney, FormatRawText},
      {PipeType::kDatetime, WallClock},
      {PipeType::kDatetimetz, DatetimeInUtc},
      {PipeType::kDate, WallClock},
      {PipeType::kTime, Clock},
      {PipeType::kVarbinary, FormatHex},
      {PipeType::kBlob, FormatHex},
      {PipeType::kUuid, FormatRawText},
      {PipeType::kBool, Flag},
      {PipeType::kJson, FormatRawText},
      {PipeType::kXml, FormatRawText},
      {PipeType::kVarbit, BinaryDigits},
  };
}

FinalCsvFormatters Mysql::GetFinalCsvFormatters() const {
  return {
      {PipeType::kNvarchar, FormatUnchanged},
      {PipeType::kVarchar, FormatUnchanged},
      {PipeType::kNtext, FormatUnchanged},
      {PipeType::kText, FormatUnchanged},
      {PipeType::kInt64, FormatUnchanged},
      {PipeType::kInt32, FormatUnchanged},
      {PipeType::kInt16, FormatUnchanged},
      {PipeType::kFloat64, FiniteNumber},
      {PipeType::kFloat32, ExactSingle},
      {PipeType::kDecimal, FiniteNumber},  // PostgreSQL numerics may be NaN too
      {PipeType::kMoney, FormatUnchanged},
      {PipeType::kDatetime, FormatPipeTime<TimeForm::kDateTime, kDatetimeContext>},  // the digits as read
      {PipeType::kDatetimetz, FormatPipeTime<TimeForm::kDateTime, kDatetimetzContext>},
      {PipeType::kDate, FormatPipeTime<TimeForm::kDate, kDateContext>},
      {PipeType::kTime, FormatPipeTime<TimeForm::kClock, kTimeContext>},
      {PipeType::kVarbinary, FormatUnchanged},
      {PipeType::kBlob, FormatUnchanged},
      {PipeType::kUuid, FormatUnchanged},
      {PipeType::kBool, FormatUnchanged},
      {PipeType::kJson, FormatUnchanged},
      {PipeType::kXml, FormatUnchanged},
      {PipeType::kVarbit, FormatUnchanged},
  };
}

}  // namespace ravlen
