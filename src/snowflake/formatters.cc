// Value formatters of the Snowflake dialect: values as the ODBC executor reads them to pipe-file
// text, and pipe-file text to the quoted CSV fields that COPY INTO reads with the loader's format
// masks (TIMESTAMP_FORMAT 'YYYY-MM-DD HH24:MI:SS.FF9 TZH:TZM', DATE_FORMAT 'YYYY-MM-DD', TIME_FORMAT
// 'HH24:MI:SS.FF9', BINARY_FORMAT HEX).
#include "model/formatters.h"

#include <cctype>

#include "common/text.h"
#include "common/time_text.h"
#include "snowflake/snowflake.h"

namespace ravlen {
namespace {

// Pipe-file formatters: a value read from a Snowflake row to pipe-file text.

// `text` without a leading sign; `negative` says whether the sign was a minus.
std::string_view Unsigned(std::string_view text, bool& negative) {
  negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  return text;
}

// FLOAT comes as a double, written so that it reads back to the same value (a float32 at single
// precision, so that it is not written with the noise digits of its widening to double). A text
// that stands for NaN or an infinity, in Snowflake's spellings ("nan", "inf", "-inf") or the
// shared ones, takes the shared spelling; any other text goes on as it is.
template <bool kSingle>
Status RoundTripFloat(const Value& value, std::string& out) {
  if (value.kind == ValueKind::kFloat) {
    AppendRoundTripFloat(out, value.float_value, kSingle);
  } else if (value.kind == ValueKind::kInt) {
    AppendRoundTripFloat(out, static_cast<double>(value.int_value), kSingle);
  } else if (IsTextValue(value)) {
    bool negative = false;
    const std::string_view word = Unsigned(value.bytes, negative);
    if (EqualsIgnoreCase(word, "nan")) {
      out += "NaN";
    } else if (EqualsIgnoreCase(word, "inf") || EqualsIgnoreCase(word, "infinity")) {
      out += negative ? "-Infinity" : "Infinity";
    } else {
      out += value.bytes;
    }
  } else {
    AppendNaturalText(out, value);
  }
  return {};
}

constexpr char kPipeFileTable[] = "snowflakePipeFileFormatters";

template <PipeType kType>
Status NotATime(const Value& value) {
  return std::unexpected(NotAPointInTime(kPipeFileTable, kType, value));
}

// Reads "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DDTHH:MM:SS", the clock with any fraction,
// as a wall-clock reading at offset zero.
bool ParseWallClockText(std::string_view text, TimeWithOffset& out) {
  CivilFields fields;
  if (text.size() < 10 || !ReadFixedDigits(text, 0, 4, fields.year) || text[4] != '-' ||
      !ReadFixedDigits(text, 5, 2, fields.month) || text[7] != '-' || !ReadFixedDigits(text, 8, 2, fields.day)) {
    return false;
  }
  if (text.size() > 10) {
    CivilFields clock;
    if ((text[10] != ' ' && text[10] != 'T') || !ParseTimeOfDay(text.substr(11), false, clock)) return false;
    fields.hour = clock.hour;
    fields.minute = clock.minute;
    fields.second = clock.second;
    fields.nanos = clock.nanos;
  }
  return MakeTime(fields, 0, out);
}

// DATE and TIMESTAMP_NTZ are wall-clock readings, which the executor reads at offset zero; a
// driver that hands them over as text is read the same.
template <PipeType kType>
Status WallClock(const Value& value, std::string& out) {
  if (value.kind == ValueKind::kTime) {
    AppendRfc3339Nano(out, value.time);
    return {};
  }
  if (!IsTextValue(value)) return NotATime<kType>(value);
  TimeWithOffset time;
  if (!ParseWallClockText(value.bytes, time)) {
    return Fail("error parsing {} value in snowflakePipeFileFormatters :: {} is not a date or a timestamp",
                PipeTypeName(kType), Quote(value.bytes));
  }
  AppendRfc3339Nano(out, time);
  return {};
}

// Final-CSV formatters: pipe-file text to what COPY INTO reads from a quoted field.

// A REAL reads NaN, inf and -inf.
Status SnowflakeFloat(std::string_view text, std::string& out) {
  bool negative = false;
  const std::string_view word = Unsigned(text, negative);
  if (EqualsIgnoreCase(word, "NaN")) {
    out += "NaN";
  } else if (EqualsIgnoreCase(word, "Infinity") || EqualsIgnoreCase(word, "inf")) {
    out += negative ? "-inf" : "inf";
  } else {
    out += text;
  }
  return {};
}

// A NUMBER has no NaN and no infinities (PostgreSQL's numeric has both); refused here, the column
// is named, where COPY would only name the file's line.
template <const char* kTypeName>
Status SnowflakeNumber(std::string_view text, std::string& out) {
  if (IsNonFiniteNumberText(text)) {
    return Fail("error writing {} value to snowflake csv :: {} cannot be stored in a snowflake number", kTypeName,
                text);
  }
  out += text;
  return {};
}

constexpr char kDecimal[] = "decimal";
constexpr char kMoney[] = "money";


constexpr char kDatetimeContext[] = "error writing datetime value to snowflake csv";
constexpr char kDateContext[] = "error writing date value to snowflake csv";

// The loader's masks: "YYYY-MM-DD", and "YYYY-MM-DD HH24:MI:SS.FF9 TZH:TZM" for both timestamps,
// the zone always written: a TIMESTAMP_NTZ column takes the wall-clock digits and ignores it, and a
// datetimetz is its reading in UTC.
template <MaskedTimeForm kForm, const char* kContext>
Status SnowflakeTime(std::string_view text, std::string& out) {
  if (auto appended = AppendMaskedTime(text, kForm, "snowflake", out); !appended) {
    return WrapError(std::move(appended).error(), kContext);
  }
  if (kForm != MaskedTimeForm::kDate) out += " +00:00";
  return {};
}

// A time of day from 00:00:00 to 23:59:59.999999999, with nine fractional digits as FF9 asks. A
// timestamp gives its wall-clock reading, for pipe files that hold a time as one.
Status SnowflakeClock(std::string_view text, std::string& out) {
  CivilFields fields;
  ClockReading clock;
  if (ParseClockText(text, clock)) {
    if (!IsTimeOfDay(clock) || clock.hours > 23) {
      return Fail(
          "error writing time value to snowflake csv :: {} is a duration, not a time of day, which a "
          "snowflake time cannot hold",
          text);
    }
    fields.hour = static_cast<int>(clock.hours);
    fields.minute = clock.minute;
    fields.second = clock.second;
    fields.nanos = clock.nanos;
  } else if (auto time = ParseRfc3339(text)) {
    fields = LocalFields(*time);
  } else {
    return Fail("error writing time value to snowflake csv :: {} is not a time", Quote(text));
  }
  AppendClock(out, fields, 0);
  out += '.';
  AppendPadded(out, static_cast<unsigned>(fields.nanos), 9);
  return {};
}

// A uuid goes to a binary column as its 32 hexadecimal digits.
Status SnowflakeUuid(std::string_view text, std::string& out) {
  if (!AppendUuidDigits(text, out)) {
    return Fail("error writing uuid value to snowflake csv :: {} is not a uuid", Quote(text));
  }
  return {};
}

}  // namespace

PipeFileFormatters Snowflake::GetPipeFileFormatters() const {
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
      {PipeType::kDecimal, FormatExactDecimal},
      {PipeType::kMoney, FormatExactDecimal},
      {PipeType::kDatetime, WallClock<PipeType::kDatetime>},
      {PipeType::kDatetimetz, FormatInstantInUtc<kPipeFileTable>},
      {PipeType::kDate, WallClock<PipeType::kDate>},
      {PipeType::kTime, FormatClockValue<kPipeFileTable>},
      {PipeType::kVarbinary, FormatHex},
      {PipeType::kBlob, FormatHex},
      {PipeType::kUuid, FormatRawText},
      {PipeType::kBool, FormatFlag},
      {PipeType::kJson, FormatRawText},
      {PipeType::kXml, FormatRawText},
      {PipeType::kVarbit, FormatRawText},
  };
}

