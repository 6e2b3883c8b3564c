// Text between UTF-8 and the UTF-16 that unixODBC's SQLWCHAR holds.
#include "executors/odbc_pool.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace ravlen {

// unixODBC's SQLWCHAR is UTF-16; a build with a 4-byte SQLWCHAR would need other conversions.
static_assert(sizeof(SQLWCHAR) == 2);

// Appends to whatever `out` already holds. It cannot fail on malformed input, since unpaired
// surrogates are replaced.
void AppendUtf16AsUtf8(std::string& out, std::span<const SQLWCHAR> text) {
  // Every unit becomes at most three bytes (a surrogate pair, two units, becomes four).
  const size_t start = out.size();
  // Room for the worst case is made first, so that the loop can write through a bare pointer
  // without checking bounds.
  out.resize(start + text.size() * 3);
  char* p = out.data() + start;
  for (size_t unit_idx = 0; unit_idx < text.size(); ++unit_idx) {
    char32_t code_point = text[unit_idx];
    if (code_point < 0x80) {
      *p++ = static_cast<char>(code_point);
      continue;
    }
    if (code_point >= 0xd800 && code_point <= 0xdfff) {
      const bool high = code_point <= 0xdbff;
      if (high && unit_idx + 1 < text.size() && text[unit_idx + 1] >= 0xdc00 && text[unit_idx + 1] <= 0xdfff) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        code_point = 0x10000 + ((code_point - 0xd800) << 10) + (text[unit_idx + 1] - 0xdc00);
        // The low half is used up with its partner; otherwise the next round would take it for an
        // unpaired one.
        ++unit_idx;
      } else {
        // An unpaired half has no UTF-8 form and becomes U+FFFD, whose three bytes stay within the
        // room made above.
        code_point = 0xfffd;
      }
    }
    // The lead byte holds the top bits and each following byte six more: U+00E9 becomes C3 A9, and
    // U+1F600 becomes F0 9F 98 80.
    if (code_point < 0x800) {
      *p++ = static_cast<char>(0xc0 | (code_point >> 6));
      *p++ = static_cast<char>(0x80 | (code_point & 0x3f));
    } else if (code_point < 0x10000) {
      *p++ = static_cast<char>(0xe0 | (code_point >> 12));
      *p++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
      *p++ = static_cast<char>(0x80 | (code_point & 0x3f));
    } else {
      *p++ = static_cast<char>(0xf0 | (code_point >> 18));
      *p++ = static_cast<char>(0x80 | ((code_point >> 12) & 0x3f));
      *p++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
      *p++ = static_cast<char>(0x80 | (code_point & 0x3f));
    }
  }
  // Cuts off the part of the worst-case room that was not written.
  out.resize(static_cast<size_t>(p - out.data()));
}

// Appends without a terminator; a caller that needs one adds it.
void AppendUtf8AsUtf16(std::vector<SQLWCHAR>& out, std::string_view text) {
  // One byte never makes more than one unit (four bytes make two), so this reservation is enough.
  out.reserve(out.size() + text.size());
  while (!text.empty()) {
    const size_t length = ValidUtf8SequenceLength(text);
    // Zero marks bytes that start no valid sequence. Dropping just one gives each bad byte its own
    // U+FFFD and keeps the loop moving.
    if (length == 0) {
      out.push_back(0xfffd);
      text.remove_prefix(1);
      continue;
    }
    const auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
    char32_t code_point = 0;
    switch (length) {
      case 1:
        code_point = byte(0);
        break;
      case 2:
        code_point = ((byte(0) & 0x1f) << 6) | (byte(1) & 0x3f);
        break;
      case 3:
        // For example, E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
        code_point = ((byte(0) & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
        break;
      default:
        code_point = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3f) << 12) | ((byte(2) & 0x3f) << 6) | (byte(3) & 0x3f);
    }
    if (code_point >= 0x10000) {
      // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, whose upper ten bits
      // give D83D and lower ten DE00.
      code_point -= 0x10000;
      out.push_back(static_cast<SQLWCHAR>(0xd800 + (code_point >> 10)));
      out.push_back(static_cast<SQLWCHAR>(0xdc00 + (code_point & 0x3ff)));
    } else {
      out.push_back(static_cast<SQLWCHAR>(code_point));
    }
    text.remove_prefix(length);
  }
}

}  // namespace ravlen
