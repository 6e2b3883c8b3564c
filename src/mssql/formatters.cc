// Value formatters of the SQL Server dialect: values as the ODBC executor reads them to pipe-file
// text, and pipe-file text to the unquoted character fields that bcp -c reads.
#include "model/formatters.h"

#include "common/text.h"
#include "common/time_text.h"
#include "mssql/mssql.h"

namespace ravlen {
namespace {

// Pipe-file formatters: a value read from a SQL Server row to pipe-file text.

// Floats are written so that they read back to the same value, a real at single precision so that
// it is not written with the noise digits of its widening to double.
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

constexpr char kPipeFileTable[] = "mssqlRavlenFileFormatters";

template <PipeType kType>
Status NotATime(const Value& value) {
  return std::unexpected(NotAPointInTime(kPipeFileTable, kType, value));
}

// date, datetime, datetime2 and smalldatetime are wall-clock readings, which the executor reads at
// offset zero.
template <PipeType kType>
Status WallClock(const Value& value, std::string& out) {
  if (value.kind != ValueKind::kTime) return NotATime<kType>(value);
  AppendRfc3339Nano(out, value.time);
  return {};
}

// A uniqueidentifier read as its 16 bytes is written as SQL Server writes it: the first three
// groups are little-endian numbers, the last two bytes in order, all in upper case.
Status Guid(const Value& value, std::string& out) {
  if (value.kind != ValueKind::kBytes) {
    AppendNaturalText(out, value);
    return {};
  }
  if (value.bytes.size() != 16) {
    return Fail("error formatting uniqueidentifier value in mssqlRavlenFileFormatters :: a uniqueidentifier has 16 "
                "bytes, not {}",
                value.bytes.size());
  }
  static constexpr char kDigits[] = "0123456789ABCDEF";
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const auto byte = static_cast<unsigned char>(value.bytes[static_cast<size_t>(kOrder[i])]);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return {};
}

// Final-CSV formatters: pipe-file text to what bcp -c reads.

// bcp loads an empty field as a null and a lone NUL byte as an empty string.
Status BcpText(std::string_view text, std::string& out) {
  if (text.empty()) {
    out += '\0';
  } else {
    out += text;
  }
  return {};
}

// SQL Server has no NaN and no infinities, in a float or a decimal (PostgreSQL's numeric has both).
template <const char* kTypeName>
Status FiniteNumber(std::string_view text, std::string& out) {
  if (IsNonFiniteNumberText(text)) {
    return Fail("error writing {0} value to bcp csv :: {1} cannot be stored in a mssql {0}", kTypeName, text);
  }
  out += text;
  return {};
}

constexpr char kFloat[] = "float";
constexpr char kDecimal[] = "decimal";

enum class BcpTimeForm { kDateTime, kDateTimeInUtc, kDate };

// A pipe-file date or timestamp as "YYYY-MM-DD[ HH:MM:SS[.fffffff]]": datetime2's seven fractional
// digits, cut; a timestamp's wall-clock digits, or its reading in UTC.
Status AppendBcpTime(std::string_view text, BcpTimeForm form, std::string& out) {
  const std::string_view type = form == BcpTimeForm::kDate ? "date" : "datetime2";
  if (IsInfinityText(text)) return Fail("{} is not a point in time, which no mssql {} can hold", text, type);
  if (IsZeroDateText(text)) return Fail("{} is a zero date, which no mssql {} can hold", text, type);
  auto time = ParseRfc3339(text);
  if (!time) return std::unexpected(std::move(time).error());
  if (form == BcpTimeForm::kDateTimeInUtc) time->offset_seconds = 0;
  const CivilFields fields = LocalFields(*time);
  if (fields.year < 1 || fields.year > 9999) {
    return Fail("{} is {}{}, which no mssql {} can hold", text,
                fields.year < 1 ? "before the year 1" : "after the year 9999",
                form == BcpTimeForm::kDateTimeInUtc ? " in UTC" : "", type);
  }
  AppendIsoDate(out, fields);
  if (form != BcpTimeForm::kDate) {
    out += ' ';
    AppendClock(out, fields, 7);
  }
  return {};
}

// A datetime's failures read as a date's.
constexpr char kDateContext[] = "error writing date value to bcp csv";
constexpr char kDatetimetzContext[] = "error parsing datetimetz value in mssql datetimetz mssql formatter";

template <BcpTimeForm kForm, const char* kContext>
Status BcpTime(std::string_view text, std::string& out) {
  if (auto appended = AppendBcpTime(text, kForm, out); !appended) {
    return WrapError(std::move(appended).error(), kContext);
  }
  return {};
}

// A time of day from 00:00:00 to 23:59:59.9999999. A timestamp gives its wall-clock reading, for
// pipe files that hold a time as one.
Status BcpClock(std::string_view text, std::string& out) {
  ClockReading clock;
  if (ParseClockText(text, clock)) {
    if (!IsTimeOfDay(clock) || clock.hours > 23) {
      return Fail("error writing time value to bcp csv :: {} is a duration, not a time of day, which a mssql time "
                  "cannot hold",
                  text);
    }
    AppendClockText(out, clock, 7);
    return {};
  }
  auto time = ParseRfc3339(text);
  if (!time) return Fail("error writing time value to bcp csv :: {} is not a time", Quote(text));
  AppendClock(out, LocalFields(*time), 7);
  return {};
}

// bit reads 1 and 0.
Status BcpBit(std::string_view text, std::string& out) {
  if (text == "true" || text == "1") {
    out += '1';
  } else if (text == "false" || text == "0") {
    out += '0';
  } else {
    return Fail("error writing bool value to bcp csv :: {}", Quote(text));
  }
  return {};
}

}  // namespace

PipeFileFormatters Mssql::GetPipeFileFormatters() const {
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
      {PipeType::kDecimal, FormatExactDecimal},  // the exact decimal text the server printed
      {PipeType::kMoney, FormatExactDecimal},
      {PipeType::kDatetime, WallClock<PipeType::kDatetime>},
      {PipeType::kDatetimetz, FormatInstantInUtc<kPipeFileTable>},
      {PipeType::kDate, WallClock<PipeType::kDate>},
      {PipeType::kTime, FormatClockValue<kPipeFileTable>},
      {PipeType::kVarbinary, FormatHex},
      {PipeType::kBlob, FormatHex},
      {PipeType::kUuid, Guid},
      {PipeType::kBool, FormatFlag},
      {PipeType::kJson, FormatRawText},
      {PipeType::kXml, FormatRawText},
      {PipeType::kVarbit, FormatNaturalText},
  };
}

