// Value formatters of the PostgreSQL dialect. Each is a plain function so that the tables are
// arrays of function pointers, built at compile time and cheap to call per value.
#include "model/formatters.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "common/text.h"
#include "common/time_text.h"
#include "postgresql/postgresql.h"

namespace ravlen {
namespace {

// Pipe-file formatters: a value read from a PostgreSQL row to pipe-file text.

// Floats are written so that they read back to the same value (six fixed decimals would turn
// 3.14159265 into 3.141593 and 1e-9 into 0).
template <bool kSingle>
Status RoundTripFloat(const Value& value, std::string& out) {
  if (value.kind == ValueKind::kFloat) {
    AppendRoundTripFloat(out, value.float_value, kSingle);
  } else if (value.kind == ValueKind::kInt) {
    AppendRoundTripFloat(out, static_cast<double>(value.int_value), kSingle);
  } else {
    AppendNaturalText(out, value);
  }
  return {};
}

template <PipeType kType>
Status NotATime(const Value& value) {
  return Fail("value passed to the {} formatter of postgresqlRavlenFileFormatters is not a point in time: {}",
              PipeTypeName(kType), ValueKindName(value.kind));
}

// infinity and -infinity come as their text: they are no point in time, but PostgreSQL holds them.
bool IsInfinityValue(const Value& value) {
  return (value.kind == ValueKind::kText || value.kind == ValueKind::kBytes) && IsInfinityText(value.bytes);
}

// A timestamp without zone and a date are wall-clock readings, read at offset zero.
template <PipeType kType>
Status WallClock(const Value& value, std::string& out) {
  if (IsInfinityValue(value)) {
    out += value.bytes;
    return {};
  }
  if (value.kind != ValueKind::kTime) return NotATime<kType>(value);
  AppendRfc3339Nano(out, value.time);
  return {};
}

Status DatetimeInUtc(const Value& value, std::string& out) {
  if (IsInfinityValue(value)) {
    out += value.bytes;
    return {};
  }
  if (value.kind != ValueKind::kTime) return NotATime<PipeType::kDatetimetz>(value);
  TimeWithOffset utc = value.time;
  utc.offset_seconds = 0;
  AppendRfc3339Nano(out, utc);
  return {};
}

// PostgreSQL prints a time as "HH:MM:SS[.fraction]", up to 24:00:00.
Status Clock(const Value& value, std::string& out) {
  ClockReading clock;
  if ((value.kind != ValueKind::kText && value.kind != ValueKind::kBytes) || !ParseClockText(value.bytes, clock)) {
    return Fail("error parsing time value in postgresqlRavlenFileFormatters :: {} is not a time",
                Quote(value.kind == ValueKind::kText || value.kind == ValueKind::kBytes ? value.bytes
                                                                                          : ValueKindName(value.kind)));
  }
  AppendClockText(out, clock, 9);
  return {};
}

Status Flag(const Value& value, std::string& out) {
  if (value.kind == ValueKind::kBool) {
    out += value.bool_value ? "true" : "false";
  } else {
    AppendNaturalText(out, value);
  }
  return {};
}

// Final-CSV formatters: pipe-file text to what the PostgreSQL loader reads.

// PostgreSQL's hex input form for bytea.
Status CsvBytea(std::string_view text, std::string& out) {
  out += "\\x";
  out += text;
  return {};
}

}  // namespace

PipeFileFormatters Postgresql::GetPipeFileFormatters() const {
  return {
      {PipeType::kNvarchar, FormatNaturalText},
      {PipeType::kVarchar, FormatNaturalText},
      {PipeType::kNtext, FormatNaturalText},
      {PipeType::kText, FormatNaturalText},
      {PipeType::kInt64, FormatNaturalText},  // a whole number in decimal
      {PipeType::kInt32, FormatNaturalText},
      {PipeType::kInt16, FormatNaturalText},
      {PipeType::kFloat64, RoundTripFloat<false>},
      {PipeType::kFloat32, RoundTripFloat<true>},
      {PipeType::kDecimal, FormatNaturalText},
      {PipeType::kMoney, FormatNaturalText},
      {PipeType::kDatetime, WallClock<PipeType::kDatetime>},
      {PipeType::kDatetimetz, DatetimeInUtc},
      {PipeType::kDate, WallClock<PipeType::kDate>},
      {PipeType::kTime, Clock},
      {PipeType::kVarbinary, FormatHex},
      {PipeType::kBlob, FormatHex},
      {PipeType::kUuid, FormatNaturalText},
      {PipeType::kBool, Flag},
      {PipeType::kJson, FormatRawText},
      {PipeType::kXml, FormatNaturalText},
      {PipeType::kVarbit, FormatNaturalText},
  };
}

namespace {

enum class PostgresTimeForm { kDate, kTimestamp, kTimestampUtc };

// A pipe-file date or timestamp in the text PostgreSQL reads: infinities as they are, years before 1
// with BC after them, a timestamp without zone as its wall-clock digits (a column with a zone reads
// them in the server's zone, as it reads any such text), one with a zone in UTC.
Status AppendPostgresTime(std::string_view text, PostgresTimeForm form, std::string& out) {
  if (IsInfinityText(text)) {
    out += text;
    return {};
  }
  if (IsZeroDateText(text)) return Fail("{} is a zero date, which no postgresql date can hold", text);
  auto time = ParseRfc3339(text);
  if (!time) return std::unexpected(std::move(time).error());
  if (form == PostgresTimeForm::kTimestampUtc) time->offset_seconds = 0;
  CivilFields fields = LocalFields(*time);
  const bool before_christ = fields.year < 1;
  if (before_christ) fields.year = 1 - fields.year;
  AppendIsoDate(out, fields);
  if (form != PostgresTimeForm::kDate) {
    out += ' ';
    AppendClock(out, fields, 6);
    if (form == PostgresTimeForm::kTimestampUtc) out += "+00";
  }
  if (before_christ) out += " BC";
  return {};
}

template <PostgresTimeForm kForm>
Status CsvTime(std::string_view text, std::string& out) {
  if (auto appended = AppendPostgresTime(text, kForm, out); !appended) {
    return WrapError(std::move(appended).error(),
                     kForm == PostgresTimeForm::kDate ? "error writing date value to psql csv"
                                                      : "error writing datetime value to psql csv");
  }
  return {};
}

// A time of day, up to 24:00:00; a duration has no place in a PostgreSQL time.
Status CsvClock(std::string_view text, std::string& out) {
  ClockReading clock;
  if (!ParseClockText(text, clock)) return Fail("error writing time value to psql csv :: {} is not a time", Quote(text));
  if (!IsTimeOfDay(clock)) {
    return Fail("error writing time value to psql csv :: {} is a duration, not a time of day, which a postgresql "
                "time cannot hold",
                text);
  }
  AppendClockText(out, clock, 6);
  return {};
}

// The final forms as a table of their own, which the binary form consults too.
FinalCsvFormatters PostgresFinalCsvFormatters() {
  // PostgreSQL text cannot hold NUL; psql would cut the line at it and load garbage or fail.
  return {
      {PipeType::kNvarchar, FormatUnchangedWithoutNul},
      {PipeType::kVarchar, FormatUnchangedWithoutNul},
      {PipeType::kNtext, FormatUnchangedWithoutNul},
      {PipeType::kText, FormatUnchangedWithoutNul},
      {PipeType::kInt64, FormatUnchanged},
      {PipeType::kInt32, FormatUnchanged},
      {PipeType::kInt16, FormatUnchanged},
      {PipeType::kFloat64, FormatUnchanged},
      {PipeType::kFloat32, FormatUnchanged},
      {PipeType::kDecimal, FormatUnchanged},
      {PipeType::kMoney, FormatUnchanged},
      {PipeType::kDatetime, CsvTime<PostgresTimeForm::kTimestamp>},
      {PipeType::kDatetimetz, CsvTime<PostgresTimeForm::kTimestampUtc>},
      {PipeType::kDate, CsvTime<PostgresTimeForm::kDate>},
      {PipeType::kTime, CsvClock},
      {PipeType::kVarbinary, CsvBytea},
      {PipeType::kBlob, CsvBytea},
      {PipeType::kUuid, FormatUnchanged},
      {PipeType::kBool, FormatUnchanged},
      {PipeType::kJson, FormatUnchanged},
      {PipeType::kXml, FormatUnchanged},
      {PipeType::kVarbit, FormatUnchanged},
  };
}

}  // namespace

FinalCsvFormatters Postgresql::GetFinalCsvFormatters() const { return PostgresFinalCsvFormatters(); }

// Binary COPY: a final file in the form COPY ... (FORMAT binary) reads, field by field.

namespace {

// The receive functions read every number most significant byte first.
void AppendBigEndian(std::string& out, uint64_t value, int bytes) {
  char digits[8];
  for (int i = bytes - 1; i >= 0; --i) {
    digits[i] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
  out.append(digits, static_cast<size_t>(bytes));
}

void AppendLength(std::string& out, size_t length) { AppendBigEndian(out, length, 4); }

// A field a column of this type reads as it is; NUL is no character of a PostgreSQL text, and the
// text layout's COPY refuses it with the server's own words.
bool EncodeTextBytes(std::string_view text, std::string& out) {
  if (text.find('\0') != std::string_view::npos) return false;
  AppendLength(out, text.size());
  out.append(text);
  return true;
}

// jsonb's receive function wants its format version (1) before the text.
bool EncodeJsonb(std::string_view text, std::string& out) {
  if (text.find('\0') != std::string_view::npos) return false;
  AppendLength(out, text.size() + 1);
  out += '\1';
  out.append(text);
  return true;
}

// A whole number as every source writes one: a minus or not, then decimal digits. The input
// functions also take blanks and a plus sign around it, which go the text way.
bool ParsePlainInteger(std::string_view text, int64_t& value) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view digits = text.substr(negative ? 1 : 0);
  if (digits.empty() || digits.size() > 19) return false;
  uint64_t magnitude = 0;
  for (const char digit : digits) {
    if (digit < '0' || digit > '9') return false;
    magnitude = magnitude * 10 + static_cast<uint64_t>(digit - '0');
  }
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (magnitude > kMax + (negative ? 1 : 0)) return false;
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// A value out of the column's range goes the text way, so that the server refuses it in its words.
template <typename Whole>
bool EncodeInteger(std::string_view text, std::string& out) {
  int64_t value = 0;
  if (!ParsePlainInteger(text, value) || value < std::numeric_limits<Whole>::min() ||
      value > std::numeric_limits<Whole>::max()) {
    return false;
  }
  AppendLength(out, sizeof(Whole));
  AppendBigEndian(out, static_cast<uint64_t>(value), sizeof(Whole));
  return true;
}

// float4in and float8in read with strtof and strtod, which round to the nearest value as
// std::from_chars does. NaN and the infinities (which they spell in several ways), values past the
// type's range and values that round to zero, which they refuse, go the text way.
template <typename Float>
bool EncodeFloat(std::string_view text, std::string& out) {
  if (text.empty() || text[0] == '+') return false;
  bool nonzero_mantissa = false;
  bool in_exponent = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      nonzero_mantissa = nonzero_mantissa || (!in_exponent && c != '0');
    } else if (c == 'e' || c == 'E') {
      in_exponent = true;
    } else if (c != '-' && c != '+' && c != '.') {
      return false;
    }
  }
  Float value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
      (value == 0 && nonzero_mantissa)) {
    return false;
  }
  using Bits = std::conditional_t<sizeof(Float) == 4, uint32_t, uint64_t>;
  AppendLength(out, sizeof(Float));
  AppendBigEndian(out, std::bit_cast<Bits>(value), sizeof(Float));
  return true;
}

