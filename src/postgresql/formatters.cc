// Value formatters of the PostgreSQL dialect. Each is a plain function so that the tables are
// arrays of function pointers, cheap to build per call and to call per value.
#include <cstdio>

#include "common/time_text.h"
#include "postgresql/postgresql.h"

namespace ravlen {
namespace {

// Pipe-file formatters: a value read from a PostgreSQL row to pipe-file text.

Status NaturalText(const Value& value, std::string& out) {
  AppendNaturalText(out, value);
  return {};
}

Status FixedSix(const Value& value, std::string& out) {
  if (value.kind == ValueKind::kFloat) {
    AppendFixedSix(out, value.float_value);
  } else if (value.kind == ValueKind::kInt) {
    AppendFixedSix(out, static_cast<double>(value.int_value));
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

// "H:MM:SS" or "HH:MM:SS" with an optional fraction of any length (digits past the ninth ignored).
bool ParseTimeOfDay(std::string_view text, CivilFields& fields) {
  size_t pos = 0;
  auto digit = [&](int& into) {
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return false;
    into = into * 10 + (text[pos++] - '0');
    return true;
  };
  fields = CivilFields{.year = 0};
  if (!digit(fields.hour)) return false;
  if (pos < text.size() && text[pos] != ':' && !digit(fields.hour)) return false;
  if (pos >= text.size() || text[pos++] != ':' || !digit(fields.minute) || !digit(fields.minute)) return false;
  if (pos >= text.size() || text[pos++] != ':' || !digit(fields.second) || !digit(fields.second)) return false;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    int32_t nanos = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return false;
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
    fields.nanos = nanos;
  }
  return pos == text.size() && fields.hour <= 23 && fields.minute <= 59 && fields.second <= 59;
}

Status TimeOfDay(const Value& value, std::string& out) {
  if (value.kind != ValueKind::kText && value.kind != ValueKind::kBytes) {
    return Fail("unable to cast value to string in postgresqlRavlenFileFormatters");
  }
  CivilFields fields;
  TimeWithOffset time;
  if (!ParseTimeOfDay(value.bytes, fields) || !MakeTime(fields, 0, time)) {
    // The offending text goes to standard output so that an operator can find the row.
    std::fwrite(value.bytes.data(), 1, value.bytes.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return Fail("error parsing time value in postgresqlRavlenFileFormatters");
  }
  AppendRfc3339Nano(out, time);
  return {};
}

Status Hex(const Value& value, std::string& out) {
  if (value.kind == ValueKind::kBytes || value.kind == ValueKind::kText) {
    AppendHex(out, value.bytes);
  } else {
    std::string text;
    AppendNaturalText(text, value);
    AppendHex(out, text);
  }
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

Status RawText(const Value& value, std::string& out) {
  if (value.kind == ValueKind::kBytes || value.kind == ValueKind::kText) {
    out += value.bytes;
  } else {
    AppendNaturalText(out, value);
  }
  return {};
}

// Final-CSV and SQL formatters: pipe-file text to what the PostgreSQL loader or a statement reads.

Status Unchanged(std::string_view text, std::string& out) {
  out += text;
  return {};
}

Status CsvDate(std::string_view text, std::string& out) {
  auto time = ParseRfc3339(text);
  if (!time) return WrapError(std::move(time).error(), "error writing date value to psql csv");
  AppendIsoDate(out, LocalFields(*time));
  return {};
}

Status CsvTime(std::string_view text, std::string& out) {
  auto time = ParseRfc3339(text);
  if (!time) return WrapError(std::move(time).error(), "error writing time value to psql csv");
  AppendClock(out, LocalFields(*time), 6);
  return {};
}

// PostgreSQL's hex input form for bytea.
Status CsvBytea(std::string_view text, std::string& out) {
  out += "\\x";
  out += text;
  return {};
}

Status SqlString(std::string_view text, std::string& out) {
  AppendSqlStringLiteral(out, text);
  return {};
}

Status SqlTimestamp(std::string_view text, std::string& out) {
  auto time = ParseRfc3339(text);
  if (!time) return WrapError(std::move(time).error(), "error writing date value to psql csv");
  const CivilFields fields = LocalFields(*time);
  out += '\'';
  AppendIsoDate(out, fields);
  out += ' ';
  AppendClock(out, fields, 6);
  out += '\'';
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
      NaturalText,      // nvarchar
      NaturalText,      // varchar
      NaturalText,      // ntext
      NaturalText,      // text
      NaturalText,      // int64: a whole number in decimal
      NaturalText,      // int32
      NaturalText,      // int16
      FixedSix,         // float64
      FixedSix,         // float32
      NaturalText,      // decimal
      NaturalText,      // money
      DatetimeOwnZone,  // datetime
      DatetimeInUtc,    // datetimetz
      DateOwnZone,      // date
      TimeOfDay,        // time
      Hex,              // varbinary
      Hex,              // blob
      NaturalText,      // uuid
      Flag,             // bool
      RawText,          // json
      NaturalText,      // xml
      NaturalText,      // varbit
  };
}

FinalCsvFormatters Postgresql::GetFinalCsvFormatters() const {
  return {
      Unchanged,  // nvarchar
      Unchanged,  // varchar
      Unchanged,  // ntext
      Unchanged,  // text
      Unchanged,  // int64
      Unchanged,  // int32
      Unchanged,  // int16
      Unchanged,  // float64
      Unchanged,  // float32
      Unchanged,  // decimal
      Unchanged,  // money
      Unchanged,  // datetime
      Unchanged,  // datetimetz
      CsvDate,    // date
      CsvTime,    // time
      CsvBytea,   // varbinary
      CsvBytea,   // blob
      Unchanged,  // uuid
      Unchanged,  // bool
      Unchanged,  // json
      Unchanged,  // xml
      Unchanged,  // varbit
  };
}

SqlFormatters Postgresql::GetSqlFormatters() const {
  return {
      SqlString,     // nvarchar
      SqlString,     // varchar
      SqlString,     // ntext
      SqlString,     // text
      Unchanged,     // int64
      Unchanged,     // int32
      Unchanged,     // int16
      Unchanged,     // float64
      Unchanged,     // float32
      Unchanged,     // decimal
      Unchanged,     // money
      SqlTimestamp,  // datetime
      SqlTimestamp,  // datetimetz
      SqlTimestamp,  // date
      SqlTimestamp,  // time
      SqlBytea,      // varbinary
      SqlBytea,      // blob
      SqlString,     // uuid: unquoted it is not a literal
      Unchanged,     // bool
      SqlString,     // json
      SqlString,     // xml
      SqlString,     // varbit: unquoted, 0101 would read as the number 101
  };
}

}  // namespace ravlen
