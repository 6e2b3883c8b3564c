// Reading request bodies into records with strict, position-aware errors.
//
// The body is parsed into a small tree that remembers where each value sits, then decoded into the
// destination record field by field. Decoding rejects keys the record does not define, matches keys
// case-insensitively with an exact match winning, and keeps going after a wrong-typed value so that
// the first problem in document order is the one reported. Written here rather than taken from a
// JSON library because the error texts name byte offsets and key paths exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/time_text.h"

namespace ravlen {

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  size_t begin = 0;  // offset of the value's first byte in the body
  size_t end = 0;    // offset just past the value's last byte
  bool boolean = false;
  std::string text;  // a string's decoded content, or a number's literal text
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;
};

// Why a body could not be parsed.
struct JsonSyntaxError {
  enum class Kind {
    kEmpty,          // nothing but white space
    kUnexpectedEnd,  // the body ends inside a value
    kInvalid,        // a byte that cannot stand where it is
    kTrailingData,   // more than one value
  };
  Kind kind;
  size_t offset = 0;  // for kInvalid: count of bytes read up to and including the offending one
};

// Parses exactly one JSON value surrounded by optional white space.
std::expected<JsonValue, JsonSyntaxError> ParseJson(std::string_view body);

// Decodes a parsed tree into records, remembering the first problem.
class JsonDecoder {
 public:
  using FieldDecoder = std::function<void(const JsonValue&)>;
  struct Field {
    std::string_view key;
    FieldDecoder decode;
  };

  // Decodes an object by its fields. Null leaves the destination as it is.
  void DecodeObject(const JsonValue& value, std::initializer_list<Field> fields);

  void Decode(const JsonValue& value, std::string& out);
  void Decode(const JsonValue& value, bool& out);
  void Decode(const JsonValue& value, int& out);
  void Decode(const JsonValue& value, std::optional<TimeWithOffset>& out);

  // A record behind a shared pointer: null resets it, an object fills a new or existing record.
  template <typename T>
  void Decode(const JsonValue& value, std::shared_ptr<T>& out) {
    if (value.kind == JsonValue::Kind::kNull) {
      out.reset();
      return;
    }
    if (!out) out = std::make_shared<T>();
    DecodeJson(*this, value, *out);
  }

  template <typename T>
  void Decode(const JsonValue& value, std::vector<T>& out) {
    if (value.kind == JsonValue::Kind::kNull) {
      out.clear();
      return;
    }
    if (value.kind != JsonValue::Kind::kArray) {
      TypeMismatch(value);
      return;
    }
    out.clear();
    out.reserve(value.items.size());
    for (const JsonValue& item : value.items) {
      DecodeJson(*this, item, out.emplace_back());
    }
  }

  // The message for the first problem, as a client should read it; empty when there was none.
  const std::optional<std::string>& error() const { return error_; }

 private:
  void TypeMismatch(const JsonValue& value);
  void Record(std::string message, bool hard = false);

  std::vector<std::string_view> path_;
  std::optional<std::string> error_;
  bool hard_error_ = false;
};

// Default decoding of a value for the types JsonDecoder handles itself; records provide their own
// DecodeJson overload found by argument-dependent lookup.
template <typename T>
  requires requires(JsonDecoder& d, const JsonValue& v, T& t) { d.Decode(v, t); }
void DecodeJson(JsonDecoder& decoder, const JsonValue& value, T& out) {
  decoder.Decode(value, out);
}

inline constexpr size_t kMaxJsonBodyBytes = 1'048'576;

// Reads one JSON value from a request body into `out`. The error texts are the ones clients see:
// "body contains badly-formed JSON (at character N)", "body must not be empty", "body contains
// unknown key \"k\"", "body contains incorrect JSON type for field \"a.b\"", ...
template <typename T>
Status DecodeJsonBody(std::string_view body, T& out, size_t max_bytes = kMaxJsonBodyBytes);

// Maps a parse failure to its client message.
std::string JsonSyntaxMessage(const JsonSyntaxError& error, size_t max_bytes);

template <typename T>
Status DecodeJsonBody(std::string_view body, T& out, size_t max_bytes) {
  if (body.size() > max_bytes) {
    return Fail("body must not be larger than {} bytes", max_bytes);
  }
  auto tree = ParseJson(body);
  if (!tree) return Fail(JsonSyntaxMessage(tree.error(), max_bytes));
  JsonDecoder decoder;
  DecodeJson(decoder, *tree, out);
  if (decoder.error()) return Fail(*decoder.error());
  return {};
}

}  // namespace ravlen
