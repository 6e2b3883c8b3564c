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
  // size grew by 10-12 kB a transfer while 20 MB lay free in the arenas. Two causes: every new
  // transfer thread may open another arena (up to eight per core), each keeping its own free
  // pieces; and freeing a large buffer raises the mmap threshold, so later large buffers come from
  // an arena and leave holes there. Two arenas and a fixed threshold (big buffers always mapped,
  // and unmapped when freed) keep it flat: 0.5 MB over 250 transfers, 2.7 MB of arenas in all.
  // The stages reuse their buffers, so a mapping per buffer costs nothing measurable.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  // Trims every arena, not only the main heap's top, since glibc 2.8.
  malloc_trim(0);
#endif
}

}  // namespace ravlen
