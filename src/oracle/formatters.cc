// Value formatters of the Oracle dialect: values as the ODBC executor reads them to pipe-file text,
// and pipe-file text to the quoted CSV fields that SQL*Loader reads.
#include "model/formatters.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include "common/text.h"
#include "common/time_text.h"
#include "oracle/oracle.h"

namespace ravlen {
namespace {

// Pipe-file formatters: a value read from an Oracle row to pipe-file text.

// Reads a whole text as a double: the digits the driver prints, and the spellings Oracle gives a
// BINARY_DOUBLE's specials ("Inf", "-Inf", "Nan"), which from_chars reads without regard to case.
bool ParseFloatText(std::string_view text, double& number) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  return ec == std::errc() && end == text.data() + text.size();
}

// BINARY_DOUBLE and BINARY_FLOAT, written so that they read back to the same value, a
// BINARY_FLOAT at single precision so that it is not written with the noise digits of its widening
// to double; NaN and the infinities in the shared spellings.
template <bool kSingle>
Status RoundTripFloat(const Value& value, std::string& out) {
  if (value.kind == ValueKind::kFloat) {
    AppendRoundTripFloat(out, value.float_value, kSingle);
  } else if (value.kind == ValueKind::kInt) {
    AppendRoundTripFloat(out, static_cast<double>(value.int_value), kSingle);
  } else if (IsTextValue(value)) {
    double number = 0;
    if (!ParseFloatText(value.bytes, number)) {
      return Fail("error parsing float value in oracleRavlenFileFormatters :: {} is not a number", Quote(value.bytes));
    }
    AppendRoundTripFloat(out, number, kSingle);
  } else {
    AppendNaturalText(out, value);
  }
  return {};
}

// A NUMBER comes as the exact text the driver prints, which leaves out the zero before the point
// (".5", "-.0001"); the pipe file holds it the way every other system writes it. A NUMBER the
// driver described as a double comes as one, and is written with the shortest digits that read back
// to it, without an exponent. A comma is the decimal sign of a session whose NLS settings ask for
// one: the driver writes no group separators, but the pipe file's readers take a point only.
Status ExactDecimal(const Value& value, std::string& out) {
  if (value.kind == ValueKind::kFloat) {
    if (!std::isfinite(value.float_value)) {
      AppendRoundTripFloat(out, value.float_value, false);
      return {};
    }
    char digits[400];  // DBL_MAX has 309 digits before the point
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value.float_value, std::chars_format::fixed);
    if (ec == std::errc()) out.append(digits, end);
    return {};
  }
  if (!IsTextValue(value)) return FormatNaturalText(value, out);
  const std::string_view text = value.bytes;
  if (text.find(',') != std::string_view::npos) {
    return Fail("error parsing decimal value in oracleRavlenFileFormatters :: {} is written with a decimal comma (the "
                "session's numeric characters), and a pipe file holds a point",
                Quote(text));
  }
  AppendDecimalText(text, out);
  return {};
}

constexpr char kPipeFileTable[] = "oracleRavlenFileFormatters";

template <PipeType kType>
Status NotATime(const Value& value) {
  return std::unexpected(NotAPointInTime(kPipeFileTable, kType, value));
}

// DATE and TIMESTAMP are wall-clock readings, which the executor reads at offset zero.
template <PipeType kType>
Status WallClock(const Value& value, std::string& out) {
  if (value.kind != ValueKind::kTime) return NotATime<kType>(value);
  AppendRfc3339Nano(out, value.time);
  return {};
}

