#ifndef VELKARA_BENCH_CONVERSATION_ROUNDS_H_
#define VELKARA_BENCH_CONVERSATION_ROUNDS_H_

// Rounds of many conversations at once, ours against a plain program, as the conversation
// benchmarks run them.
//
// `ReadConversations` is how both sides are read at the host: a fixed number of threads, each
// taking every `threads`-th conversation. Each reads the first awaited item of
// each of its conversations in turn (timed from `start`), then reads them all to their end, so
// that the first items are not held up behind whole replies and the host's thread count does not
// grow with the conversations.
//
// `RoundComparison` gathers the rounds of both sides and reports threads, memory per conversation
// and the median and 99th percentile of the time to the first item.
//
// Thread-safety: `first` and `rest` run on the reading threads, each for one conversation at a
// time; the rest is for one thread.

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_stats.h"
#include "benchmark/benchmark.h"

namespace velkara::bench {

// `first(i)` blocks until conversation i gives its first awaited item and returns whether it did;
// `rest(i)` reads it to its end. Returns the milliseconds from `start` to each first item, -1
// where none came.
inline std::vector<double> ReadConversations(int n, int threads,
                                             std::chrono::steady_clock::time_point start,
                                             const std::function<bool(int)>& first,
                                             const std::function<void(int)>& rest) {
  std::vector<double> times(n, -1.0);
  std::vector<std::thread> readers;
  for (int r = 0; r < threads; ++r) {
    readers.emplace_back([&, r] {
      for (int i = r; i < n; i += threads) {
        if (first(i)) {
          times[i] =
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count();
        }
      }
      for (int i = r; i < n; i += threads) rest(i);
    });
  }
  for (std::thread& reader : readers) reader.join();
  return times;
}

// What one round of one side gives: the time to each conversation's first item and what the round
// added to the process at its peak.
struct ConversationRound {
  std::vector<double> first_ms;
  int threads = 0;
  double rss = 0;
  double heap = 0;

  void TakePeaks(const PeakMonitor& monitor) {
    threads = monitor.threads();
    rss = monitor.rss();
    heap = monitor.heap();
  }
};

class RoundComparison {
 public:
  void Add(const ConversationRound& ours, const ConversationRound& plain) {
    Side(ours_, ours);
    Side(plain_, plain);
  }

  // Counters for `n` conversations per round: threads, rss_kb_per_conv, heap_kb_per_conv, p50_ms,
  // p99_ms, each also with the prefix "plain_", and p99_ratio (ours / plain). Skips with an error
  // when a conversation of ours gave no first item.
  void Report(benchmark::State& state, int n) const {
    if (ours_.missing > 0) state.SkipWithError("Some conversations gave nothing.");
    for (const auto* side : {&ours_, &plain_}) {
      const std::string prefix = side == &plain_ ? "plain_" : "";
      state.counters[prefix + "threads"] = side->threads;
      state.counters[prefix + "rss_kb_per_conv"] = side->rss / 1024.0 / n;
      state.counters[prefix + "heap_kb_per_conv"] = side->heap / 1024.0 / n;
      state.counters[prefix + "p50_ms"] = Percentile(side->first_ms, 0.5);
      state.counters[prefix + "p99_ms"] = Percentile(side->first_ms, 0.99);
    }
    state.counters["p99_ratio"] =
        Percentile(ours_.first_ms, 0.99) / Percentile(plain_.first_ms, 0.99);
  }

 private:
  struct Totals {
    std::vector<double> first_ms;
    int missing = 0;
    int threads = 0;
    double rss = 0;
    double heap = 0;
  };
  static void Side(Totals& totals, const ConversationRound& round) {
    for (double ms : round.first_ms) totals.missing += ms < 0;
    totals.first_ms.insert(totals.first_ms.end(), round.first_ms.begin(), round.first_ms.end());
    totals.threads = std::max(totals.threads, round.threads);
    totals.rss = std::max(totals.rss, round.rss);
    totals.heap = std::max(totals.heap, round.heap);
  }

  Totals ours_;
  Totals plain_;
};

}  // namespace velkara::bench

#endif  // VELKARA_BENCH_CONVERSATION_ROUNDS_H_
