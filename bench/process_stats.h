#ifndef VELKARA_BENCH_PROCESS_STATS_H_
#define VELKARA_BENCH_PROCESS_STATS_H_

// What the benchmarks read of their own process: live threads and resident memory.
//
// Thread-safety: plain functions over /proc; any thread may call them.

#include <dirent.h>

#include <cstddef>
#include <cstdio>

namespace velkara::bench {

// Live threads of this process.
inline int ThreadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// Resident memory of this process in bytes, 0 when it cannot be read.
inline size_t ResidentBytes() {
  size_t pages_total = 0;
  size_t pages_resident = 0;
  FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return 0;
  const int read = std::fscanf(file, "%zu %zu", &pages_total, &pages_resident);
  std::fclose(file);
  return read == 2 ? pages_resident * 4096 : 0;
}

}  // namespace velkara::bench

#endif  // VELKARA_BENCH_PROCESS_STATS_H_
