// Handing memory that the process no longer uses back to the system.
#pragma once

namespace ravlen {

// Settles the allocator for a process that runs transfer after transfer, each on threads of its own;
// call it first thing, before any thread exists.
void TuneAllocatorForManyTransfers();

// The allocator keeps freed memory in per-thread arenas for reuse; a long-running server whose
// transfers each ran on their own threads would otherwise keep the peak of every arena resident.
void ReleaseFreeMemory();

}  // namespace ravlen
