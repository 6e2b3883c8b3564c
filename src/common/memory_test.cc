#include "common/memory.h"

#include <cstdlib>
#include <fstream>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace ravlen {
namespace {

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
long ResidentBytes() {
  long pages_total = 0;
  long pages_resident = 0;
  std::ifstream("/proc/self/statm") >> pages_total >> pages_resident;
  return pages_resident * sysconf(_SC_PAGESIZE);
}

// Freed pieces in the middle of an arena stay resident until trimmed; a release that does nothing
// (as when the glibc test in memory.cc was always false) lets the server grow transfer after
// transfer. (The sanitizer build replaces the allocator, so there is nothing to see there.)
TEST(ReleaseFreeMemory, GivesFreedPiecesInsideTheHeapBackToTheSystem) {
  TuneAllocatorForManyTransfers();
  constexpr size_t kPieces = 40'000;
  constexpr size_t kPieceSize = 1000;  // far below any mmap threshold: served from the heap
  std::vector<char*> pieces;
  pieces.reserve(kPieces);
  for (size_t i = 0; i < kPieces; ++i) {
    pieces.push_back(static_cast<char*>(std::malloc(kPieceSize)));
    ASSERT_NE(pieces.back(), nullptr);
    for (size_t at = 0; at < kPieceSize; at += 64) pieces.back()[at] = 1;
  }
  // Kept last, so that freeing the others leaves a hole below it that free() cannot trim.
  char* pin = static_cast<char*>(std::malloc(kPieceSize));
  ASSERT_NE(pin, nullptr);
  for (char* piece : pieces) std::free(piece);
  const long before = ResidentBytes();
  ReleaseFreeMemory();
  const long after = ResidentBytes();
  std::free(pin);
  EXPECT_LT(after, before - static_cast<long>(kPieces * kPieceSize / 2))
      << "resident before the release " << before << ", after " << after;
}
#endif

}  // namespace
}  // namespace ravlen
