/*
 * Turns a list of numbers into one short text that depends only on the numbers, their order and
 * fixed tables. The default alphabet is shuffled once and kept; each encoding rotates a copy of it
 * by an offset taken from the numbers, writes them in base 61 with separators between them, and
 * starts again with another rotation when the text hits the block list.
 */
#include "core/sqids.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>

namespace ravlen {
namespace {

constexpr std::string_view kDefaultAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

constexpr std::string_view kBlocklist[] = {
#include "core/sqids_blocklist.inc"
};

// Uses no randomness, so equal text gives an equal order. The text must not be empty, since size -
// 1 would wrap.
void Shuffle(std::string& chars) {
  const size_t size = chars.size();
  for (size_t i = 0, j = size - 1; j > 0; ++i, --j) {
    const size_t r = (i * j + static_cast<unsigned char>(chars[i]) + static_cast<unsigned char>(chars[j])) % size;
    std::swap(chars[i], chars[r]);
  }
}

const std::string& ShuffledAlphabet() {
  static const std::string alphabet = [] {
    std::string chars(kDefaultAlphabet);
    Shuffle(chars);
    return chars;
  }();
  return alphabet;
}

// Digits come out lowest first and are reversed. With 61 characters, 61 becomes alphabet[1] then
// alphabet[0]; the do-while still gives zero one character.
void AppendToId(std::string& out, uint64_t number, std::string_view alphabet) {
  std::string digits;
  do {
    digits += alphabet[number % alphabet.size()];
    number /= alphabet.size();
  } while (number > 0);
  out.append(digits.rbegin(), digits.rend());
}

bool IsBlocked(std::string_view id) {
  std::string lower(id);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string_view word : kBlocklist) {
    if (word.size() > lower.size()) continue;
    if (lower.size() <= 3 || word.size() <= 3) {
      if (lower == word) return true;
    } else if (std::ranges::any_of(word, [](char c) { return c >= '0' && c <= '9'; })) {
      if (lower.starts_with(word) || lower.ends_with(word)) return true;
    } else if (lower.find(word) != std::string::npos) {
      return true;
    }
  }
  return false;
}

Result<std::string> EncodeNumbers(std::span<const uint64_t> numbers, size_t increment) {
  const std::string& base = ShuffledAlphabet();
  const size_t size = base.size();
  if (increment > size) return Fail("reached max attempts to re-generate the ID");

  size_t offset = numbers.size();
  for (size_t i = 0; i < numbers.size(); ++i) {
    offset += static_cast<unsigned char>(base[numbers[i] % size]) + i;
  }
  // Each retry moves the rotation on by one, wrapping at the end: 60 with increment 3 gives 63 %
  // 62 = 1.
  offset = (offset % size + increment) % size;

  std::string alphabet = base.substr(offset) + base.substr(0, offset);
  const char prefix = alphabet[0];
  std::ranges::reverse(alphabet);

  std::string id(1, prefix);
  for (size_t i = 0; i < numbers.size(); ++i) {
    // The first character is kept out of the digits, so it can mark where this number ends.
    AppendToId(id, numbers[i], std::string_view(alphabet).substr(1));
    if (i + 1 < numbers.size()) {
      id += alphabet[0];
      Shuffle(alphabet);
    }
  }
  if (IsBlocked(id)) return EncodeNumbers(numbers, increment + 1);
  return id;
}

}  // namespace

Result<std::string> SqidsEncode(std::span<const uint64_t> numbers) {
  if (numbers.empty()) return std::string();
  return EncodeNumbers(numbers, 0);
}

}  // namespace ravlen
