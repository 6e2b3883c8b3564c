// A small command-line option parser in the familiar single-hyphen style: "-name value",
// "-name=value", two hyphens accepted too, flag options with an optional "=true"/"=false".
// Parsing stops at the first argument that is not an option, or after "--".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ravlen {

class FlagSet {
 public:
  void Bool(std::string name, bool* target, bool default_value, std::string help);
  void Int(std::string name, int* target, int default_value, std::string help);
  void String(std::string name, std::string* target, std::string default_value, std::string help);

  enum class Outcome {
    kParsed,
    kHelp,   // -h or -help was given
    kError,  // error() says why
  };
  Outcome Parse(const std::vector<std::string>& args);

  const std::string& error() const { return error_; }

  // "Usage of <program>:" and one entry per option, in name order, with its help text and default.
  std::string Usage(std::string_view program) const;

 private:
  struct Option {
    std::string name;
    std::string help;
    std::variant<bool*, int*, std::string*> target;
    std::string default_text;  // as shown in the usage; empty for the zero value
  };

  Option* Find(std::string_view name);
  bool Set(Option& option, std::string_view value);

  std::vector<Option> options_;
  std::string error_;
};

}  // namespace ravlen
