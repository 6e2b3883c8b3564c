#include "common/log.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace ravlen {
namespace {

TEST(FormatLogLine, WritesPrefixLocalTimeAndOneLineBreak) {
  std::tm time{};
  time.tm_year = 2024 - 1900;
  time.tm_mon = 4;
  time.tm_mday = 6;
  time.tm_hour = 7;
  time.tm_min = 8;
  time.tm_sec = 9;
  const std::source_location location = std::source_location::current();
  const std::string line_suffix = std::to_string(location.line()) + ": ";

  EXPECT_EQ(FormatLogLine(LogLevel::kInfo, time, &location, "hello"), "INFO\t2024/05/06 07:08:09 hello\n");
  EXPECT_EQ(FormatLogLine(LogLevel::kWarning, time, nullptr, "w\n"), "WARNING\t2024/05/06 07:08:09 w\n");
  EXPECT_EQ(FormatLogLine(LogLevel::kError, time, &location, "100% bad"),
            "ERROR\t2024/05/06 07:08:09 log_test.cc:" + line_suffix + "100% bad\n");
  EXPECT_EQ(FormatLogLine(LogLevel::kInfo, time, nullptr, ""), "INFO\t2024/05/06 07:08:09 \n");
}

TEST(Error, WrapsOutermostFirstAndKeepsCancellation) {
  const Error cause = Error::Cancelled();
  const Error wrapped = cause.Wrap("error inserting final csvs").Wrap("error inserting pipe files");
  EXPECT_EQ(wrapped.message(), "error inserting pipe files :: error inserting final csvs :: context cancelled");
  EXPECT_TRUE(wrapped.IsCancelled());
  EXPECT_FALSE(Error("x").Wrap("y").IsCancelled());
}

}  // namespace
}  // namespace ravlen
