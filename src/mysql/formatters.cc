// Value formatters of the MySQL dialect. The MySQL client delivers every value but dates as the
// bytes MySQL prints, so most pipe-file formatters pass the bytes through.
#include "common/time_text.h"
#include "mysql/mysql.h"

namespace ravlen {
namespace {

Status TextOfValue(const Value& value, std::string& out) {
  if (value.kind == ValueKind::kBytes || value.kind == ValueKind::kText) {
    out += value.bytes;
  } else {
    AppendNaturalText(out, value);
  }
  return {};
}

template <PipeType kType>
Status BytesAsText(const Value& value, std::string& out) {
  if (value.kind != ValueKind::kBytes && value.kind != ValueKind::kText) {
    return Fail("the mysql pipe file formatter for {} expects a byte sequence, got {}", PipeTypeName(kType),
                ValueKindName(value.kind));
  }
  out += value.bytes;
  return {};
}

Status NotATime() { return Fail("the mysql datetime formatter expects a point in time"); }

Status DatetimeOwnZone(const Value& value, std::string& out) {
  if (value.kind != ValueKind::kTime) return NotATime();
  AppendRfc3339Nano(out, value.time);
  return {};
}

Status DatetimeInUtc(const Value& value, std::string& out) {
  if (value.kind != ValueKind::kTime) return NotATime();
  TimeWithOffset utc = value.time;
  utc.offset_seconds = 0;
  AppendRfc3339Nano(out, utc);
  return {};
}

// "HH:MM:SS" with an optional fraction, hours 00 to 23, as MySQL prints a TIME.
Status TimeOfDay(const Value& value, std::string& out) {
  if (value.kind != ValueKind::kBytes && value.kind != ValueKind::kText) {
    return Fail("the mysql pipe file formatter for time expects a byte sequence, got {}", ValueKindName(value.kind));
  }
  const std::string_view text = value.bytes;
  auto fail = [&] {
    return Fail("error parsing time value in mysqlRavlenFileFormatter :: parsing time {} as 15:04:05: not a time of day",
                text);
  };
  auto two_digits = [&](size_t pos, int& into) {
    if (pos + 2 > text.size() || text[pos] < '0' || text[pos] > '9' || text[pos + 1] < '0' || text[pos + 1] > '9') {
      return false;
    }
    into = (text[pos] - '0') * 10 + (text[pos + 1] - '0');
    return true;
  };
  CivilFields fields{.year = 0};
  if (!two_digits(0, fields.hour) || text.size() < 8 || text[2] != ':' || !two_digits(3, fields.minute) ||
      text[5] != ':' || !two_digits(6, fields.second)) {
    return fail();
  }
  size_t pos = 8;
  if (pos < text.size()) {
    if (text[pos] != '.') return fail();
    ++pos;
    size_t digits = 0;
    int32_t nanos = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0 || pos != text.size()) return fail();
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
    fields.nanos = nanos;
  }
  TimeWithOffset time;
  if (fields.hour > 23 || fields.minute > 59 || fields.second > 59 || !MakeTime(fields, 0, time)) return fail();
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
  if (auto flag = ValueToBool(value)) {
    out += *flag ? "true" : "false";
  } else {
    AppendNaturalText(out, value);
  }
  return {};
}

// BIT values arrive as raw bytes, most significant first; they travel as binary digits without
// leading zeros.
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
  return {};
}

Status Unchanged(std::string_view text, std::string& out) {
  out += text;
  return {};
}

template <const char* kMessage>
Status MysqlDateTime(std::string_view text, std::string& out) {
  auto time = ParseRfc3339(text);
  if (!time) return WrapError(std::move(time).error(), kMessage);
  const CivilFields fields = LocalFields(*time);
  AppendIsoDate(out, fields);
  out += ' ';
  AppendClock(out, fields, 6);
  return {};
}

constexpr char kDatetimeMessage[] = "error parsing datetimetz value in mysql datetime mysql formatter";
constexpr char kDatetimetzMessage[] = "error parsing datetimetz value in mysql datetimetz mysql formatter";

Status CsvDate(std::string_view text, std::string& out) {
  auto time = ParseRfc3339(text);
  if (!time) return WrapError(std::move(time).error(), "error writing date value to mysql csv");
  AppendIsoDate(out, LocalFields(*time));
  return {};
}

