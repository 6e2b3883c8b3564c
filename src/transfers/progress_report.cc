#include "transfers/progress_report.h"

#include <algorithm>

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "common/log.h"

namespace ravlen {
namespace {

double Megabytes(int64_t bytes) { return static_cast<double>(bytes) / 1e6; }

}  // namespace

std::string ProgressLine(const ProgressSnapshot& progress) {
  std::string line = fmt::format("{} rows read, {} loaded, {:.1f} MB, {:.0f} rows/s", progress.rows_read,
                                 progress.rows_loaded, Megabytes(progress.pipe_file_bytes), progress.RowsPerSecond());
  if (auto percent = progress.EstimatedPercent()) {
    line += fmt::format(", {:.0f}% of ~{}", *percent, *progress.HeldEstimate());
    if (auto remaining = progress.EstimatedRemainingSeconds()) line += fmt::format(", ~{:.0f} s left", *remaining);
  }
  return line;
}

std::string ProgressBarLine(const ProgressSnapshot& progress, int width) {
  std::string bar(static_cast<size_t>(width), '-');
  if (auto percent = progress.EstimatedPercent()) {
    const auto filled = static_cast<size_t>(std::clamp(*percent, 0.0, 100.0) * width / 100.0);
    std::fill_n(bar.begin(), filled, '#');
  } else {
    // No end to measure against: a mark that moves with the rows read shows that reading goes on.
    const auto at = static_cast<size_t>((progress.rows_read / 10'000) % width);
    bar[at] = '#';
  }
  return fmt::format("[{}] {}", bar, ProgressLine(progress));
}

std::string SummaryLine(std::string_view id, std::string_view status, const ProgressSnapshot& progress) {
  if (status == "complete") {
    return fmt::format("transfer {} complete: {} rows, {:.1f} MB in {:.1f} s ({:.0f} rows/s)", id, progress.rows_loaded,
                       Megabytes(progress.pipe_file_bytes), progress.elapsed_seconds, progress.RowsPerSecond());
  }
  return fmt::format("transfer {} {}: {} rows loaded{} of {} read, {:.1f} MB in {:.1f} s", id, status,
                     progress.rows_loaded, progress.rolled_back ? " and rolled back" : "", progress.rows_read,
                     Megabytes(progress.pipe_file_bytes), progress.elapsed_seconds);
}

ProgressReporter::ProgressReporter(std::string id, std::shared_ptr<const TransferProgress> progress, bool on_terminal,
                                   Intervals intervals)
    : id_(std::move(id)),
      progress_(std::move(progress)),
      on_terminal_(on_terminal),
      intervals_(intervals),
      thread_([this](std::stop_token stop) { Run(std::move(stop)); }) {}

ProgressReporter::~ProgressReporter() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  if (on_terminal_) ClearStatusLine();
}

void ProgressReporter::Run(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  const auto interval = on_terminal_ ? intervals_.terminal : intervals_.log;
  std::unique_lock lock(mutex);
  // The first line comes after one interval: a transfer that ends sooner needs none.
  for (;;) {
    // Nothing but the stop wakes it early.
    woken.wait_for(lock, stop, interval, [] { return false; });
    if (stop.stop_requested()) return;
    const ProgressSnapshot snapshot = progress_->Snapshot();
    if (on_terminal_) {
      ShowStatusLine(ProgressBarLine(snapshot));
    } else {
      LogInfo("transfer {}: {}", id_, ProgressLine(snapshot));
    }
  }
}

}  // namespace ravlen
