#include "common/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ravlen {

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  // Trims every arena, not only the main heap's top, since glibc 2.8.
  malloc_trim(0);
#endif
}

}  // namespace ravlen
