// The command-line transfer: one transfer built from the options and run in the foreground.
#pragma once

#include "transfers/model.h"
#include "transfers/runtime.h"

namespace ravlen {

// Builds, validates, registers and runs the transfer. Returns the process exit status: 0 on
// success, 1 on any failure (already logged).
int HandleCliTransfer(const Input& input, Runtime& runtime);

// Plans the transfer without running it and prints the plan on stdout. Returns 0 when the
// transfer could run, 1 when a check failed.
int HandleCliDryRun(const Input& input, Runtime& runtime);

}  // namespace ravlen
