#include "core/pipeline.h"

#include <exception>

#include "common/log.h"
#include "transfers/model.h"
#include "transfers/registry.h"

namespace ravlen {

StageTasks::StageTasks(const Transfer& transfer, SafeTransferMap& registry)
    : transfer_(std::make_unique<const Transfer>(transfer)), registry_(registry) {}

StageTasks::~StageTasks() { JoinAll(); }

void StageTasks::Start(std::function<void()> task) {
  threads_.emplace_back([this, task = std::move(task)] {
    // The last resort: the stages report their own exceptions before their clean-up runs.
    try {
      task();
    } catch (...) {
      Transfer transfer = *transfer_;
      ReportUnexpectedStageFailure(transfer, registry_, std::current_exception());
    }
  });
}

void StageTasks::JoinAll() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void ReportUnexpectedStageFailure(Transfer& transfer, SafeTransferMap& registry, std::exception_ptr exception) {
  try {
    std::rethrow_exception(std::move(exception));
  } catch (const std::exception& e) {
    ReportStageFailure(transfer, registry, fmt::format("unexpected failure: {}", e.what()));
  } catch (...) {
    ReportStageFailure(transfer, registry, "unexpected failure: unknown exception");
  }
}

void ReportStageFailure(Transfer& transfer, SafeTransferMap& registry, std::string message) {
  LogError("{}", message);
  // A stage that fails once the transfer is already stopping (an earlier stage failure, or a
  // client's cancel) fails because of that: the first cause stays the transfer's.
  if (transfer.context.stop_requested()) return;
  // Recorded before the cancellation is signalled, so that the loader, woken by it, finds the cause;
  // of two stages failing at once, only the first gets here.
  if (transfer.ch_info && !transfer.ch_info->RecordStageError(message)) return;
  transfer.error = std::move(message);
  transfer = registry.CancelAndSetStatus(transfer.id, "error", transfer);
}

}  // namespace ravlen
