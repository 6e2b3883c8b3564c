#include "core/pipeline.h"

#include "common/log.h"
#include "transfers/model.h"
#include "transfers/registry.h"

namespace ravlen {

void ReportStageFailure(Transfer& transfer, SafeTransferMap& registry, std::string message, bool log) {
  transfer.error = message;
  // Recorded before the cancellation is signalled, so that the loader, woken by it, finds the cause.
  if (transfer.ch_info) transfer.ch_info->SetStageError(message);
  transfer = registry.CancelAndSetStatus(transfer.id, "error", transfer);
  if (log) LogError("{}", transfer.error);
}

}  // namespace ravlen
