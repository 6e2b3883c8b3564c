#include "model/formatters.h"

#include <cctype>
#include <cmath>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "common/text.h"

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
  const auto [end, ec] = single ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(number))
                                : std::to_chars(buffer, buffer + sizeof buffer, number);
  if (ec == std::errc()) out.append(buffer, end);
}

Status FormatNaturalText(const Value& value, std::string& out) {
  AppendNaturalText(out, value);
  return {};
}

bool IsTextValue(const Value& value) { return value.kind == ValueKind::kText || value.kind == ValueKind::kBytes; }

Error NotAPointInTime(std::string_view table, PipeType type, const Value& value) {
  return Error(fmt::format("value passed to the {} formatter of {} is not a point in time: {}", PipeTypeName(type),
                           table, ValueKindName(value.kind)));
}

Status AppendInstantInUtc(const Value& value, std::string_view table, std::string& out) {
  TimeWithOffset utc;
  if (value.kind == ValueKind::kTime) {
    utc = value.time;
  } else if (!IsTextValue(value)) {
    return std::unexpected(NotAPointInTime(table, PipeType::kDatetimetz, value));
  } else if (!ParseDateTimeOffsetText(value.bytes, utc)) {
    return Fail("error parsing datetimetz value in {} :: {} is not a timestamp with a UTC offset", table,
                Quote(value.bytes));
  }
  utc.offset_seconds = 0;
  // Late on 9999-12-31 west of UTC is in the year 10000 in UTC: the pipe file writes it with a fifth
  // year digit, and a target whose dates stop at 9999 refuses it.
  AppendRfc3339Nano(out, utc);
  return {};
}

Status AppendClockValue(const Value& value, std::string_view table, std::string& out) {
  if (value.kind == ValueKind::kTime) {
    AppendClock(out, LocalFields(value.time), 9);
    return {};
  }
  ClockReading clock;
  if (!IsTextValue(value) || !ParseClockText(value.bytes, clock)) {
    return Fail("error parsing time value in {} :: {} is not a time", table,
                Quote(IsTextValue(value) ? value.bytes : ValueKindName(value.kind)));
  }
  AppendClockText(out, clock, 9);
  return {};
}

Status FormatFlag(const Value& value, std::string& out) {
  if (auto flag = ValueToBool(value)) {
    out += *flag ? "true" : "false";
  } else {
    AppendNaturalText(out, value);
  }
  return {};
}

void AppendDecimalText(std::string_view text, std::string& out) {
  if (text.starts_with('-')) {
    out += '-';
    text.remove_prefix(1);
  }
  if (text.starts_with('.')) out += '0';
  out += text;
}

Status FormatExactDecimal(const Value& value, std::string& out) {
  if (!IsTextValue(value)) return FormatNaturalText(value, out);
  AppendDecimalText(value.bytes, out);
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
    out += form == TimeForm::kDate ? text.substr(0, 10) : text;
    return {};
  }
  auto time = ParseRfc3339(text);
  if (!time) return WrapError(std::move(time).error(), context);
  const CivilFields fields = LocalFields(*time);
  // Years before 1 (BC) would be written as year 0 or below, which such a target takes as something
  // else; its dates stop at 9999.
  if (fields.year < 1) return Fail("{} :: {} is before the year 1, which the target cannot store", context, text);
  if (fields.year > 9999) return Fail("{} :: {} is after the year 9999, which the target cannot store", context, text);
  AppendIsoDate(out, fields);
  if (form == TimeForm::kDateTime) {
    out += ' ';
    AppendClock(out, fields, 6);
  }
  return {};
}

Status AppendMaskedTime(std::string_view text, MaskedTimeForm form, std::string_view system, std::string& out) {
  if (IsInfinityText(text)) return Fail("{} is not a point in time, which no {} date can hold", text, system);
  if (IsZeroDateText(text)) return Fail("{} is a zero date, which no {} date can hold", text, system);
  auto time = ParseRfc3339(text);
  if (!time) return std::unexpected(std::move(time).error());
  if (form == MaskedTimeForm::kDateTimeInUtc) time->offset_seconds = 0;
  const CivilFields fields = LocalFields(*time);
  if (fields.year < 1 || fields.year > 9999) {
    return Fail("{} is {}{}, which no {} date can hold", text, fields.year < 1 ? "before the year 1" : "after the year 9999",
                form == MaskedTimeForm::kDateTimeInUtc ? " in UTC" : "", system);
  }
  AppendIsoDate(out, fields);
  if (form != MaskedTimeForm::kDate) {
    out += ' ';
    AppendClock(out, fields, 0);
    out += '.';
    AppendPadded(out, static_cast<unsigned>(fields.nanos), 9);
  }
  return {};
}

bool AppendUuidDigits(std::string_view text, std::string& out) {
  const size_t start = out.size();
  for (const char c : text) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c)) || out.size() - start == 32) {
      out.resize(start);
      return false;
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (out.size() - start == 32) return true;
  out.resize(start);
  return false;
}

bool IsNonFiniteNumberText(std::string_view text) {
  if (text.starts_with('-') || text.starts_with('+')) text.remove_prefix(1);
  return !text.empty() && (text[0] == 'N' || text[0] == 'n' || text[0] == 'I' || text[0] == 'i');
}

}  // namespace ravlen
