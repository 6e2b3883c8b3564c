/*
 * Turns a request body into a tree of values, then copies that tree into records, keeping one
 * message for the client when something is wrong. Parser descends recursively through the bytes,
 * with one position and one error shared by its methods; a false return means the error is set and
 * the whole parse ends. JsonDecoder goes on after a problem instead, tracks the path of keys it is
 * inside, and lets Record choose which message survives.
 */
#include "common/json_reader.h"

#include <charconv>

#include "common/text.h"

namespace ravlen {
namespace {

// Far beyond any transfer definition, and shallow enough for the recursion to stay well inside a
// request thread's stack.
constexpr size_t kMaxDepth = 1'000;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The methods for single values start with pos_ on the value's first byte and, on success, leave
// it just past the last one. After a failure the partly built tree is dropped by ParseDocument.
class Parser {
 public:
  explicit Parser(std::string_view body) : body_(body) {}

  std::expected<JsonValue, JsonSyntaxError> ParseDocument() {
    SkipSpace();
    if (pos_ == body_.size()) return std::unexpected(JsonSyntaxError{JsonSyntaxError::Kind::kEmpty});
    JsonValue value;
    if (!ParseValue(value, 0)) return std::unexpected(error_);
    SkipSpace();
    // Anything but white space after the first value is refused here, so "truex" parses as true
    // and then fails as trailing data, not as a bad byte.
    if (pos_ != body_.size()) return std::unexpected(JsonSyntaxError{JsonSyntaxError::Kind::kTrailingData});
    return value;
  }

 private:
  void SkipSpace() {
    while (pos_ < body_.size() && IsJsonSpace(body_[pos_])) ++pos_;
  }

  // Fails at the current byte, or with "unexpected end" when the body has run out.
  bool FailHere() {
    if (pos_ >= body_.size()) {
      error_ = {JsonSyntaxError::Kind::kUnexpectedEnd};
    } else {
      error_ = {JsonSyntaxError::Kind::kInvalid, pos_ + 1};
    }
    return false;
  }

  bool Peek(char& c) const {
    if (pos_ >= body_.size()) return false;
    c = body_[pos_];
    return true;
  }

  bool ParseValue(JsonValue& value, size_t depth) {
    // The outermost value has depth 0, so 1,001 nested arrays pass and the bracket that opens the
    // next one is the byte reported.
    if (depth > kMaxDepth) return FailHere();
    char c = 0;
    if (!Peek(c)) return FailHere();
    value.begin = pos_;
    bool ok = false;
    switch (c) {
      case '{': ok = ParseObject(value, depth); break;
      case '[': ok = ParseArray(value, depth); break;
      case '"':
        value.kind = JsonValue::Kind::kString;
        ok = ParseString(value.text);
        break;
      case 't': ok = ParseWord("true", value, JsonValue::Kind::kBool, true); break;
      case 'f': ok = ParseWord("false", value, JsonValue::Kind::kBool, false); break;
      case 'n': ok = ParseWord("null", value, JsonValue::Kind::kNull, false); break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          ok = ParseNumber(value);
        } else {
          return FailHere();
        }
    }
    value.end = pos_;
    return ok;
  }

  bool ParseWord(std::string_view word, JsonValue& value, JsonValue::Kind kind, bool boolean) {
    for (char expected : word) {
      char c = 0;
      if (!Peek(c) || c != expected) return FailHere();
      ++pos_;
    }
    value.kind = kind;
    value.boolean = boolean;
    return true;
  }

  bool Digit() const { return pos_ < body_.size() && body_[pos_] >= '0' && body_[pos_] <= '9'; }

  // Checks the form only and keeps the literal text, so that the integer decoder can tell 1 from
  // 1.0. The caller has already seen a minus or a digit, so the first read of body_[pos_] is in
  // range.
  bool ParseNumber(JsonValue& value) {
    const size_t start = pos_;
    if (body_[pos_] == '-') ++pos_;
    if (!Digit()) return FailHere();
    // A leading zero ends the integer part: in "[01]" the number is just 0, and ParseArray then
    // fails on the 1, where it needs a comma or a bracket.
    if (body_[pos_] == '0') {
      ++pos_;
    } else {
      while (Digit()) ++pos_;
    }
    if (pos_ < body_.size() && body_[pos_] == '.') {
      ++pos_;
      if (!Digit()) return FailHere();
      while (Digit()) ++pos_;
    }
    if (pos_ < body_.size() && (body_[pos_] == 'e' || body_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < body_.size() && (body_[pos_] == '+' || body_[pos_] == '-')) ++pos_;
      if (!Digit()) return FailHere();
      while (Digit()) ++pos_;
    }
    value.kind = JsonValue::Kind::kNumber;
    value.text.assign(body_.substr(start, pos_ - start));
    return true;
  }

