// The process-wide state that transfers need, made once at start and shared by both entry points.
#pragma once

#include <filesystem>

#include "common/tools.h"
#include "transfers/background.h"
#include "transfers/metrics.h"
#include "transfers/registry.h"

namespace ravlen {

struct Runtime {
  ToolAvailability tools;               // read by validation
  std::filesystem::path tmp_root;       // every transfer's folder is made inside it
  SafeTransferMap registry;
  TransferMetrics metrics;  // of the transfers run in the background
  // Last, so that the runs are stopped and joined before the registry they write to goes away.
  BackgroundRuns background_runs;
};

}  // namespace ravlen
