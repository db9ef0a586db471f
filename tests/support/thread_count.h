#ifndef VELKARA_TESTS_SUPPORT_THREAD_COUNT_H_
#define VELKARA_TESTS_SUPPORT_THREAD_COUNT_H_

// The live threads of this process, for tests that bound how many threads a path starts.
//
// Example:
//   const int baseline = ThreadCount();
//   ... a thousand conversations ...
//   EXPECT_LE(ThreadCount(), baseline + kMaxThreads);

#include <dirent.h>

namespace velkara::testing {

inline int ThreadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

}  // namespace velkara::testing

#endif  // VELKARA_TESTS_SUPPORT_THREAD_COUNT_H_
