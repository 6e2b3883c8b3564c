// One value as a database client delivers it. Row sets fill a caller-owned span of Values for each
// row; text and bytes are views into the row set's own buffers, valid until the next row, so reading
// a row allocates nothing per value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time_text.h"

namespace ravlen {

enum class ValueKind : uint8_t {
  kNull,
  kInt,    // whole number
  kFloat,  // floating-point number
  kBool,   // truth value
  kText,   // text, UTF-8
  kBytes,  // byte string (also the text form some clients deliver for every type)
  kTime,   // point in time with its own UTC offset
};

std::string_view ValueKindName(ValueKind kind);

struct Value {
  ValueKind kind = ValueKind::kNull;
  bool bool_value = false;
  int64_t int_value = 0;
  double float_value = 0;
  std::string_view bytes;  // kText and kBytes
  TimeWithOffset time;     // kTime

  static Value Null() { return {}; }
  static Value Int(int64_t v) { return {.kind = ValueKind::kInt, .int_value = v}; }
  static Value Float(double v) { return {.kind = ValueKind::kFloat, .float_value = v}; }
  static Value Bool(bool v) { return {.kind = ValueKind::kBool, .bool_value = v}; }
  static Value Text(std::string_view v) { return {.kind = ValueKind::kText, .bytes = v}; }
  static Value Bytes(std::string_view v) { return {.kind = ValueKind::kBytes, .bytes = v}; }
  static Value Time(TimeWithOffset v) { return {.kind = ValueKind::kTime, .time = v}; }

  bool IsNull() const { return kind == ValueKind::kNull; }
};

// Conversions for reading catalog rows, whichever kind the client delivered a column in (clients
// that speak a text protocol deliver numbers and flags as text).
Result<std::string> ValueToString(const Value& value);
Result<int64_t> ValueToInt64(const Value& value);
Result<bool> ValueToBool(const Value& value);

// Appends the natural text of a value: text and bytes unchanged, numbers in decimal (floats in the
// shortest form that reads back, exponent below -4 or from 21), flags as true/false, times in RFC 3339.
void AppendNaturalText(std::string& out, const Value& value);

}  // namespace ravlen