// numeric's external form: base-10000 digits around the point, with the count of decimal digits
// after it (the display scale), which numeric_in takes from the text as written. Plain decimals
// only: an exponent, NaN or the infinities go the text way, and so do more digits than ravlen
// writes for any source (numeric_in's own limits are far larger).
bool EncodeNumeric(std::string_view text, std::string& out) {
  constexpr size_t kMaxDigits = 1000;
  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view unsigned_text = text.substr(negative ? 1 : 0);
  const size_t point = unsigned_text.find('.');
  std::string_view whole = unsigned_text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : unsigned_text.substr(point + 1);
  if (whole.empty() || (point != std::string_view::npos && fraction.empty()) || whole.size() > kMaxDigits ||
      fraction.size() > kMaxDigits) {
    return false;
  }
  const auto all_digits = [](std::string_view digits) {
    return std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!all_digits(whole) || !all_digits(fraction)) return false;
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);

  std::array<uint16_t, (kMaxDigits + 3) / 4 * 2> groups{};
  size_t count = 0;
  // The whole part in groups of four from the point; its first group takes what is left over.
  for (size_t begin = 0, size = whole.size() % 4 == 0 ? 4 : whole.size() % 4; begin < whole.size();
       begin += size, size = 4) {
    uint16_t group = 0;
    for (const char digit : whole.substr(begin, size)) group = static_cast<uint16_t>(group * 10 + (digit - '0'));
    groups[count++] = group;
  }
  int weight = static_cast<int>(count) - 1;
  for (size_t begin = 0; begin < fraction.size(); begin += 4) {
    uint16_t group = 0;
    for (size_t i = begin; i < begin + 4; ++i) {
      group = static_cast<uint16_t>(group * 10 + (i < fraction.size() ? fraction[i] - '0' : 0));
    }
    groups[count++] = group;
  }
  size_t first = 0;
  while (first < count && groups[first] == 0) {
    ++first;
    --weight;
  }
  while (count > first && groups[count - 1] == 0) --count;
  const size_t digit_count = count - first;
  constexpr uint16_t kPositive = 0x0000;
  constexpr uint16_t kNegative = 0x4000;
  AppendLength(out, 8 + 2 * digit_count);
  AppendBigEndian(out, digit_count, 2);
  AppendBigEndian(out, static_cast<uint16_t>(digit_count == 0 ? 0 : weight), 2);
  AppendBigEndian(out, negative && digit_count > 0 ? kNegative : kPositive, 2);
  AppendBigEndian(out, fraction.size(), 2);
  for (size_t i = first; i < count; ++i) AppendBigEndian(out, groups[i], 2);
  return true;
}

