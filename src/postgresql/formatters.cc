// Value formatters of the PostgreSQL dialect. Each is a plain function so that the tables are
// arrays of function pointers, built at compile time and cheap to call per value.
#include "model/formatters.h"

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

}  // namespace

FinalCsvFormatters Postgresql::GetFinalCsvFormatters() const {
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

}  // namespace ravlen
