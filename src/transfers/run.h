// Carrying one validated transfer from start to end.
#pragma once

#include "common/error.h"
#include "transfers/model.h"
#include "transfers/registry.h"

namespace ravlen {

// Runs the transfer on the caller's thread and records "running" and "complete" in the registry.
// It never records "error" itself: the caller does that with the returned error.
Status RunTransfer(Transfer transfer, SafeTransferMap& registry);

}  // namespace ravlen
