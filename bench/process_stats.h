#ifndef VELKARA_BENCH_PROCESS_STATS_H_
#define VELKARA_BENCH_PROCESS_STATS_H_

// What the benchmarks read of their own process: live threads, resident memory, heap in use.
//
// Thread-safety: plain functions over /proc; any thread may call them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <thread>
#include <vector>

#include "tests/support/heap_in_use.h"
#include "tests/support/thread_count.h"

namespace velkara::bench {

// Live threads of this process.
using ::velkara::testing::ThreadCount;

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

// Bytes the allocator has handed out and not taken back, large blocks included.
using ::velkara::testing::HeapInUse;

// Threads, resident memory and heap in use, sampled every 10 ms on a thread of its own from
// construction to `Stop`; reports the peaks as added since construction.
//
// Thread-safety: the accessors are for the constructing thread after `Stop`.
class PeakMonitor {
 public:
  PeakMonitor()
      : base_threads_(ThreadCount()),
        base_rss_(ResidentBytes()),
        base_heap_(HeapInUse()),
        thread_([this] { Loop(); }) {}
  ~PeakMonitor() { Stop(); }

  void Stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    thread_.join();
    Sample();
  }
  // Added since the start, the monitor's own thread left out.
  int threads() const { return peak_threads_ - base_threads_ - 1; }
  double rss() const { return static_cast<double>(peak_rss_) - static_cast<double>(base_rss_); }
  double heap() const { return static_cast<double>(peak_heap_) - static_cast<double>(base_heap_); }

 private:
  void Loop() {
    while (!stop_.load()) {
      Sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void Sample() {
    peak_threads_ = std::max(peak_threads_, ThreadCount());
    peak_rss_ = std::max(peak_rss_, ResidentBytes());
    peak_heap_ = std::max(peak_heap_, HeapInUse());
  }

  const int base_threads_;
  const size_t base_rss_;
  const size_t base_heap_;
  int peak_threads_ = 0;
  size_t peak_rss_ = 0;
  size_t peak_heap_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The `p` quantile (0 to 1) of `values` that are not negative (negative marks a missing value);
// -1 when there is none.
inline double Percentile(std::vector<double> values, double p) {
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return v < 0; }),
               values.end());
  if (values.empty()) return -1.0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5))];
}

}  // namespace velkara::bench

#endif  // VELKARA_BENCH_PROCESS_STATS_H_
