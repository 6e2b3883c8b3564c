/*
 * Turns an argument list into typed values, written straight through pointers that the caller
 * registers. Bool, Int and String store the default in the target at once and record an Option;
 * Parse then walks the arguments, looks each name up with Find and hands the text to Set, which
 * converts it by the target's type. The first failure leaves its message in error_ and ends the
 * walk, while values set by earlier arguments remain. Options must be registered before Parse, and
 * their targets must outlive it.
 */
#include "main/flag_set.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/text.h"

namespace ravlen {
namespace {

// Accepts exactly the listed spellings, so "yes" or "tRUE" fails. On failure `value` is left
// untouched.
bool ParseBool(std::string_view text, bool& value) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, text) != std::end(kTrue)) {
    value = true;
    return true;
  }
  if (std::ranges::find(kFalse, text) != std::end(kFalse)) {
    value = false;
    return true;
  }
  return false;
}

// Syntax and range failures are kept apart because Set words them differently.
enum class IntParse { kOk, kSyntax, kRange };

// Decimal, or with a 0x, 0o, 0b or leading-0 (octal) prefix; underscores may separate digits of a
// prefixed number.
IntParse ParseInt(std::string_view text, int& value) {
  // The sign is taken off before the prefix is looked for, so "-0x10" gives -16.
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return IntParse::kSyntax;
  int base = 10;
  bool prefixed = false;
  // A lone "0" stays decimal. With more characters a leading 0 selects a base: "010" is 8, and
  // "09" is refused because 9 is not an octal digit.
  if (text.size() > 1 && text[0] == '0') {
    prefixed = true;
    switch (text[1]) {
      case 'x': case 'X': base = 16; text.remove_prefix(2); break;
      case 'o': case 'O': base = 8; text.remove_prefix(2); break;
      case 'b': case 'B': base = 2; text.remove_prefix(2); break;
      default: base = 8; text.remove_prefix(1); break;
    }
  }
  // Catches a prefix with nothing after it, such as "0x".
  if (text.empty()) return IntParse::kSyntax;
  // The negative side reaches one further: 2147483648 is allowed after a minus sign, 2147483647
  // without one.
  const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  uint64_t magnitude = 0;
  bool out_of_range = false;
  bool last_was_digit = false;
  for (char c : text) {
    if (c == '_' && prefixed) {
      // An underscore must directly follow a digit: "0x1_0" is 16, "0x1__0" is a syntax error.
      if (!last_was_digit) return IntParse::kSyntax;
      last_was_digit = false;
      continue;
    }
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      digit = c - 'A' + 10;
    } else {
      return IntParse::kSyntax;
    }
    // Letters map to 10 and up whatever the base, so this one test refuses "g" in a hexadecimal
    // number and any letter in a decimal one.
    if (digit >= base) return IntParse::kSyntax;
    last_was_digit = true;
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // Clamping keeps the next multiplication far from 64-bit overflow. The loop goes on instead of
    // returning, so that a bad character further on still wins: "99999999999x" is a syntax error,
    // not a range error.
    if (magnitude > limit) {
      out_of_range = true;
      magnitude = limit;
    }
  }
  // Refuses a trailing underscore, as in "0x1_".
  if (!last_was_digit) return IntParse::kSyntax;
  if (out_of_range) return IntParse::kRange;
  // Negated in 64 bits because a magnitude of 2147483648 does not fit an int before the minus sign
  // is applied.
  value = negative ? static_cast<int>(-static_cast<int64_t>(magnitude)) : static_cast<int>(magnitude);
  return IntParse::kOk;
}

}  // namespace

void FlagSet::Bool(std::string name, bool* target, bool default_value, std::string help) {
  *target = default_value;
  // A false default is recorded as empty text, which Usage takes as nothing to show.
  options_.push_back({std::move(name), std::move(help), target, default_value ? "true" : ""});
}

void FlagSet::Int(std::string name, int* target, int default_value, std::string help) {
  *target = default_value;
  options_.push_back({std::move(name), std::move(help), target, default_value != 0 ? std::to_string(default_value) : ""});
}

