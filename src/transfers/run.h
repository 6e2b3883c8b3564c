// Carrying one validated transfer from start to end.
#pragma once

#include "common/error.h"
#include "transfers/model.h"
#include "transfers/registry.h"

namespace ravlen {

// Runs the transfer on the caller's thread and records "running" and "complete" in the registry.
// It never records "error" itself: the caller does that with the returned error.
Status RunTransfer(Transfer transfer, SafeTransferMap& registry);

// Records a run that ended with `error`: the transfer's Error "error running transfer <id> :: <cause>",
// the status "error" (which signals its cancellation, so stages still working stop) and one line on
// the error logger.
void RecordRunError(Transfer& transfer, const Error& error, SafeTransferMap& registry);

}  // namespace ravlen
