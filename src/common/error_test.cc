#include "common/error.h"

#include <string>

#include <gtest/gtest.h>

namespace ravlen {
namespace {

Result<int> Parsed(bool ok) {
  if (!ok) return Fail(Error::Cancelled().Wrap("reading the number"));
  return 7;
}

Result<std::string> Doubled(bool ok) {
  RAVLEN_ASSIGN_OR_RETURN(const int number, Parsed(ok), "error doubling");
  return std::to_string(number * 2);
}

Result<std::string> DoubledAsIs(bool ok) {
  std::string text;
  RAVLEN_ASSIGN_OR_RETURN(text, Doubled(ok));
  return text;
}

Status Checked(bool ok) {
  RAVLEN_RETURN_IF_ERROR(Parsed(ok));
  RAVLEN_RETURN_IF_ERROR(DoubledAsIs(ok), "never reached on failure");
  return {};
}

// The macros hand a failure on with its kind, wrapped only when given a context, and give the value
// otherwise; a cancellation must still read as one three layers up.
TEST(ErrorMacros, PassAFailureOnWithItsKindAndTheValueOtherwise) {
  EXPECT_EQ(DoubledAsIs(true).value(), "14");
  EXPECT_TRUE(Checked(true));

  const auto failed = DoubledAsIs(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "error doubling :: reading the number :: context cancelled");
  EXPECT_TRUE(failed.error().IsCancelled());

  const Status unwrapped = Checked(false);
  ASSERT_FALSE(unwrapped);
  EXPECT_EQ(unwrapped.error().message(), "reading the number :: context cancelled");
  EXPECT_TRUE(unwrapped.error().IsCancelled());
}

}  // namespace
}  // namespace ravlen
