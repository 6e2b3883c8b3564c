#include "model/progress.h"

#include <algorithm>

namespace ravlen {

double ProgressSnapshot::RowsPerSecond() const {
  if (elapsed_seconds <= 0) return 0;
  return static_cast<double>(rows_read) / elapsed_seconds;
}

std::optional<int64_t> ProgressSnapshot::HeldEstimate() const {
  if (!estimated_rows || *estimated_rows <= 0) return std::nullopt;
  // Read to the last row of the estimate, a running transfer may still be reading: no "100%, ~0 s
  // left" while it does.
  const bool passed = running() ? rows_read >= *estimated_rows : rows_read > *estimated_rows;
  if (passed) return std::nullopt;
  return estimated_rows;
}

std::optional<double> ProgressSnapshot::EstimatedPercent() const {
  const std::optional<int64_t> estimate = HeldEstimate();
  if (!running() || !estimate) return std::nullopt;
  return 100.0 * static_cast<double>(rows_read) / static_cast<double>(*estimate);
}

std::optional<double> ProgressSnapshot::EstimatedRemainingSeconds() const {
  const std::optional<int64_t> estimate = HeldEstimate();
  if (!running() || !estimate) return std::nullopt;
  const double rate = RowsPerSecond();
  if (rate <= 0) return std::nullopt;
  return static_cast<double>(*estimate - rows_read) / rate;
}

void TransferProgress::MarkStarted() {
  std::lock_guard lock(times_mutex_);
  if (started_at_) return;
  started_at_ = LocalNow();
  started_ = std::chrono::steady_clock::now();
}

void TransferProgress::MarkEnded() {
  std::lock_guard lock(times_mutex_);
  if (!started_at_ || ended_at_) return;
  ended_at_ = LocalNow();
  ended_ = std::chrono::steady_clock::now();
}

void TransferProgress::SetEstimatedRows(int64_t rows) {
  std::lock_guard lock(times_mutex_);
  estimated_rows_ = rows;
}

void TransferProgress::Restore(const ProgressSnapshot& stored) {
  rows_read_.store(stored.rows_read, std::memory_order_relaxed);
  pipe_file_bytes_.store(stored.pipe_file_bytes, std::memory_order_relaxed);
  pipe_files_.store(stored.pipe_files, std::memory_order_relaxed);
  final_files_.store(stored.final_files, std::memory_order_relaxed);
  files_loaded_.store(stored.files_loaded, std::memory_order_relaxed);
  rows_loaded_.store(stored.rows_loaded, std::memory_order_relaxed);
  failed_loads_.store(stored.failed_loads, std::memory_order_relaxed);
  rolled_back_.store(stored.rolled_back, std::memory_order_relaxed);
  verified_.store(stored.verified, std::memory_order_relaxed);
  std::lock_guard lock(times_mutex_);
  estimated_rows_ = stored.estimated_rows;
  started_at_ = stored.started_at;
  ended_at_ = stored.ended_at;
  restored_elapsed_seconds_ = stored.elapsed_seconds;
}

ProgressSnapshot TransferProgress::Snapshot() const {
  ProgressSnapshot snapshot;
  {
    std::lock_guard lock(times_mutex_);
    snapshot.estimated_rows = estimated_rows_;
    snapshot.started_at = started_at_;
    snapshot.ended_at = ended_at_;
    if (restored_elapsed_seconds_) {
      snapshot.elapsed_seconds = *restored_elapsed_seconds_;
    } else if (started_at_) {
      const auto until = ended_at_ ? ended_ : std::chrono::steady_clock::now();
      snapshot.elapsed_seconds = std::chrono::duration<double>(until - started_).count();
    }
  }
  snapshot.rows_read = rows_read_.load(std::memory_order_relaxed);
  snapshot.pipe_file_bytes = pipe_file_bytes_.load(std::memory_order_relaxed);
  snapshot.pipe_files = pipe_files_.load(std::memory_order_relaxed);
  snapshot.final_files = final_files_.load(std::memory_order_relaxed);
  snapshot.files_loaded = files_loaded_.load(std::memory_order_relaxed);
  snapshot.rows_loaded = rows_loaded_.load(std::memory_order_relaxed);
  snapshot.failed_loads = failed_loads_.load(std::memory_order_relaxed);
  snapshot.rolled_back = rolled_back_.load(std::memory_order_relaxed);
  snapshot.verified = verified_.load(std::memory_order_relaxed);
  return snapshot;
}

}  // namespace ravlen