  bool ReadHex4(char32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = 0;
      if (!Peek(c)) return FailHere();
      int digit = 0;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return FailHere();
      }
      out = (out << 4) | static_cast<char32_t>(digit);
      ++pos_;
    }
    return true;
  }

  // Invalid UTF-8 and lone surrogates become U+FFFD, as clients of JSON APIs expect.
  bool ParseString(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    while (true) {
      char c = 0;
      if (!Peek(c)) return FailHere();
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (byte < 0x20) return FailHere();
      if (c == '\\') {
        ++pos_;
        if (!Peek(c)) return FailHere();
        ++pos_;
        switch (c) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            char32_t unit = 0;
            if (!ReadHex4(unit)) return false;
            // A high surrogate needs a low one from the next escape. At the end of the body substr
            // gives a shorter view, which simply compares unequal.
            if (unit >= 0xd800 && unit < 0xdc00 && body_.substr(pos_, 2) == "\\u") {
              const size_t saved = pos_;
              pos_ += 2;
              char32_t low = 0;
              if (!ReadHex4(low)) return false;
              if (low >= 0xdc00 && low < 0xe000) {
                AppendUtf8(out, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
                break;
              }
              pos_ = saved;  // not a pair: the second escape stands on its own
            }
            AppendUtf8(out, (unit >= 0xd800 && unit < 0xe000) ? char32_t{0xfffd} : unit);
            break;
          }
          default:
            --pos_;
            return FailHere();
        }
        continue;
      }
      if (byte < 0x80) {
        out += c;
        ++pos_;
        continue;
      }
      const size_t length = ValidUtf8SequenceLength(body_.substr(pos_));
      if (length == 0) {
        // One byte is skipped per replacement, so a good sequence right after a bad byte is still
        // read whole.
        AppendUtf8(out, 0xfffd);
        ++pos_;
      } else {
        out.append(body_.substr(pos_, length));
        pos_ += length;
      }
    }
  }

  bool ParseArray(JsonValue& value, size_t depth) {
    value.kind = JsonValue::Kind::kArray;
    ++pos_;
    SkipSpace();
    char c = 0;
    if (Peek(c) && c == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      // The reference from emplace_back holds during the recursion, since nested values grow their
      // own vectors and not this one.
      if (!ParseValue(value.items.emplace_back(), depth + 1)) return false;
      SkipSpace();
      if (!Peek(c)) return FailHere();
      ++pos_;
      if (c == ']') return true;
      if (c != ',') {
        --pos_;
        return FailHere();
      }
    }
  }

  bool ParseObject(JsonValue& value, size_t depth) {
    value.kind = JsonValue::Kind::kObject;
    ++pos_;
    SkipSpace();
    char c = 0;
    if (Peek(c) && c == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (!Peek(c) || c != '"') return FailHere();
      // Repeated keys are all kept, in document order. DecodeObject decodes each of them, so a
      // later string or number replaces an earlier one.
      auto& member = value.members.emplace_back();
      if (!ParseString(member.first)) return false;
      SkipSpace();
      if (!Peek(c) || c != ':') return FailHere();
      ++pos_;
      SkipSpace();
      if (!ParseValue(member.second, depth + 1)) return false;
      SkipSpace();
      if (!Peek(c)) return FailHere();
      ++pos_;
      if (c == '}') return true;
      if (c != ',') {
        --pos_;
        return FailHere();
      }
    }
  }

  std::string_view body_;
  size_t pos_ = 0;
  JsonSyntaxError error_{JsonSyntaxError::Kind::kInvalid};
};

}  // namespace

std::expected<JsonValue, JsonSyntaxError> ParseJson(std::string_view body) { return Parser(body).ParseDocument(); }

std::string JsonSyntaxMessage(const JsonSyntaxError& error, size_t max_bytes) {
  switch (error.kind) {
    case JsonSyntaxError::Kind::kEmpty: return "body must not be empty";
    case JsonSyntaxError::Kind::kUnexpectedEnd: return "body contains badly-formed JSON";
    case JsonSyntaxError::Kind::kInvalid:
      return fmt::format("body contains badly-formed JSON (at character {})", error.offset);
    case JsonSyntaxError::Kind::kTrailingData: return "body must only contain a single JSON value";
  }
  return fmt::format("body must not be larger than {} bytes", max_bytes);
}