Status CsvTime(std::string_view text, std::string& out) {
  auto time = ParseRfc3339(text);
  if (!time) return WrapError(std::move(time).error(), "error writing time value to mysql csv");
  AppendClock(out, LocalFields(*time), 6);
  return {};
}

Status SqlString(std::string_view text, std::string& out) {
  AppendMysqlStringLiteral(out, text);
  return {};
}

template <Status (*kForm)(std::string_view, std::string&)>
Status SqlQuotedTime(std::string_view text, std::string& out) {
  out += '\'';
  const size_t start = out.size();
  if (auto written = kForm(text, out); !written) {
    out.resize(start - 1);
    auto time = ParseRfc3339(text);
    return WrapError(time ? Error("not a time") : std::move(time).error(), "error writing date value to mysql csv");
  }
  out += '\'';
  return {};
}

Status SqlHex(std::string_view text, std::string& out) {
  out += "UNHEX('";
  out += text;
  out += "')";
  return {};
}

}  // namespace

PipeFileFormatters Mysql::GetPipeFileFormatters() const {
  return {
      TextOfValue,                     // nvarchar
      TextOfValue,                     // varchar
      TextOfValue,                     // ntext
      TextOfValue,                     // text
      BytesAsText<PipeType::kInt64>,   // int64
      BytesAsText<PipeType::kInt32>,   // int32
      BytesAsText<PipeType::kInt16>,   // int16
      BytesAsText<PipeType::kFloat64>, // float64
      BytesAsText<PipeType::kFloat32>, // float32
      TextOfValue,                     // decimal
      TextOfValue,                     // money
      DatetimeOwnZone,                 // datetime
      DatetimeInUtc,                   // datetimetz
      DatetimeOwnZone,                 // date: midnight in the connection's zone
      TimeOfDay,                       // time
      Hex,                             // varbinary
      Hex,                             // blob
      TextOfValue,                     // uuid
      Flag,                            // bool
      TextOfValue,                     // json
      TextOfValue,                     // xml
      BinaryDigits,                    // varbit
  };
}

FinalCsvFormatters Mysql::GetFinalCsvFormatters() const {
  return {
      Unchanged,                                // nvarchar
      Unchanged,                                // varchar
      Unchanged,                                // ntext
      Unchanged,                                // text
      Unchanged,                                // int64
      Unchanged,                                // int32
      Unchanged,                                // int16
      Unchanged,                                // float64
      Unchanged,                                // float32
      Unchanged,                                // decimal
      Unchanged,                                // money
      MysqlDateTime<kDatetimeMessage>,          // datetime: the clock as read, offset dropped
      MysqlDateTime<kDatetimetzMessage>,        // datetimetz
      CsvDate,                                  // date
      CsvTime,                                  // time
      Unchanged,                                // varbinary
      Unchanged,                                // blob
      Unchanged,                                // uuid
      Unchanged,                                // bool
      Unchanged,                                // json
      Unchanged,                                // xml
      Unchanged,                                // varbit
  };
}

SqlFormatters Mysql::GetSqlFormatters() const {
  return {
      SqlString,                                        // nvarchar
      SqlString,                                        // varchar
      SqlString,                                        // ntext
      SqlString,                                        // text
      Unchanged,                                        // int64
      Unchanged,                                        // int32
      Unchanged,                                        // int16
      Unchanged,                                        // float64
      Unchanged,                                        // float32
      Unchanged,                                        // decimal
      Unchanged,                                        // money
      SqlQuotedTime<MysqlDateTime<kDatetimeMessage>>,   // datetime
      SqlQuotedTime<MysqlDateTime<kDatetimetzMessage>>, // datetimetz
      SqlQuotedTime<CsvDate>,                           // date
      SqlQuotedTime<CsvTime>,                           // time
      SqlHex,                                           // varbinary
      SqlHex,                                           // blob
      SqlString,                                        // uuid: unquoted it is not a literal
      Unchanged,                                        // bool
      SqlString,                                        // json
      SqlString,                                        // xml
      SqlString,                                        // varbit: unquoted, 0101 would read as the number 101
  };
}

}  // namespace ravlen