// What boolin takes, as sources write it; its other spellings go the text way.
bool EncodeBool(std::string_view text, std::string& out) {
  char value = 0;
  if (text == "true" || text == "t" || text == "1") {
    value = 1;
  } else if (text != "false" && text != "f" && text != "0") {
    return false;
  }
  AppendLength(out, 1);
  out += value;
  return true;
}

// Two hex digits as a byte; false when either is no digit.
bool HexByte(char high_digit, char low_digit, char& byte) {
  const uint8_t high = kHexDigitValues[static_cast<unsigned char>(high_digit)];
  const uint8_t low = kHexDigitValues[static_cast<unsigned char>(low_digit)];
  byte = static_cast<char>(high << 4 | (low & 0x0f));
  return (high | low) != 0xff;
}

// The pipe file holds bytes as hex digits, which byteain reads after its "\x".
bool EncodeHexBytes(std::string_view text, std::string& out) {
  if (text.size() % 2 != 0) return false;
  AppendLength(out, text.size() / 2);
  const size_t start = out.size();
  out.resize(start + text.size() / 2);
  char* bytes = out.data() + start;
  bool valid = true;
  for (size_t i = 0; i < text.size(); i += 2) valid &= HexByte(text[i], text[i + 1], *bytes++);
  return valid;
}