// Keeps the first soft problem until a hard one comes, and then the first hard one. Nothing here
// stops the callers: they go on decoding, and what they report after a hard error is dropped.
void JsonDecoder::Record(std::string message, bool hard) {
  // A value the decoder cannot read at all ends decoding and outranks the problems seen before it.
  if (hard_error_) return;
  if (hard) {
    error_ = std::move(message);
    hard_error_ = true;
  } else if (!error_) {
    error_ = std::move(message);
  }
}

// Names the place by key path inside an object and by position elsewhere. List elements add
// nothing to the path, so "[1]" read as a list of records gives character 2, the end of the 1.
void JsonDecoder::TypeMismatch(const JsonValue& value) {
  if (path_.empty()) {
    // Containers are reported just past their opening bracket, other values just past their end.
    const bool container = value.kind == JsonValue::Kind::kArray || value.kind == JsonValue::Kind::kObject;
    Record(fmt::format("body contains incorrect JSON type (at character {})", container ? value.begin + 1 : value.end));
    return;
  }
  std::string joined;
  for (std::string_view key : path_) {
    if (!joined.empty()) joined += '.';
    joined += key;
  }
  Record(fmt::format("body contains incorrect JSON type for field {}", Quote(joined)));
}

void JsonDecoder::DecodeObject(const JsonValue& value, std::initializer_list<Field> fields) {
  if (value.kind == JsonValue::Kind::kNull) return;
  if (value.kind != JsonValue::Kind::kObject) {
    TypeMismatch(value);
    return;
  }
  for (const auto& [key, member] : value.members) {
    const Field* match = nullptr;
    for (const Field& field : fields) {
      if (field.key == key) {
        match = &field;
        break;
      }
    }
    // Case is ignored only when no field has the exact key, and then the first such field in the
    // list wins.
    if (match == nullptr) {
      for (const Field& field : fields) {
        if (EqualsIgnoreCase(field.key, key)) {
          match = &field;
          break;
        }
      }
    }
    if (match == nullptr) {
      Record(fmt::format("body contains unknown key {}", Quote(key)));
      continue;
    }
    // The field's own spelling goes on the path, so KEEP-FILES is reported as keep-files. It is
    // pushed before decoding because a nested TypeMismatch reads the whole path, and popped so
    // that the next member starts from the same one.
    path_.push_back(match->key);
    match->decode(member);
    path_.pop_back();
  }
}

void JsonDecoder::Decode(const JsonValue& value, std::string& out) {
  if (value.kind == JsonValue::Kind::kNull) return;
  if (value.kind != JsonValue::Kind::kString) return TypeMismatch(value);
  out = value.text;
}

void JsonDecoder::Decode(const JsonValue& value, bool& out) {
  if (value.kind == JsonValue::Kind::kNull) return;
  if (value.kind != JsonValue::Kind::kBool) return TypeMismatch(value);
  out = value.boolean;
}

void JsonDecoder::Decode(const JsonValue& value, int& out) {
  if (value.kind == JsonValue::Kind::kNull) return;
  if (value.kind != JsonValue::Kind::kNumber) return TypeMismatch(value);
  // Only whole numbers that fit: 1.0, 1e3 and out-of-range values are the wrong type for an integer.
  int parsed = 0;
  const char* first = value.text.data();
  const char* last = first + value.text.size();
  const auto [end, ec] = std::from_chars(first, last, parsed);
  // For 1.5 from_chars stops at the point, so `end` is not `last`; a number too large for an int
  // sets `ec`. `out` is written only after both checks, so a refused value leaves it unchanged.
  if (ec != std::errc() || end != last) return TypeMismatch(value);
  out = parsed;
}

// Null clears the time here, while for the plain types above it leaves the destination alone.
void JsonDecoder::Decode(const JsonValue& value, std::optional<TimeWithOffset>& out) {
  if (value.kind == JsonValue::Kind::kNull) {
    out.reset();
    return;
  }
  if (value.kind != JsonValue::Kind::kString) return TypeMismatch(value);
  auto parsed = ParseRfc3339(value.text);
  if (!parsed) {
    // Text of the right type that cannot be read as a time is a hard error: its message replaces
    // an earlier type or key problem.
    Record(parsed.error().message(), /*hard=*/true);
    return;
  }
  out = *parsed;
}

}  // namespace ravlen
