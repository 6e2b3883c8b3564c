#include "pipeline/pipeline.h"

#include <exception>

#include "common/log.h"

namespace ravlen {

StageTasks::StageTasks(const TransferJob& transfer) : transfer_(transfer) {}

StageTasks::~StageTasks() { JoinAll(); }

void StageTasks::Start(std::function<void()> task) {
  threads_.emplace_back([this, task = std::move(task)] {
    // The last resort: the stages report their own exceptions before their clean-up runs.
    try {
      task();
    } catch (...) {
      ReportUnexpectedStageFailure(transfer_, std::current_exception());
    }
  });
}

void StageTasks::JoinAll() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void ReportUnexpectedStageFailure(const TransferJob& transfer, std::exception_ptr exception) {
  try {
    std::rethrow_exception(std::move(exception));
  } catch (const std::exception& e) {
    ReportStageFailure(transfer, fmt::format("unexpected failure: {}", e.what()));
  } catch (...) {
    ReportStageFailure(transfer, "unexpected failure: unknown exception");
  }
}

void ReportStageFailure(const TransferJob& transfer, std::string message) {
  LogError("{}", message);
  // A stage that fails once the transfer is already stopping (an earlier stage failure, or a
  // client's cancel) fails because of that: the first cause stays the transfer's.
  if (transfer.cancellation.stop_requested()) return;
  // Recorded before the cancellation is signalled, so that the loader, woken by it, finds the cause;
  // of two stages failing at once, only the first gets here.
  if (transfer.channel && !transfer.channel->RecordStageError(message)) return;
  if (transfer.fail_transfer) transfer.fail_transfer(message);
}

}  // namespace ravlen
