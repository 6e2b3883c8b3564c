/*
 * Pins down the text of progress lines, progress bars and end-of-transfer summaries, then the log
 * output of a live reporter. The first three tests build fixed snapshots through one helper and
 * compare whole strings, so any change in wording, rounding or order fails them. The last test
 * shares a progress object with a running reporter and reads captured standard output, so it
 * depends on real time and checks a pattern and a range instead.
 */
#include "transfers/progress_report.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ravlen {
namespace {

ProgressSnapshot Running(int64_t rows_read, double seconds, std::optional<int64_t> estimate) {
  ProgressSnapshot progress;
  progress.rows_read = rows_read;
  // Half of the rows read, rounded down: 3999 read gives 1999 loaded. Tests that need another
  // figure overwrite it afterwards.
  progress.rows_loaded = rows_read / 2;
  progress.pipe_file_bytes = 12'340'000;
  progress.started_at = LocalNow();
  progress.elapsed_seconds = seconds;
  progress.estimated_rows = estimate;
  return progress;
}

TEST(ProgressLineTest, ShowsTheFiguresAndTheEstimateWhenThereIsOne) {
  struct Case {
    const char* name;
    ProgressSnapshot progress;
    std::string expected;
  };
  // With 1000 of 4000 rows read in 2 s, the rate is 500 rows/s and the 3000 rows left take about 6
  // s. At 3999 rows the share, 99.975%, rounds to 100% while the estimate still shows. With zero
  // elapsed seconds the rate is 0 and the time left is omitted.
  const Case cases[] = {
      {"a query source", Running(1000, 2, std::nullopt), "1000 rows read, 500 loaded, 12.3 MB, 500 rows/s"},
      {"a table source", Running(1000, 2, 4000),
       "1000 rows read, 500 loaded, 12.3 MB, 500 rows/s, 25% of ~4000, ~6 s left"},
      // The catalog's figure was too low: once passed it tells nothing, and no "100%, ~0 s left"
      // shows while reading goes on.
      {"an estimate short of the rows", Running(5000, 2, 4000), "5000 rows read, 2500 loaded, 12.3 MB, 2500 rows/s"},
      {"exactly the estimate, still reading", Running(4000, 2, 4000),
       "4000 rows read, 2000 loaded, 12.3 MB, 2000 rows/s"},
      {"just short of the estimate", Running(3999, 1, 4000),
       "3999 rows read, 1999 loaded, 12.3 MB, 3999 rows/s, 100% of ~4000, ~0 s left"},
      {"nothing read yet", Running(0, 0, 4000), "0 rows read, 0 loaded, 12.3 MB, 0 rows/s, 0% of ~4000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProgressLine(c.progress), c.expected);
  }
}

TEST(ProgressBarLineTest, FillsToThePercentOrShowsAMovingMark) {
  // 25% of 8 cells fills 2.
  EXPECT_EQ(ProgressBarLine(Running(1000, 2, 4000), 8),
            "[##------] 1000 rows read, 500 loaded, 12.3 MB, 500 rows/s, 25% of ~4000, ~6 s left");
  EXPECT_EQ(ProgressBarLine(Running(30'000, 2, std::nullopt), 8),
            "[---#----] 30000 rows read, 15000 loaded, 12.3 MB, 15000 rows/s");
  // An estimate already passed gives no percentage, so the bar falls back to the moving mark, as
  // it does without an estimate.
  EXPECT_EQ(ProgressBarLine(Running(5000, 2, 4000), 4), "[#---] 5000 rows read, 2500 loaded, 12.3 MB, 2500 rows/s");
}

TEST(SummaryLineTest, TellsTheRowsOfACompleteTransferAndHowFarAFailedOneGot) {
  ProgressSnapshot done = Running(2000, 4, 2000);
  done.rows_loaded = 2000;
  done.ended_at = LocalNow();
  EXPECT_EQ(SummaryLine("t", "complete", done), "transfer t complete: 2000 rows, 12.3 MB in 4.0 s (500 rows/s)");
  EXPECT_EQ(SummaryLine("t", "error", Running(2000, 4, std::nullopt)),
            "transfer t error: 1000 rows loaded of 2000 read, 12.3 MB in 4.0 s");
  ProgressSnapshot rolled_back = Running(2000, 4, std::nullopt);
  rolled_back.rolled_back = true;
  EXPECT_EQ(SummaryLine("t", "cancelled", rolled_back),
            "transfer t cancelled: 1000 rows loaded and rolled back of 2000 read, 12.3 MB in 4.0 s");
}

// Away from a terminal the progress goes to the information logger, one line per interval, and
// stops with the reporter.
TEST(ProgressReporterTest, LogsALinePerIntervalWhenNotOnATerminal) {
  auto progress = std::make_shared<TransferProgress>();
  progress->MarkStarted();
  progress->AddRowsRead(42, 4200);
  ::testing::internal::CaptureStdout();
  {
    // The reporter lives in its own block so that it is gone before the captured output is read.
    const ProgressReporter reporter("t", progress, false, {.terminal = std::chrono::hours(1),
                                                           .log = std::chrono::milliseconds(20)});
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  const std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(logged, ::testing::ContainsRegex("^INFO\t[0-9/: ]+ transfer t: 42 rows read, 0 loaded, 0.0 MB, "));
  const auto lines = std::count(logged.begin(), logged.end(), '\n');
  // 150 ms holds about seven intervals of 20 ms; the wide range tolerates a slow or busy machine.
  EXPECT_GE(lines, 2);
  EXPECT_LE(lines, 8);
}

}  // namespace
}  // namespace ravlen
