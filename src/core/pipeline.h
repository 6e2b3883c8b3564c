// What the three pipeline stages (pipe files, final CSV files, loading) share: the messages they hand
// over, their queues, the threads they run on and how a stage reports its failure.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/hand_over_queue.h"
#include "core/transfer_job.h"

namespace ravlen {

struct PipeFileInfo {
  std::string file_path;
};

// A finished final CSV file; `insert_info` is what the target's loader reads, the same path unless a
// dialect stage between conversion and loading replaces it.
struct FinalCsvInfo {
  std::string file_path;
  std::string insert_info;
  int64_t row_count = -1;  // the records the file holds; -1 where nobody counted them
};

using PipeFileQueue = std::shared_ptr<HandOverQueue<PipeFileInfo>>;
using FinalCsvQueue = std::shared_ptr<HandOverQueue<FinalCsvInfo>>;

// The background stages of one transfer. Destruction waits for all of them, so a transfer's
// resources (its row set, its connection pools) outlive every thread that uses them. A C++
// exception that escapes a stage (from a library) fails the transfer like any stage failure,
// rather than ending the process.
class StageTasks {
 public:
  explicit StageTasks(const TransferJob& transfer);
  StageTasks(const StageTasks&) = delete;
  StageTasks& operator=(const StageTasks&) = delete;
  ~StageTasks();

  void Start(std::function<void()> task);
  void JoinAll();

 private:
  TransferJob transfer_;
  std::vector<std::thread> threads_;
};

// How a background stage fails: a line on the error logger, and, unless the transfer is already
// stopping, the message becomes the transfer's error (TransferJob::fail_transfer, which also signals
// the transfer's cancellation).
void ReportStageFailure(const TransferJob& transfer, std::string message);

// The failure of a stage that threw: "unexpected failure: <what>".
void ReportUnexpectedStageFailure(const TransferJob& transfer, std::exception_ptr exception);

// Runs a stage's work inside the stage's clean-up (queues closed, files removed): an exception that
// escapes the work is reported before that clean-up runs, so the next stage can never take the
// closed queue for a normal end.
template <typename Work>
void RunReportingUnexpected(const TransferJob& transfer, Work&& work) {
  try {
    std::forward<Work>(work)();
  } catch (...) {
    ReportUnexpectedStageFailure(transfer, std::current_exception());
  }
}

}  // namespace ravlen
