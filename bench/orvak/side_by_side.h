#ifndef VELKARA_BENCH_ORVAK_SIDE_BY_SIDE_H_
#define VELKARA_BENCH_ORVAK_SIDE_BY_SIDE_H_

// Times our path and its baseline in turn within each benchmark iteration, so that a loaded machine
// slows both alike, and reports their mean times and ratio as counters.

#include <chrono>
#include <string>

#include "benchmark/benchmark.h"

namespace velkara::bench {

class SideBySide {
 public:
  using Clock = std::chrono::steady_clock;

  // Marks the start of our side, the switch to the baseline, and its end.
  void StartOurs() { start_ = Clock::now(); }
  void StartBaseline() {
    middle_ = Clock::now();
    ours_ += middle_ - start_;
  }
  void Stop() { baseline_ += Clock::now() - middle_; }

  // Counters "ours_us" and "baseline_us" (mean per iteration) and `ratio_name`: ours / baseline,
  // or baseline / ours when `inverse`.
  void Report(benchmark::State& state, const std::string& ratio_name, bool inverse) const {
    const double iterations = static_cast<double>(state.iterations());
    const double ours = std::chrono::duration<double, std::micro>(ours_).count() / iterations;
    const double baseline =
        std::chrono::duration<double, std::micro>(baseline_).count() / iterations;
    state.counters["ours_us"] = ours;
    state.counters["baseline_us"] = baseline;
    state.counters[ratio_name] = inverse ? baseline / ours : ours / baseline;
  }

 private:
  Clock::time_point start_;
  Clock::time_point middle_;
  Clock::duration ours_{0};
  Clock::duration baseline_{0};
};

}  // namespace velkara::bench

#endif  // VELKARA_BENCH_ORVAK_SIDE_BY_SIDE_H_