// 8-4-4-4-12 hex digits; uuid_in's other forms (braces, no hyphens) go the text way.
bool EncodeUuid(std::string_view text, std::string& out) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  AppendLength(out, 16);
  for (size_t i = 0; i < text.size(); i += 2) {
    if (text[i] == '-') ++i;
    char byte = 0;
    if (!HexByte(text[i], text[i + 1], byte)) return false;
    out += byte;
  }
  return true;
}

// Dates and timestamps count from 2000-01-01 00:00:00. The text layout writes a pipe-file time as
// its wall-clock reading (in UTC for a timestamp with zone) with six fractional digits cut, which
// is what these count. Times far from the years either end of PostgreSQL's range go the text way,
// so that the server keeps deciding on them.
constexpr int64_t kPostgresEpochUnixSeconds = 946684800;
constexpr int64_t kFirstEncodedUnixSeconds = -210484915200;  // -4700-01-01
constexpr int64_t kLastEncodedUnixSeconds = 9215576668800;   // 294000-01-01

bool SecondsSincePostgresEpoch(std::string_view text, bool in_utc, int64_t& seconds, int32_t& nanos) {
  auto time = ParseRfc3339(text);
  if (!time) return false;
  int64_t unix_seconds = time->seconds.time_since_epoch().count();
  if (!in_utc) unix_seconds += time->offset_seconds;
  if (unix_seconds < kFirstEncodedUnixSeconds || unix_seconds > kLastEncodedUnixSeconds) return false;
  seconds = unix_seconds - kPostgresEpochUnixSeconds;
  nanos = time->nanos;
  return true;
}