FinalCsvFormatters Mssql::GetFinalCsvFormatters() const {
  return {
      {PipeType::kNvarchar, BcpText},
      {PipeType::kVarchar, BcpText},
      {PipeType::kNtext, BcpText},
      {PipeType::kText, BcpText},
      {PipeType::kInt64, FormatUnchanged},
      {PipeType::kInt32, FormatUnchanged},
      {PipeType::kInt16, FormatUnchanged},
      {PipeType::kFloat64, FiniteNumber<kFloat>},
      {PipeType::kFloat32, FiniteNumber<kFloat>},
      {PipeType::kDecimal, FiniteNumber<kDecimal>},
      {PipeType::kMoney, FormatUnchanged},
      {PipeType::kDatetime, BcpTime<BcpTimeForm::kDateTime, kDateContext>},
      {PipeType::kDatetimetz, BcpTime<BcpTimeForm::kDateTimeInUtc, kDatetimetzContext>},
      {PipeType::kDate, BcpTime<BcpTimeForm::kDate, kDateContext>},
      {PipeType::kTime, BcpClock},
      // bcp reads a binary column's character form as hexadecimal digits without "0x".
      {PipeType::kVarbinary, FormatUnchanged},
      {PipeType::kBlob, FormatUnchanged},
      {PipeType::kUuid, FormatUnchanged},
      {PipeType::kBool, BcpBit},
      {PipeType::kJson, BcpText},
      {PipeType::kXml, BcpText},
      {PipeType::kVarbit, BcpText},  // a varchar here
  };
}

FinalFileFormat Mssql::GetFinalFileFormat(const TransferJob& transfer) const {
  return FinalFileFormat{
      .layout = {.quoted = false, .field_separator = transfer.delimiter, .row_terminator = transfer.newline},
      .null_text = std::string(),
      .naming = FinalFileNaming::kBinary,
  };
}

}  // namespace ravlen
