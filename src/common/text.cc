/*
 * Text helpers that work on bytes: encoding and checking UTF-8, quoting, masking secrets and
 * picking counts out of program output. Quote() relies on the UTF-8 check to decide which bytes
 * can stand as they are, and CountInOutput() works on the lines that TrimmedLines() cuts. None of
 * them depends on the locale.
 */
#include "common/text.h"

#include <charconv>

#include <fmt/format.h>

namespace ravlen {

// Puts the top bits in the lead byte and six bits in each byte after it: U+20AC becomes e2 82 ac.
// The value isn't checked, so callers must pass a valid code point.
void AppendUtf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xc0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xe0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  }
}

// Returns the length of the sequence at the start of the text, or 0 if it is empty, cut short or
// malformed. For e2 82 ac the code point grows from 0x2 to 0x82 to 0x20ac, and the result is 3.
size_t ValidUtf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  char32_t code_point = 0;
  // Leads c0 and c1 are left out because they could only encode values below 0x80, which take one
  // byte.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code_point = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code_point = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code_point = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(i) & 0x3f);
  }
  // Longer forms need the finished value: e0 80 80 passes the byte tests but decodes to 0, which
  // is too small for three bytes.
  const bool overlong = (length == 3 && code_point < 0x800) || (length == 4 && code_point < 0x10000);
  const bool surrogate = code_point >= 0xd800 && code_point <= 0xdfff;
  if (overlong || surrogate || code_point > 0x10ffff) return 0;
  return length;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    if (c >= 0x80) {
      const size_t length = ValidUtf8SequenceLength(text);
      if (length == 0) {
        // An invalid byte is escaped alone and the scan resumes at the next one, so a bad lead
        // doesn't swallow valid text after it.
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        text.remove_prefix(1);
      } else {
        out.append(text.substr(0, length));
        text.remove_prefix(length);
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    text.remove_prefix(1);
  }
  out += '"';
  return out;
}

// Folds ASCII letters only; other bytes, accented letters among them, must match exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Doubles each quote character inside the text, so a"b becomes "a""b". The text must not be a view
// into out, which may reallocate while growing.
void AppendQuoted(std::string& out, std::string_view text, char quote) {
  out += quote;
  for (const char c : text) {
    if (c == quote) out += quote;
    out += c;
  }
  out += quote;
}

std::string Quoted(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text, quote);
  return out;
}

std::string MaskSecret(std::string text, std::string_view secret) {
  // An empty secret would match at every position, and the loop would keep inserting masks.
  if (secret.empty()) return text;
  constexpr std::string_view kMask = "***";
  // Resumes behind the mask, so a secret such as "*" isn't found again in the mask itself.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size())) {
    text.replace(at, secret.size(), kMask);
  }
  return text;
}

// The views point into the given text, which must outlive them. Blank lines are kept as empty
// views, but a final line break adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> TrimmedLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t line_break = text.find('\n');
    std::string_view line = text.substr(0, line_break);
    text = line_break == std::string_view::npos ? std::string_view() : text.substr(line_break + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    lines.push_back(line);
  }
  return lines;
}

// The last matching line wins. With before "COPY " and an empty after, the lines "COPY 5" and
// "COPY 12" give 12; no match gives nullopt.
std::optional<int64_t> CountInOutput(std::string_view output, std::string_view before, std::string_view after) {
  std::optional<int64_t> count;
  for (const std::string_view line : TrimmedLines(output)) {
    // The length test makes sure something stands between the two parts and that they don't
    // overlap, which would make the length below wrap.
    if (!line.starts_with(before) || !line.ends_with(after) || line.size() <= before.size() + after.size()) continue;
    const std::string_view digits = line.substr(before.size(), line.size() - before.size() - after.size());
    int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The number must fill the whole gap: "12x" is skipped, as is a value too large for int64_t.
    if (error == std::errc() && end == digits.data() + digits.size()) count = value;
  }
  return count;
}

}  // namespace ravlen