template <bool kInUtc>
bool EncodeTimestamp(std::string_view text, std::string& out) {
  int64_t seconds = 0;
  int32_t nanos = 0;
  if (!SecondsSincePostgresEpoch(text, kInUtc, seconds, nanos)) return false;
  AppendLength(out, 8);
  AppendBigEndian(out, static_cast<uint64_t>(seconds * 1'000'000 + nanos / 1000), 8);
  return true;
}

bool EncodeDate(std::string_view text, std::string& out) {
  int64_t seconds = 0;
  int32_t nanos = 0;
  if (!SecondsSincePostgresEpoch(text, false, seconds, nanos)) return false;
  constexpr int64_t kSecondsPerDay = 86400;
  const int64_t days = seconds >= 0 ? seconds / kSecondsPerDay : -((-seconds + kSecondsPerDay - 1) / kSecondsPerDay);
  AppendLength(out, 4);
  AppendBigEndian(out, static_cast<uint64_t>(days), 4);
  return true;
}

// Microseconds since midnight, up to 24:00:00; a duration goes the text way, which refuses it.
bool EncodeTimeOfDay(std::string_view text, std::string& out) {
  ClockReading clock;
  if (!ParseClockText(text, clock) || clock.negative || !IsTimeOfDay(clock)) return false;
  const int64_t seconds = (clock.hours * 60 + clock.minute) * 60 + clock.second;
  AppendLength(out, 8);
  AppendBigEndian(out, static_cast<uint64_t>(seconds * 1'000'000 + clock.nanos / 1000), 8);
  return true;
}

// The built-in types whose binary form ravlen writes.
namespace type_oid {
constexpr uint32_t kBool = 16;
constexpr uint32_t kBytea = 17;
constexpr uint32_t kInt8 = 20;
constexpr uint32_t kInt2 = 21;
constexpr uint32_t kInt4 = 23;
constexpr uint32_t kText = 25;
constexpr uint32_t kJson = 114;
constexpr uint32_t kFloat4 = 700;
constexpr uint32_t kFloat8 = 701;
constexpr uint32_t kBpchar = 1042;
constexpr uint32_t kVarchar = 1043;
constexpr uint32_t kDate = 1082;
constexpr uint32_t kTime = 1083;
constexpr uint32_t kTimestamp = 1114;
constexpr uint32_t kTimestamptz = 1184;
constexpr uint32_t kNumeric = 1700;
constexpr uint32_t kUuid = 2950;
constexpr uint32_t kJsonb = 3802;
}  // namespace type_oid

bool IsWhole(PipeType type) {
  return type == PipeType::kInt64 || type == PipeType::kInt32 || type == PipeType::kInt16;
}

bool IsText(PipeType type) {
  return type == PipeType::kNvarchar || type == PipeType::kVarchar || type == PipeType::kNtext ||
         type == PipeType::kText;
}

class BinaryCopyEncoder final : public FinalFileEncoder {
 public:
  explicit BinaryCopyEncoder(std::vector<BinaryFieldEncoder> fields) : fields_(std::move(fields)) {}

