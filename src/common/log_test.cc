/*
 * Checks the exact text of log lines, the bytes that reach standard error around a status line,
 * and how wrapped errors read. The formatting test passes a fixed time, so its expected lines
 * don't depend on the clock. The status line test captures both streams, because the line and the
 * log text go to different ones.
 */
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
  // Taken from the captured location, so the expected text stays right when code above moves.
  const std::string line_suffix = std::to_string(location.line()) + ": ";

  EXPECT_EQ(FormatLogLine(LogLevel::kInfo, time, &location, "hello"), "INFO\t2024/05/06 07:08:09 hello\n");
  EXPECT_EQ(FormatLogLine(LogLevel::kWarning, time, nullptr, "w\n"), "WARNING\t2024/05/06 07:08:09 w\n");
  // The message is appended and not used as a format string, so its percent sign comes through
  // unchanged.
  EXPECT_EQ(FormatLogLine(LogLevel::kError, time, &location, "100% bad"),
            "ERROR\t2024/05/06 07:08:09 log_test.cc:" + line_suffix + "100% bad\n");
  EXPECT_EQ(FormatLogLine(LogLevel::kInfo, time, nullptr, ""), "INFO\t2024/05/06 07:08:09 \n");
}

// A log line written while a status line shows erases it first and draws it again after itself, so
// the terminal keeps whole log lines above one status line.
TEST(StatusLine, LogLinesGoAboveItAndItIsErasedAtTheEnd) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  ShowStatusLine("12 rows read");
  LogInfo("between");
  ShowStatusLine("24 rows read");
  ClearStatusLine();
  ClearStatusLine();  // nothing left to erase
  LogInfo("after");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // In order: the first show, the erase and redraw around "between", the second show, and one
  // erase. The second clear and "after" add nothing, as the remembered line is empty by then.
  EXPECT_EQ(err, "\r\x1b[K12 rows read\r\x1b[K12 rows read\r\x1b[K24 rows read\r\x1b[K");
  EXPECT_NE(out.find("between\n"), std::string::npos);
  EXPECT_NE(out.find("after\n"), std::string::npos);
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
