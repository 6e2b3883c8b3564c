#include "transfers/run.h"

namespace ravlen {

Status RunTransfer(Transfer transfer, SafeTransferMap& registry) {
  transfer = registry.SetStatus(transfer.id, status::kRunning, std::move(transfer));
  // The database layer (dialects, executors and the pipeline) is not part of this build yet, so no
  // transfer can run; saying so is better than reporting a copy that never happened.
  return Fail("this version cannot run transfers yet: it has no database support");
}

}  // namespace ravlen
