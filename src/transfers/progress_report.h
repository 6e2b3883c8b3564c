// How a transfer's progress reads to a person: the line a command-line transfer redraws while it
// runs, and the one summary line every transfer ends with.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "model/progress.h"

namespace ravlen {

// "<n> rows read, <n> loaded, <MB> MB, <rate> rows/s" and, with the source's row estimate,
// ", <pct>% of ~<n>, ~<s> s left": short enough for a terminal's line.
// Once as many rows are read as the estimate said, the percentage and time left go: the estimate no
// longer tells how far the transfer is.
std::string ProgressLine(const ProgressSnapshot& progress);

// The terminal's line: a bar of `width` cells filled to the percentage when it is known (an empty
// bar with a moving mark when it is not), then the ProgressLine.
std::string ProgressBarLine(const ProgressSnapshot& progress, int width = 20);

// "transfer <id> complete: <rows> rows, <MB> MB in <s> s (<rate> rows/s)" for a complete transfer;
// otherwise "transfer <id> <status>: <n> rows loaded[ and rolled back] of <n> read, <MB> MB in <s> s".
std::string SummaryLine(std::string_view id, std::string_view status, const ProgressSnapshot& progress);

// While it lives, shows a running transfer's progress: on a terminal as a bar on standard error
// redrawn every `terminal_interval`, otherwise as an information line every `log_interval`.
// Destruction stops it at once and erases the terminal line.
class ProgressReporter {
 public:
  struct Intervals {
    std::chrono::milliseconds terminal{1000};
    std::chrono::milliseconds log{10000};
  };

  ProgressReporter(std::string id, std::shared_ptr<const TransferProgress> progress, bool on_terminal,
                   Intervals intervals);
  ProgressReporter(std::string id, std::shared_ptr<const TransferProgress> progress, bool on_terminal)
      : ProgressReporter(std::move(id), std::move(progress), on_terminal, Intervals{}) {}
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;
  ~ProgressReporter();

 private:
  void Run(std::stop_token stop);

  std::string id_;
  std::shared_ptr<const TransferProgress> progress_;
  bool on_terminal_;
  Intervals intervals_;
  std::jthread thread_;  // last: started once the members it reads are set
};

}  // namespace ravlen
