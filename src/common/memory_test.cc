#include "common/memory.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <gtest/gtest.h>

namespace ravlen {
namespace {

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
// Once a large buffer has been freed, glibc serves later large buffers from its arenas, where they
// leave holes after a transfer; the tuned allocator keeps mapping them, so that freeing gives them
// back. (The sanitizer build replaces the allocator, so there is nothing to see there.)
TEST(TuneAllocatorForManyTransfers, LargeBuffersStayMappedAfterALargerOneWasFreed) {
  TuneAllocatorForManyTransfers();
  void* big = std::malloc(10'000'000);
  ASSERT_NE(big, nullptr);
  std::free(big);
  const size_t mapped_before = mallinfo2().hblkhd;
  void* buffer = std::malloc(512 * 1024);
  ASSERT_NE(buffer, nullptr);
  EXPECT_GE(mallinfo2().hblkhd, mapped_before + 512 * 1024);
  std::free(buffer);
  EXPECT_EQ(mallinfo2().hblkhd, mapped_before);
  ReleaseFreeMemory();
}
#endif

}  // namespace
}  // namespace ravlen