  std::string_view FileExtension() const override { return ".pgcopy"; }
  // The signature, no flags, no header extension.
  void AppendFileStart(std::string& out) const override {
    static constexpr std::string_view kSignature("PGCOPY\n\xff\r\n\0", 11);
    out.append(kSignature);
    out.append(8, '\0');
  }
  void AppendRecordStart(std::string& out) const override { AppendBigEndian(out, fields_.size(), 2); }
  void AppendNull(std::string& out) const override { out.append(4, '\xff'); }
  bool AppendField(size_t column, std::string_view text, std::string& out) const override {
    return fields_[column](text, out);
  }
  void AppendFileEnd(std::string& out) const override { out.append(2, '\xff'); }

 private:
  std::vector<BinaryFieldEncoder> fields_;
};

}  // namespace

BinaryFieldEncoder FindBinaryFieldEncoder(PipeType pipe_type, uint32_t column_type_oid) {
  const bool whole = IsWhole(pipe_type);
  const bool numeric = whole || pipe_type == PipeType::kDecimal;
  switch (column_type_oid) {
    case type_oid::kBool: return pipe_type == PipeType::kBool ? EncodeBool : nullptr;
    case type_oid::kBytea:
      return pipe_type == PipeType::kVarbinary || pipe_type == PipeType::kBlob ? EncodeHexBytes : nullptr;
    case type_oid::kInt8: return whole ? EncodeInteger<int64_t> : nullptr;
    case type_oid::kInt4: return whole ? EncodeInteger<int32_t> : nullptr;
    case type_oid::kInt2: return whole ? EncodeInteger<int16_t> : nullptr;
    case type_oid::kFloat4:
      return numeric || pipe_type == PipeType::kFloat32 || pipe_type == PipeType::kFloat64 ? EncodeFloat<float>
                                                                                            : nullptr;
    case type_oid::kFloat8:
      return numeric || pipe_type == PipeType::kFloat32 || pipe_type == PipeType::kFloat64 ? EncodeFloat<double>
                                                                                            : nullptr;
    case type_oid::kNumeric: return numeric ? EncodeNumeric : nullptr;
    case type_oid::kDate: return pipe_type == PipeType::kDate ? EncodeDate : nullptr;
    case type_oid::kTimestamp: return pipe_type == PipeType::kDatetime ? EncodeTimestamp<false> : nullptr;
    case type_oid::kTimestamptz: return pipe_type == PipeType::kDatetimetz ? EncodeTimestamp<true> : nullptr;
    case type_oid::kTime: return pipe_type == PipeType::kTime ? EncodeTimeOfDay : nullptr;
    case type_oid::kUuid: return pipe_type == PipeType::kUuid || IsText(pipe_type) ? EncodeUuid : nullptr;
    case type_oid::kJson: return pipe_type == PipeType::kJson || IsText(pipe_type) ? EncodeTextBytes : nullptr;
    case type_oid::kJsonb: return pipe_type == PipeType::kJson || IsText(pipe_type) ? EncodeJsonb : nullptr;
    case type_oid::kText:
    case type_oid::kVarchar:
    case type_oid::kBpchar: {
      // Texts whose final form is the pipe file's own text: a column of text then holds those bytes.
      const TextFormatter final_form = PostgresFinalCsvFormatters()[pipe_type];
      return final_form == FormatUnchanged || final_form == FormatUnchangedWithoutNul ? EncodeTextBytes : nullptr;
    }
    default: return nullptr;
  }
}

bool IsBinaryTimeType(uint32_t column_type_oid) {
  return column_type_oid == type_oid::kDate || column_type_oid == type_oid::kTime ||
         column_type_oid == type_oid::kTimestamp || column_type_oid == type_oid::kTimestamptz;
}

std::unique_ptr<FinalFileEncoder> MakeBinaryCopyEncoder(std::vector<BinaryFieldEncoder> fields) {
  return std::make_unique<BinaryCopyEncoder>(std::move(fields));
}

}  // namespace ravlen