// A RAW(16) holds a uuid's bytes in order; it is written in the canonical text.
Status Uuid(const Value& value, std::string& out) {
  if (value.kind != ValueKind::kBytes) {
    AppendNaturalText(out, value);
    return {};
  }
  if (value.bytes.size() != 16) {
    return Fail("error formatting uuid value in oracleRavlenFileFormatters :: a uuid has 16 bytes, not {}",
                value.bytes.size());
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const auto byte = static_cast<unsigned char>(value.bytes[i]);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return {};
}

// Final-CSV formatters: pipe-file text to what SQL*Loader reads from a quoted field.

bool IsSign(char c) { return c == '-' || c == '+'; }

// SQL*Loader converts a character field into a BINARY_DOUBLE or BINARY_FLOAT as TO_BINARY_DOUBLE
// does, which reads "Inf", "-Inf" and "NaN" without regard to case, not "Infinity".
Status OracleFloat(std::string_view text, std::string& out) {
  const bool negative = text.starts_with('-');
  const std::string_view word = !text.empty() && IsSign(text[0]) ? text.substr(1) : text;
  if (EqualsIgnoreCase(word, "NaN")) {
    out += "Nan";
  } else if (EqualsIgnoreCase(word, "Infinity") || EqualsIgnoreCase(word, "Inf")) {
    out += negative ? "-Inf" : "Inf";
  } else {
    out += text;
  }
  return {};
}

// A NUMBER has no NaN and no infinities (PostgreSQL's numeric has both).
template <const char* kTypeName>
Status OracleNumber(std::string_view text, std::string& out) {
  if (IsNonFiniteNumberText(text)) {
    return Fail("error writing {} value to oracle csv :: {} cannot be stored in an oracle number", kTypeName, text);
  }
  out += text;
  return {};
}

constexpr char kDecimal[] = "decimal";
constexpr char kMoney[] = "money";


constexpr char kDatetimeContext[] = "error writing datetime value to oracle csv";
constexpr char kDateContext[] = "error writing date value to oracle csv";

// The control file's masks: "YYYY-MM-DD", "YYYY-MM-DD HH24:MI:SS.FF9", and for a timestamp with
// time zone its reading in UTC followed by " +00:00" (the zone follows the fraction).
template <MaskedTimeForm kForm, const char* kContext>
Status OracleTime(std::string_view text, std::string& out) {
  if (auto appended = AppendMaskedTime(text, kForm, "oracle", out); !appended) {
    return WrapError(std::move(appended).error(), kContext);
  }
  if (kForm == MaskedTimeForm::kDateTimeInUtc) out += " +00:00";
  return {};
}

// A time goes to a varchar2 as its clock text, so a duration (MySQL's time runs to 838:59:59) passes
// as well as a time of day. A timestamp gives its wall-clock reading, for pipe files that hold a
// time as one.
Status OracleClock(std::string_view text, std::string& out) {
  ClockReading clock;
  if (ParseClockText(text, clock)) {
    AppendClockText(out, clock, 9);
    return {};
  }
  auto time = ParseRfc3339(text);
  if (!time) return Fail("error writing time value to oracle csv :: {} is not a time", Quote(text));
  AppendClock(out, LocalFields(*time), 9);
  return {};
}

// A RAW(16) reads 32 hexadecimal digits.
Status OracleUuid(std::string_view text, std::string& out) {
  if (!AppendUuidDigits(text, out)) {
    return Fail("error writing uuid value to oracle csv :: {} is not a uuid", Quote(text));
  }
  return {};
}

// A number(1) reads 1 and 0.
Status OracleBool(std::string_view text, std::string& out) {
  if (text == "true" || text == "1") {
    out += '1';
  } else if (text == "false" || text == "0") {
    out += '0';
  } else {
    return Fail("error writing bool value to oracle csv :: {}", Quote(text));
  }
  return {};
}

}  // namespace

PipeFileFormatters Oracle::GetPipeFileFormatters() const {
  return {
      {PipeType::kNvarchar, FormatRawText},
      {PipeType::kVarchar, FormatRawText},
      {PipeType::kNtext, FormatRawText},
      {PipeType::kText, FormatRawText},
      {PipeType::kInt64, FormatNaturalText},
      {PipeType::kInt32, FormatNaturalText},
      {PipeType::kInt16, FormatNaturalText},
      {PipeType::kFloat64, RoundTripFloat<false>},
      {PipeType::kFloat32, RoundTripFloat<true>},
      {PipeType::kDecimal, ExactDecimal},
      {PipeType::kMoney, ExactDecimal},
      {PipeType::kDatetime, WallClock<PipeType::kDatetime>},
      {PipeType::kDatetimetz, FormatInstantInUtc<kPipeFileTable>},
      {PipeType::kDate, WallClock<PipeType::kDate>},
      {PipeType::kTime, FormatClockValue<kPipeFileTable>},
      {PipeType::kVarbinary, FormatHex},
      {PipeType::kBlob, FormatHex},
      {PipeType::kUuid, Uuid},
      {PipeType::kBool, FormatFlag},
      {PipeType::kJson, FormatRawText},
      {PipeType::kXml, FormatRawText},
      {PipeType::kVarbit, FormatNaturalText},
  };
}

// An empty text reaches the file as "" (quoted, as the converter writes a text equal to the null
// text), which SQL*Loader loads as a null: Oracle holds no empty string apart from NULL.
FinalCsvFormatters Oracle::GetFinalCsvFormatters() const {
  return {
      {PipeType::kNvarchar, FormatUnchanged},
      {PipeType::kVarchar, FormatUnchanged},
      {PipeType::kNtext, FormatUnchanged},
      {PipeType::kText, FormatUnchanged},
      {PipeType::kInt64, FormatUnchanged},
      {PipeType::kInt32, FormatUnchanged},
      {PipeType::kInt16, FormatUnchanged},
      {PipeType::kFloat64, OracleFloat},
      {PipeType::kFloat32, OracleFloat},
      {PipeType::kDecimal, OracleNumber<kDecimal>},
      {PipeType::kMoney, OracleNumber<kMoney>},
      {PipeType::kDatetime, OracleTime<MaskedTimeForm::kDateTime, kDatetimeContext>},
      {PipeType::kDatetimetz, OracleTime<MaskedTimeForm::kDateTimeInUtc, kDatetimeContext>},
      {PipeType::kDate, OracleTime<MaskedTimeForm::kDate, kDateContext>},
      {PipeType::kTime, OracleClock},
      // SQL*Loader reads a character field into a RAW or BLOB as hexadecimal digits.
      {PipeType::kVarbinary, FormatUnchanged},
      {PipeType::kBlob, FormatUnchanged},
      {PipeType::kUuid, OracleUuid},
      {PipeType::kBool, OracleBool},
      {PipeType::kJson, FormatUnchanged},
      {PipeType::kXml, FormatUnchanged},
      {PipeType::kVarbit, FormatUnchanged},
  };
}

FinalFileFormat Oracle::GetFinalFileFormat(const TransferJob&) const {
  return FinalFileFormat{.layout = {}, .null_text = std::string()};
}

}  // namespace ravlen
