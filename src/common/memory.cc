#include "common/memory.h"

// Any standard header defines __GLIBC__ on glibc; without one first, the test below is always false.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ravlen {

void TuneAllocatorForManyTransfers() {
#if defined(__GLIBC__)
  // Measured over hundreds of small transfers through the API: with glibc's defaults the resident
  // size grew by 10-12 kB a transfer while 20 MB lay free in the arenas, because every new transfer
  // thread may open another arena (up to eight per core), each keeping its own free pieces. Two
  // arenas, trimmed after each transfer, keep it flat: 3 MB over 1,000 transfers after the first 50.
  // A fixed mmap threshold (every large buffer mapped on its own) was tried as well and dropped:
  // it cost a third more processor time in a million-row transfer in page faults and kept nothing
  // flatter once the trim really ran.
  mallopt(M_ARENA_MAX, 2);
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  // Trims every arena, not only the main heap's top, since glibc 2.8.
  malloc_trim(0);
#endif
}

}  // namespace ravlen
