/*
 * Runs real shell commands to check captured output, exit status, environment, start failures and
 * cancellation. Cancellation is tried both before the start and while the program runs.
 */
#include "common/process.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace ravlen {
namespace {

TEST(RunProcess, CapturesBothStreamsAndTheExitStatus) {
  auto outcome = RunProcess({.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->exit_status, 3);
  EXPECT_FALSE(outcome->Succeeded());
  EXPECT_EQ(outcome->Describe(), "exit status 3");
  EXPECT_NE(outcome->output.find("out\n"), std::string::npos);
  EXPECT_NE(outcome->output.find("err\n"), std::string::npos);
}

// printf adds no line break, so the output must equal the value exactly.
TEST(RunProcess, PassesExtraEnvironmentWithoutArguments) {
  auto output = RunProcessChecked({.argv = {"sh", "-c", "printf %s \"$RAVLEN_TEST_SECRET\""},
                                   .environment = {{"RAVLEN_TEST_SECRET", "s3cret"}}});
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(*output, "s3cret");
}

// A program that can't start gives an error and no outcome, unlike one that exits with a nonzero
// status.
TEST(RunProcess, FailsToStartAMissingProgram) {
  auto outcome = RunProcess({.argv = {"ravlen-no-such-program"}});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "\"ravlen-no-such-program\": executable file not found in PATH");
}

TEST(RunProcess, CancellationKillsTheProgramAndItsChildren) {
  std::stop_source stop;
  // Declared after the stop source, so it is joined before the source it uses goes away.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  // The inner sleep keeps the output pipe open: only killing the whole group ends the read.
  auto result = RunProcessChecked({.argv = {"sh", "-c", "sleep 60 & sleep 60; echo never"}, .stop = stop.get_token()});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().IsCancelled());
  EXPECT_EQ(result.error().message(), "context cancelled");
}

TEST(RunProcess, DoesNotStartWhenAlreadyCancelled) {
  std::stop_source stop;
  stop.request_stop();
  auto outcome = RunProcess({.argv = {"true"}, .stop = stop.get_token()});
  // Once started, a cancelled program would give an outcome with its cancelled flag set; an error
  // here shows that the start was skipped.
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().IsCancelled());
}

}  // namespace
}  // namespace ravlen
