// How far one transfer has got: counters the pipeline stages move as they go, read by whoever shows
// the transfer (the API's answers, the command line's progress line and summary). Every copy of a
// transfer shares one, so the figures outlive the run, its failure or its cancellation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "common/time_text.h"

namespace ravlen {

struct ProgressSnapshot {
  int64_t rows_read = 0;        // source rows written to pipe files
  int64_t pipe_file_bytes = 0;  // bytes written to pipe files
  int64_t pipe_files = 0;       // pipe files finished and handed on
  int64_t final_files = 0;      // final files converted
  int64_t files_loaded = 0;     // final files the target's loader took
  int64_t rows_loaded = 0;      // rows the target's loader reported taking
  int64_t failed_loads = 0;     // final files whose load failed
  // The loaded rows went in one transaction that was rolled back: the target holds none of them.
  bool rolled_back = false;
  // Every row read arrived: the loaders reported taking as many rows as were read.
  bool verified = false;
  std::optional<int64_t> estimated_rows;  // the source table's size as its catalog estimates it
  std::optional<TimeWithOffset> started_at;
  std::optional<TimeWithOffset> ended_at;
  double elapsed_seconds = 0;  // from the start to the end, or to the snapshot while running

  bool running() const { return started_at.has_value() && !ended_at.has_value(); }
  // Rows read per second of the run so far.
  double RowsPerSecond() const;
  // The catalog's estimate while it still holds: a stale one (PostgreSQL's reltuples after a bulk
  // load) can be far below the rows really there, and once as many rows are read it tells nothing.
  std::optional<int64_t> HeldEstimate() const;
  // While running with an estimate that holds: how much of it has been read (0 to 100), and the
  // seconds left at the rate so far.
  std::optional<double> EstimatedPercent() const;
  std::optional<double> EstimatedRemainingSeconds() const;
};

class TransferProgress {
 public:
  // Relaxed: each counter is read on its own, for display; nothing is ordered by them.
  void AddRowsRead(int64_t rows, int64_t bytes) {
    rows_read_.fetch_add(rows, std::memory_order_relaxed);
    pipe_file_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void AddPipeFile() { pipe_files_.fetch_add(1, std::memory_order_relaxed); }
  void AddFinalFile() { final_files_.fetch_add(1, std::memory_order_relaxed); }
  void AddLoadedFile(int64_t rows) {
    rows_loaded_.fetch_add(rows, std::memory_order_relaxed);
    files_loaded_.fetch_add(1, std::memory_order_relaxed);
  }
  void AddFailedLoad() { failed_loads_.fetch_add(1, std::memory_order_relaxed); }
  void MarkRolledBack() { rolled_back_.store(true, std::memory_order_relaxed); }
  void MarkVerified() { verified_.store(true, std::memory_order_relaxed); }

  // The first call of each counts; a run that ends twice (explicitly, then on its way out) keeps the
  // first end.
  void MarkStarted();
  void MarkEnded();
  void SetEstimatedRows(int64_t rows);

  // Figures read back from where they were kept (the API's state folder): they stay as stored, the
  // clock included, since no run moves them any more.
  void Restore(const ProgressSnapshot& stored);

  ProgressSnapshot Snapshot() const;

 private:
  std::atomic<int64_t> rows_read_{0};
  std::atomic<int64_t> pipe_file_bytes_{0};
  std::atomic<int64_t> pipe_files_{0};
  std::atomic<int64_t> final_files_{0};
  std::atomic<int64_t> files_loaded_{0};
  std::atomic<int64_t> rows_loaded_{0};
  std::atomic<int64_t> failed_loads_{0};
  std::atomic<bool> rolled_back_{false};
  std::atomic<bool> verified_{false};

  mutable std::mutex times_mutex_;
  std::optional<int64_t> estimated_rows_;
  std::optional<TimeWithOffset> started_at_;
  std::optional<TimeWithOffset> ended_at_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point ended_;
  std::optional<double> restored_elapsed_seconds_;
};

}  // namespace ravlen
