// Small text helpers shared by messages and SQL building.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravlen {

// The text in double quotes with backslash escapes for quotes, backslashes, control characters and
// bytes that are not UTF-8, so that a message shows exactly which text was meant.
std::string Quote(std::string_view text);

// Appends `text` between two `quote` characters, each `quote` inside written twice: SQL string
// literals ('), PostgreSQL names (") and MySQL names (`) all quote this way.
void AppendQuoted(std::string& out, std::string_view text, char quote);
std::string Quoted(std::string_view text, char quote);

// `text` with every occurrence of `secret` replaced by "***", for messages that may repeat what a
// program was given (a loader that prints its arguments back).
std::string MaskSecret(std::string text, std::string_view secret);

// ASCII-only case-insensitive equality.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// The value of each hexadecimal digit (either case), 0xff for every other byte: a table, since
// binary values are decoded a byte at a time on the hot path.
inline constexpr std::array<uint8_t, 256> kHexDigitValues = [] {
  std::array<uint8_t, 256> values{};
  values.fill(0xff);
  for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    values['a' + i] = static_cast<uint8_t>(10 + i);
    values['A' + i] = static_cast<uint8_t>(10 + i);
  }
  return values;
}();

// Appends the UTF-8 encoding of a code point.
void AppendUtf8(std::string& out, char32_t code_point);

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it does not start with one.
size_t ValidUtf8SequenceLength(std::string_view text);

// The lines of a program's output, each without the blanks around it and a carriage return at its end.
std::vector<std::string_view> TrimmedLines(std::string_view text);

// The count a loader program printed as a line "<before><digits><after>" (blanks and a carriage
// return around the line ignored); the last such line when it printed several, none when none.
std::optional<int64_t> CountInOutput(std::string_view output, std::string_view before, std::string_view after);

}  // namespace ravlen