void FlagSet::String(std::string name, std::string* target, std::string default_value, std::string help) {
  // Must come before the move below, which leaves default_value unspecified.
  std::string shown = default_value.empty() ? "" : Quote(default_value);
  *target = std::move(default_value);
  options_.push_back({std::move(name), std::move(help), target, std::move(shown)});
}

// Linear search in registration order, so the first of two options with the same name wins. The
// pointer is good only until the next registration, which may reallocate options_.
FlagSet::Option* FlagSet::Find(std::string_view name) {
  const auto found = std::ranges::find(options_, name, &Option::name);
  return found == options_.end() ? nullptr : &*found;
}

// The lambda is compiled once per target type, and `if constexpr` keeps just the matching branch.
// When conversion fails the target keeps its earlier value, since both parsers write only on
// success.
bool FlagSet::Set(Option& option, std::string_view value) {
  return std::visit(
      [&](auto* target) {
        using Target = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<Target, bool>) {
          if (!ParseBool(value, *target)) {
            error_ = fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), option.name);
            return false;
          }
        } else if constexpr (std::is_same_v<Target, int>) {
          switch (ParseInt(value, *target)) {
            case IntParse::kOk: break;
            case IntParse::kSyntax:
              error_ = fmt::format("invalid value {} for flag -{}: parse error", Quote(value), option.name);
              return false;
            case IntParse::kRange:
              error_ = fmt::format("invalid value {} for flag -{}: value out of range", Quote(value), option.name);
              return false;
          }
        } else {
          *target = std::string(value);
        }
        return true;
      },
      option.target);
}

// An option given twice ends with its last value, as each occurrence overwrites the target.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A plain word or a lone "-" ends the options. What follows is not looked at, and the outcome
    // is still kParsed.
    if (arg.size() < 2 || arg[0] != '-') return Outcome::kParsed;
    size_t hyphens = 1;
    if (arg[1] == '-') {
      hyphens = 2;
      if (arg.size() == 2) return Outcome::kParsed;  // "--" ends the options
    }
    std::string_view name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = fmt::format("bad flag syntax: {}", arg);
      return Outcome::kError;
    }
    std::string_view value;
    bool has_value = false;
    // Splits at the first '=', so "--text=a=b" sets text to "a=b". An empty value after '=' still
    // counts as given.
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      has_value = true;
    }
    Option* option = Find(name);
    if (option == nullptr) {
      // Checked only after the lookup fails, so a registered option named "h" or "help" takes
      // precedence.
      if (name == "help" || name == "h") return Outcome::kHelp;
      error_ = fmt::format("flag provided but not defined: -{}", name);
      return Outcome::kError;
    }
    // A bool never consumes the next argument: "-flag false" sets true, and parsing then stops at
    // "false".
    if (std::holds_alternative<bool*>(option->target)) {
      if (!Set(*option, has_value ? value : "true")) return Outcome::kError;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        error_ = fmt::format("flag needs an argument: -{}", name);
        return Outcome::kError;
      }
      // Taken as it stands, even with a leading hyphen, which is what lets "-number -1" work.
      value = args[++i];
    }
    if (!Set(*option, value)) return Outcome::kError;
  }
  return Outcome::kParsed;
}

std::string FlagSet::Usage(std::string_view program) const {
  std::vector<const Option*> sorted;
  for (const Option& option : options_) sorted.push_back(&option);
  // Sorts pointers, leaving options_ in registration order.
  std::ranges::sort(sorted, {}, [](const Option* option) { return std::string_view(option->name); });

  std::string usage = fmt::format("Usage of {}:\n", program);
  for (const Option* option : sorted) {
    usage += "  -";
    usage += option->name;
    if (std::holds_alternative<int*>(option->target)) usage += " int";
    if (std::holds_alternative<std::string*>(option->target)) usage += " string";
    usage += "\n    \t";
    // Repeats the indent after each newline so that help of several lines stays aligned.
    for (char c : option->help) {
      usage += c;
      if (c == '\n') usage += "    \t";
    }
    if (!option->default_text.empty()) fmt::format_to(std::back_inserter(usage), " (default {})", option->default_text);
    usage += '\n';
  }
  return usage;
}

}  // namespace ravlen