FinalCsvFormatters Snowflake::GetFinalCsvFormatters() const {
  return {
      {PipeType::kNvarchar, FormatUnchanged},
      {PipeType::kVarchar, FormatUnchanged},
      {PipeType::kNtext, FormatUnchanged},
      {PipeType::kText, FormatUnchanged},
      {PipeType::kInt64, FormatUnchanged},
      {PipeType::kInt32, FormatUnchanged},
      {PipeType::kInt16, FormatUnchanged},
      {PipeType::kFloat64, SnowflakeFloat},
      {PipeType::kFloat32, SnowflakeFloat},
      {PipeType::kDecimal, SnowflakeNumber<kDecimal>},
      {PipeType::kMoney, SnowflakeNumber<kMoney>},
      {PipeType::kDatetime, SnowflakeTime<MaskedTimeForm::kDateTime, kDatetimeContext>},
      {PipeType::kDatetimetz, SnowflakeTime<MaskedTimeForm::kDateTimeInUtc, kDatetimeContext>},
      {PipeType::kDate, SnowflakeTime<MaskedTimeForm::kDate, kDateContext>},
      {PipeType::kTime, SnowflakeClock},
      // BINARY_FORMAT = HEX.
      {PipeType::kVarbinary, FormatUnchanged},
      {PipeType::kBlob, FormatUnchanged},
      {PipeType::kUuid, SnowflakeUuid},
      {PipeType::kBool, FormatUnchanged},
      {PipeType::kJson, FormatUnchanged},
      {PipeType::kXml, FormatUnchanged},
      {PipeType::kVarbit, FormatUnchanged},
  };
}

}  // namespace ravlen
