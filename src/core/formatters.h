// Formatter tables: one function per pipe type, in pipe-type order. A formatter appends its text to
// a buffer the caller reuses, so formatting a value costs no allocation; an error is made only when
// a value cannot be formatted.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time_text.h"
#include "core/column.h"
#include "core/value.h"

namespace ravlen {

// Value read from a source row to pipe-file text.
using PipeFileFormatter = Status (*)(const Value& value, std::string& out);
// Pipe-file text to final-CSV text, or to an SQL literal.
using TextFormatter = Status (*)(std::string_view text, std::string& out);

using PipeFileFormatters = std::array<PipeFileFormatter, kPipeTypeCount>;
using FinalCsvFormatters = std::array<TextFormatter, kPipeTypeCount>;
using SqlFormatters = std::array<TextFormatter, kPipeTypeCount>;

// Appends every byte as two lower-case hexadecimal digits.
void AppendHex(std::string& out, std::string_view bytes);

// Appends `text` in single quotes with each single quote doubled.
void AppendSqlStringLiteral(std::string& out, std::string_view text);

// Fixed-point with six decimals ("%f").
void AppendFixedSix(std::string& out, double number);

// Date and clock forms that loaders and SQL read, from a reading of a point in time.
// "YYYY-MM-DD".
void AppendIsoDate(std::string& out, const CivilFields& fields);
// "HH:MM:SS", then "." and up to `fraction_digits` digits, cut and with trailing zeros removed.
void AppendClock(std::string& out, const CivilFields& fields, int fraction_digits);

}  // namespace ravlen
