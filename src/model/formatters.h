// Formatter tables: one function per pipe type. A formatter appends its text to a buffer the caller
// reuses, so formatting a value costs no allocation; an error is made only when a value cannot be
// formatted.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time_text.h"
#include "model/column.h"
#include "model/pipe_type_table.h"
#include "executors/value.h"

namespace ravlen {

// Value read from a source row to pipe-file text.
using PipeFileFormatter = Status (*)(const Value& value, std::string& out);
// Pipe-file text to final-CSV text.
using TextFormatter = Status (*)(std::string_view text, std::string& out);

using PipeFileFormatters = PipeTypeTable<PipeFileFormatter>;
using FinalCsvFormatters = PipeTypeTable<TextFormatter>;

// Appends every byte as two lower-case hexadecimal digits.
void AppendHex(std::string& out, std::string_view bytes);

// Fixed-point with six decimals ("%f").
void AppendFixedSix(std::string& out, double number);

// The shortest text that reads back to the same number: at single precision when `single`, so that
// a float32 value is not written with the noise digits of its double widening. Loaders read it
// either way ("0.1", "1e-09", "1.5e+300"); NaN and the infinities read "NaN", "Infinity" and
// "-Infinity", as PostgreSQL spells them.
void AppendRoundTripFloat(std::string& out, double number, bool single);

// Formatters more than one dialect's tables use.
// The natural text of any value.
Status FormatNaturalText(const Value& value, std::string& out);
// Text and bytes as they are; any other kind in its natural text.
Status FormatRawText(const Value& value, std::string& out);
// Bytes (or text) as lower-case hexadecimal; any other kind as the hexadecimal of its natural text.
Status FormatHex(const Value& value, std::string& out);
// Pipe-file formatters for drivers that hand times over as timestamps at offset zero or as text
// (the ODBC dialects); `table` names the dialect's formatter table in their refusals.
bool IsTextValue(const Value& value);
// The refusal of a value of another kind where a point in time belongs.
Error NotAPointInTime(std::string_view table, PipeType type, const Value& value);
// A point in time as its instant in UTC: a timestamp, or a text with its UTC offset as
// ParseDateTimeOffsetText reads it.
Status AppendInstantInUtc(const Value& value, std::string_view table, std::string& out);
// A time of day or a duration: a timestamp's clock, or clock text, with up to nine fractional digits.
Status AppendClockValue(const Value& value, std::string_view table, std::string& out);
// A truth value as "true" or "false"; a value of any other kind in its natural text.
Status FormatFlag(const Value& value, std::string& out);
// An exact decimal's text, with the zero before the point that ODBC drivers leave out (".5",
// "-.0001"), as the pipe file's readers expect it; a value of another kind in its natural text.
void AppendDecimalText(std::string_view text, std::string& out);
Status FormatExactDecimal(const Value& value, std::string& out);

template <const char* kTable>
Status FormatInstantInUtc(const Value& value, std::string& out) {
  return AppendInstantInUtc(value, kTable, out);
}
template <const char* kTable>
Status FormatClockValue(const Value& value, std::string& out) {
  return AppendClockValue(value, kTable, out);
}

// A pipe-file text passed on as it is.
Status FormatUnchanged(std::string_view text, std::string& out);
// The same for targets whose text cannot hold the NUL character: such a text fails.
Status FormatUnchangedWithoutNul(std::string_view text, std::string& out);

// Pipe-file texts of dates and times. A datetime or a date is its wall-clock reading in RFC 3339
// ("2024-03-10T02:30:00Z": the digits the source held, at no zone); a datetimetz is its instant in
// UTC; years before 1 are written as the proleptic calendar counts them (0000 is 1 BC, -0043 is
// 44 BC). Each may also be "infinity" or "-infinity", or a zero date as its source printed it
// ("0000-00-00", "2024-00-15 10:00:00"). A time is "[-]HH:MM:SS[.fraction]", a time of day or a
// duration.
bool IsInfinityText(std::string_view text);

// The forms in which loaders read a date or time: "YYYY-MM-DD", "HH:MM:SS" and
// "YYYY-MM-DD HH:MM:SS", the clock with up to six fractional digits, cut.
enum class TimeForm { kDate, kClock, kDateTime };

// Appends a pipe-file date or time text in `form`, for a target that reads the digits as they are:
// a zero date passes as it is, a clock may be a duration; infinities and years before 1 fail with
// "<context> :: <why>" and append nothing.
Status AppendPipeTime(std::string_view text, TimeForm form, std::string_view context, std::string& out);

// For loaders that read dates and timestamps with fixed masks (SQL*Loader, Snowflake's COPY), whose
// fields run in order: "YYYY-MM-DD", or "YYYY-MM-DD HH:MM:SS.fffffffff" with always nine fractional
// digits; a datetimetz is its reading in UTC, and the caller writes the zone its mask reads. The
// masks write no sign before the year: infinities, zero dates and years outside 1 to 9999 fail,
// naming `system` ("oracle").
enum class MaskedTimeForm { kDateTime, kDateTimeInUtc, kDate };
Status AppendMaskedTime(std::string_view text, MaskedTimeForm form, std::string_view system, std::string& out);

// A uuid as its 32 hexadecimal digits in lower case, hyphens left out, for a 16-byte binary column;
// false (and nothing appended) for a text that is not one.
bool AppendUuidDigits(std::string_view text, std::string& out);

// Whether a pipe-file number is NaN or an infinity, which no exact number type holds.
bool IsNonFiniteNumberText(std::string_view text);

// AppendPipeTime as a final-CSV formatter, with the dialect's own failure context.
template <TimeForm kForm, const char* kContext>
Status FormatPipeTime(std::string_view text, std::string& out) {
  return AppendPipeTime(text, kForm, kContext, out);
}

}  // namespace ravlen
