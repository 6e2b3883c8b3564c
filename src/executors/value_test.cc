#include "executors/value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "model/formatters.h"

namespace ravlen {
namespace {

TEST(AppendNaturalText, WritesEachKindInItsNaturalForm) {
  const struct {
    Value value;
    std::string_view expected;
  } cases[] = {
      {Value::Int(-7), "-7"},
      {Value::Int(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value::Float(3.14159265), "3.14159265"},
      {Value::Float(1e21), "1e+21"},
      {Value::Float(1e20), "100000000000000000000"},
      {Value::Float(0.0001), "0.0001"},
      {Value::Float(0.00001), "1e-05"},
      {Value::Float(-2.5e-300), "-2.5e-300"},
      {Value::Float(0.1 + 0.2), "0.30000000000000004"},
      {Value::Float(std::nan("")), "NaN"},
      {Value::Float(-INFINITY), "-Inf"},
      {Value::Bool(true), "true"},
      {Value::Text("h\xc3\xa9"), "h\xc3\xa9"},
      {Value::Bytes(std::string_view("hi\0", 3)), "[104 105 0]"},
      {Value::Time(TimeWithOffset{.seconds = std::chrono::sys_seconds{std::chrono::seconds{0}}, .nanos = 500'000'000,
                                  .offset_seconds = 3600}),
       "1970-01-01T01:00:00.5+01:00"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendNaturalText(out, c.value);
    EXPECT_EQ(out, "x" + std::string(c.expected));
  }
}

TEST(AppendFixedSix, RoundsToSixDecimals) {
  const struct {
    double number;
    std::string_view expected;
  } cases[] = {{3.14159265, "3.141593"}, {1e-9, "0.000000"}, {1.5, "1.500000"}, {-1.25, "-1.250000"},
               {1e20, "100000000000000000000.000000"}};
  for (const auto& c : cases) {
    std::string out;
    AppendFixedSix(out, c.number);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(ValueConversions, ReadCatalogValuesWhateverTheirKind) {
  EXPECT_EQ(ValueToInt64(Value::Bytes("-12")).value(), -12);
  EXPECT_EQ(ValueToInt64(Value::Int(4)).value(), 4);
  EXPECT_FALSE(ValueToInt64(Value::Text("12x")));
  EXPECT_FALSE(ValueToInt64(Value::Null()));
  EXPECT_TRUE(ValueToBool(Value::Bytes("1")).value());
  EXPECT_FALSE(ValueToBool(Value::Int(0)).value());
  EXPECT_TRUE(ValueToBool(Value::Text("t")).value());
  EXPECT_FALSE(ValueToBool(Value::Text("yes")));
  EXPECT_EQ(ValueToString(Value::Bytes("abc")).value(), "abc");
  EXPECT_FALSE(ValueToString(Value::Null()));
}

}  // namespace
}  // namespace ravlen
