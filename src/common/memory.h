// Handing memory that the process no longer uses back to the system.
#pragma once

namespace ravlen {

// The allocator keeps freed memory in per-thread arenas for reuse; a long-running server whose
// transfers each ran on their own threads would otherwise keep the peak of every arena resident.
void ReleaseFreeMemory();

}  // namespace ravlen
