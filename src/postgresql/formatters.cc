// Value formatters of the PostgreSQL dialect. Each is a plain function so that the tables are
// arrays of function pointers, cheap to build per call and to call per value.
#include <cstdio>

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
Status NotATime() {
  return Fail("value passed to the {} formatter of postgresqlRavlenFileFormatters is not a point in time",
              PipeTypeName(kType));
}

Status DatetimeOwnZone(const Value& value, std::string& out) {
  if (value.kind != ValueKind::kTime) return NotATime<PipeType::kDatetime>();
  AppendRfc3339Nano(out, value.time);
  return {};
}

Status DatetimeInUtc(const Value& value, std::string& out) {
  if (value.kind != ValueKind::kTime) return NotATime<PipeType::kDatetimetz>();
  TimeWithOffset utc = value.time;
  utc.offset_seconds = 0;
  AppendRfc3339Nano(out, utc);
  return {};
}

Status DateOwnZone(const Value& value, std::string& out) {
  if (value.kind != ValueKind::kTime) return NotATime<PipeType::kDate>();
  AppendRfc3339Nano(out, value.time);
  return {};
}

Status TimeOfDay(const Value& value, std::string& out) {
  if (value.kind != ValueKind::kText && value.kind != ValueKind::kBytes) {
    return Fail("unable to cast value to string in postgresqlRavlenFileFormatters");
  }
  CivilFields fields;
  TimeWithOffset time;
  if (!ParseTimeOfDay(value.bytes, /*one_digit_hour=*/true, fields) || !MakeTime(fields, 0, time)) {
    // The offending text goes to standard output so that an operator can find the row.
    std::fwrite(value.bytes.data(), 1, value.bytes.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return Fail("error parsing time value in postgresqlRavlenFileFormatters");
  }
  AppendRfc3339Nano(out, time);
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

// Final-CSV and SQL formatters: pipe-file text to what the PostgreSQL loader or a statement reads.

constexpr char kDateContext[] = "error writing date value to psql csv";
constexpr char kTimeContext[] = "error writing time value to psql csv";

// PostgreSQL's hex input form for bytea.
Status CsvBytea(std::string_view text, std::string& out) {
  out += "\\x";
  out += text;
  return {};
}

Status SqlString(std::string_view text, std::string& out) {
  AppendQuoted(out, text, '\'');
  return {};
}

// A quoted hex literal: unquoted, \x01ab would not be SQL at all.
Status SqlBytea(std::string_view text, std::string& out) {
  out += "'\\x";
  out += text;
  out += '\'';
  return {};
}

}  // namespace

PipeFileFormatters Postgresql::GetPipeFileFormatters() const {
  return {
      FormatNaturalText,      // nvarchar
      FormatNaturalText,      // varchar
      FormatNaturalText,      // ntext
      FormatNaturalText,      // text
      FormatNaturalText,      // int64: a whole number in decimal
      FormatNaturalText,      // int32
      FormatNaturalText,      // int16
      RoundTripFloat<false>,  // float64
      RoundTripFloat<true>,   // float32
      FormatNaturalText,      // decimal
      FormatNaturalText,      // money
      DatetimeOwnZone,  // datetime
      DatetimeInUtc,    // datetimetz
      DateOwnZone,      // date
      TimeOfDay,        // time
      FormatHex,              // varbinary
      FormatHex,              // blob
      FormatNaturalText,      // uuid
      Flag,             // bool
      FormatRawText,          // json
      FormatNaturalText,      // xml
      FormatNaturalText,      // varbit
  };
}

namespace {

// RFC 3339 texts pass unchanged, which PostgreSQL reads as they are, except years before 1: written
// as year 0 or below they are refused by COPY (PostgreSQL spells them "BC"), so they are refused
// here with the column's name.
Status InstantFromYearOne(std::string_view text, std::string& out) {
  if (text.starts_with('-') || text.starts_with("0000-")) {
    return Fail("error writing datetime value to psql csv :: {} is before the year 1, which the loaders cannot take",
                text);
  }
  out += text;
  return {};
}

}  // namespace

FinalCsvFormatters Postgresql::GetFinalCsvFormatters() const {
  // PostgreSQL text cannot hold NUL; psql would cut the line at it and load garbage or fail.
  return {
      FormatUnchangedWithoutNul,  // nvarchar
      FormatUnchangedWithoutNul,  // varchar
      FormatUnchangedWithoutNul,  // ntext
      FormatUnchangedWithoutNul,  // text
      FormatUnchanged,  // int64
      FormatUnchanged,  // int32
      FormatUnchanged,  // int16
      FormatUnchanged,  // float64
      FormatUnchanged,  // float32
      FormatUnchanged,  // decimal
      FormatUnchanged,  // money
      InstantFromYearOne,  // datetime
      InstantFromYearOne,  // datetimetz
      FormatPipeTime<TimeForm::kDate, false, kDateContext>,   // date
      FormatPipeTime<TimeForm::kClock, false, kTimeContext>,  // time
      CsvBytea,   // varbinary
      CsvBytea,   // blob
      FormatUnchanged,  // uuid
      FormatUnchanged,  // bool
      FormatUnchanged,  // json
      FormatUnchanged,  // xml
      FormatUnchanged,  // varbit
  };
}

SqlFormatters Postgresql::GetSqlFormatters() const {
  return {
      SqlString,     // nvarchar
      SqlString,     // varchar
      SqlString,     // ntext
      SqlString,     // text
      FormatUnchanged,     // int64
      FormatUnchanged,     // int32
      FormatUnchanged,     // int16
      FormatUnchanged,     // float64
      FormatUnchanged,     // float32
      FormatUnchanged,     // decimal
      FormatUnchanged,     // money
      FormatPipeTime<TimeForm::kDateTime, true, kDateContext>,  // datetime
      FormatPipeTime<TimeForm::kDateTime, true, kDateContext>,  // datetimetz
      FormatPipeTime<TimeForm::kDateTime, true, kDateContext>,  // date
      FormatPipeTime<TimeForm::kDateTime, true, kDateContext>,  // time
      SqlBytea,      // varbinary
      SqlBytea,      // blob
      SqlString,     // uuid: unquoted it is not a literal
      FormatUnchanged,     // bool
      SqlString,     // json
      SqlString,     // xml
      SqlString,     // varbit: unquoted, 0101 would read as the number 101
  };
}

}  // namespace ravlen
