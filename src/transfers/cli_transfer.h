// The command-line transfer: one transfer built from the options and run in the foreground.
#pragma once

#include <stop_token>

#include "transfers/model.h"
#include "transfers/runtime.h"

namespace ravlen {

// Builds, validates, registers and runs the transfer. Returns the process exit status: 0 on
// success, 1 on any failure (already logged).
// A source split into partitions without an index runs every partition here: first the prepare
// step, then each partition as a transfer of its own, `parallel` at a time (0: all at once); a
// failed partition leaves the others running and is named for a rerun of its index alone.
int HandleCliTransfer(const Input& input, Runtime& runtime, int parallel = 0);

// The target steps every partition of a copy relies on (create schema, drop, create table), once,
// and nothing else. Returns 0 on success, 1 on a failure (logged).
int HandleCliPrepare(const Input& input, Runtime& runtime);

// Compares the source's rows (every partition) with the target table's. Returns 0 when they agree,
// 1 when they differ or cannot be counted (logged, with both numbers).
int HandleCliVerify(const Input& input, Runtime& runtime);

// Exports a snapshot of the source, prints its id on stdout and holds it until `stop`, so that the
// partitions of one copy can all read one state of the source (-source-snapshot). Returns 0 once
// stopped, 1 when the source cannot export one (logged).
int HandleCliHoldSnapshot(const Input& input, std::stop_token stop);

// Plans the transfer without running it and prints the plan on stdout. Returns 0 when the
// transfer could run, 1 when a check failed.
int HandleCliDryRun(const Input& input, Runtime& runtime);

}  // namespace ravlen
