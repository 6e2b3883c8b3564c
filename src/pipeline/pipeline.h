// What the three pipeline stages (pipe files, final CSV files, loading) share: the threads they run
// on and how a stage reports its failure. The files they hand over are the model's (model/files.h).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "model/files.h"
#include "model/transfer_job.h"

namespace ravlen {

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
