#ifndef VELKARA_BENCH_KNOWLEDGE_IN_TURN_H_
#define VELKARA_BENCH_KNOWLEDGE_IN_TURN_H_

// Times two ways of doing the same work in turn, on this thread's CPU clock, and reports the median
// of each and their ratio: a loaded machine slows both alike, so the ratio stays readable where the
// separate rows drift.

#include <time.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "benchmark/benchmark.h"

namespace velkara::bench {

inline double ThreadCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// Counters: "ours_ms" and "plain_ms" (medians) and "speed_ratio" (plain time over ours; 1 is
// parity, above 1 ours is faster).
inline void TimeInTurn(benchmark::State& state, const std::function<void()>& ours,
                       const std::function<void()>& plain) {
  std::vector<double> ours_seconds;
  std::vector<double> plain_seconds;
  for (auto _ : state) {
    double start = ThreadCpuSeconds();
    ours();
    ours_seconds.push_back(ThreadCpuSeconds() - start);
    start = ThreadCpuSeconds();
    plain();
    plain_seconds.push_back(ThreadCpuSeconds() - start);
  }
  const double ours_median = Median(ours_seconds);
  const double plain_median = Median(plain_seconds);
  state.counters["ours_ms"] = ours_median * 1e3;
  state.counters["plain_ms"] = plain_median * 1e3;
  state.counters["speed_ratio"] = ours_median > 0 ? plain_median / ours_median : 0.0;
}

}  // namespace velkara::bench

#endif  // VELKARA_BENCH_KNOWLEDGE_IN_TURN_H_
