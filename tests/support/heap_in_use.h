#ifndef VELKARA_TESTS_SUPPORT_HEAP_IN_USE_H_
#define VELKARA_TESTS_SUPPORT_HEAP_IN_USE_H_

// The heap this process holds, for tests and benchmarks that measure what a path leaves behind.
// It describes glibc's allocator: under a sanitizer, whose allocator serves the program instead, it
// does not see the program's blocks.
//
// Example:
//   const size_t before = HeapInUse();
//   ... a thousand short threads ...
//   EXPECT_LE(HeapInUse() - before, 1000 * kBytesPerThread);

#include <malloc.h>

#include <cstddef>

namespace velkara::testing {

// Bytes the allocator has handed out and not taken back, large blocks included.
inline size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace velkara::testing

#endif  // VELKARA_TESTS_SUPPORT_HEAP_IN_USE_H_
