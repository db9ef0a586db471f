// How the executor reads streamed inputs, each case beside the minimal pool doing the same work in
// the same run. Both sides run one pass-through node on 4 workers and stay alive for the whole
// case, so neither side's start is measured. The executor side calls `ExecuteStream` per input; the
// baseline (`PoolBurstSide`) reads each input on a plain thread of its own and queues a pool task
// per item, whose result goes into a result queue that the input's last task closes. Every
// iteration runs each side once, alternating which goes first, so a load that comes and goes on the
// machine falls on both alike.
//   ReadyInput/inputs:100/items:10000: 100 inputs of 10,000 items, all written and closed before
//               the executions start; every result stream is read to its end.
//   ReadyInput/inputs:1/items:1000000: the same with one input of 1,000,000 items.
//   LiveWriters: 16 writer threads write 62,500 items each into their own inputs while the
//               executions read them.
//   RoundTrip:  one live input; the host writes one item and waits for its result before it
//               writes the next. ex_us and pool_us are the microseconds per round trip.
//   LiveConversations/conversations:N/seconds:S: N executions whose inputs get one item every
//               20 ms from 4 writer threads (the inputs' writes spread evenly over the 20 ms), for
//               S one-second runs per side, each run with new executions; the host reads every
//               result as it comes. p50_us and p99_us: from the write to the host's read of the
//               result; missing: items written whose result never came (0 unless one is lost).
//   BurstStall: four inputs of 1,000,000 ready items. stall_ms: the longest time between two
//               consecutive node runs, from the first run to the last (mean over the runs;
//               stall_max_ms the longest of all).
//   HeapAfterBurst: the heap in use once a burst of 4 x 500,000 ready items has been read to its
//               end and let go, at once and 2 s later, against the heap before the burst, with
//               the side still alive.
// Counters, `ex_` for the executor and `pool_` for the baseline, per run of one side: items_s
// (items per second), threads (threads started), vcs and ivcs (voluntary and involuntary context
// switches), user_ms and sys_ms (CPU time), and locks_item (pthread mutex locks per item). The
// context switches, CPU times and locks are the whole process's, host and writer threads included:
// a writer thread or the host's reading costs both sides alike. ratio = the executor's items per
// second / the pool's (above 1: the executor is faster).
//
// Short run (about two minutes): input_bench --benchmark_filter='-seconds:10'
// Full run (about three and a half minutes): input_bench
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/numbers.h"
#include "bench/executors/mini_pool.h"
#include "bench/executors/stream_sides.h"
#include "bench/process_counters.h"
#include "bench/process_stats.h"
#include "benchmark/benchmark.h"
#include "glog/logging.h"
#include "graphs/executors/executor_for_testing.h"
#include "graphs/executors/graph_executor.h"
#include "graphs/graph.h"
#include "library/core/blocking_stream.h"

namespace velkara::graphs {
namespace {

constexpr size_t kWorkers = 4;

using bench::PassThrough;
using bench::PoolBurstSide;
using bench::ReadAll;
using bench::ResultQueue;
using bench::Value;
using velkara::bench::ProcessCounters;
using Clock = std::chrono::steady_clock;
using ResultStream = ExecutorInterface::ResultStream;
using Inputs = std::vector<std::shared_ptr<ResultQueue>>;

// Both sides over one node, each with `kWorkers` workers.
struct Sides {
  explicit Sides(const std::shared_ptr<Node>& node)
      : executor(EchoExecutor(node)), on_executor{*executor}, on_pool(node, kWorkers) {}

  static std::unique_ptr<GraphExecutor> EchoExecutor(const std::shared_ptr<Node>& node) {
    Graph graph("echo");
    graph.SetAsStart(node);
    graph.SetAsEnd(node);
    absl::StatusOr<std::unique_ptr<CompiledGraph>> compiled = graph.Compile();
    CHECK(compiled.ok()) << compiled.status();
    auto executor = std::make_unique<GraphExecutor>(*std::move(compiled), kWorkers);
    executor->Start();
    return executor;
  }

  std::unique_ptr<GraphExecutor> executor;
  bench::ExecutorSide on_executor;
  PoolBurstSide on_pool;
};

enum Which { kExecutor = 0, kPool = 1 };

// What one side spent over its runs: wall time and the process's counters.
class SideMeter {
 public:
  void Begin() {
    begin_counters_ = ProcessCounters::Now();
    begin_ = Clock::now();
  }
  void End() {
    seconds_ += std::chrono::duration<double>(Clock::now() - begin_).count();
    spent_ += ProcessCounters::Now() - begin_counters_;
    ++runs_;
  }

  double seconds() const { return seconds_; }
  const ProcessCounters& spent() const { return spent_; }
  int runs() const { return runs_; }

 private:
  Clock::time_point begin_;
  ProcessCounters begin_counters_;
  double seconds_ = 0;
  ProcessCounters spent_;
  int runs_ = 0;
};

using Meters = std::array<SideMeter, 2>;

// Each iteration runs `turn(side, meter, which)` `rounds` times for each side, the executor first
// in every other round; the iteration's time is all its runs' measured time, without their set-up.
template <typename Turn>
void Alternate(benchmark::State& state, Sides& sides, Meters& meters, Turn turn, int rounds = 1) {
  bool executor_first = true;
  for (auto _ : state) {
    const double before = meters[kExecutor].seconds() + meters[kPool].seconds();
    for (int round = 0; round < rounds; ++round) {
      for (int step = 0; step < 2; ++step) {
        if ((step == 0) == executor_first) {
          turn(sides.on_executor, meters[kExecutor], kExecutor);
        } else {
          turn(sides.on_pool, meters[kPool], kPool);
        }
      }
      executor_first = !executor_first;
    }
    state.SetIterationTime(meters[kExecutor].seconds() + meters[kPool].seconds() - before);
  }
}

// The per-run counters of both sides (see the top of the file); `items_per_run` of 0 leaves out
// the rates and the locks per item.
void Report(benchmark::State& state, const Meters& meters, double items_per_run) {
  std::array<double, 2> rates{};
  for (const Which which : {kExecutor, kPool}) {
    const SideMeter& meter = meters[which];
    const std::string prefix = which == kExecutor ? "ex_" : "pool_";
    const double runs = std::max(meter.runs(), 1);
    const ProcessCounters& spent = meter.spent();
    state.counters[prefix + "threads"] = static_cast<double>(spent.threads_started) / runs;
    state.counters[prefix + "vcs"] = static_cast<double>(spent.voluntary_switches) / runs;
    state.counters[prefix + "ivcs"] = static_cast<double>(spent.involuntary_switches) / runs;
    state.counters[prefix + "user_ms"] = spent.user_seconds * 1e3 / runs;
    state.counters[prefix + "sys_ms"] = spent.system_seconds * 1e3 / runs;
    if (items_per_run > 0) {
      rates[which] = items_per_run * runs / meter.seconds();
      state.counters[prefix + "items_s"] = rates[which];
      state.counters[prefix + "locks_item"] =
          static_cast<double>(spent.mutex_locks) / (items_per_run * runs);
    }
  }
  if (items_per_run > 0) state.counters["ratio"] = rates[kExecutor] / rates[kPool];
}

Inputs OpenInputs(int count) {
  Inputs inputs;
  for (int i = 0; i < count; ++i) inputs.push_back(std::make_shared<ResultQueue>());
  return inputs;
}

// `count` closed inputs of `items` items each, all distinct values, as a host's would be.
Inputs ReadyInputs(int count, int items) {
  Inputs inputs = OpenInputs(count);
  for (const auto& input : inputs) {
    for (int i = 0; i < items; ++i) input->Write(testing::MakeText("x"));
    input->Close();
  }
  return inputs;
}

// One measured run: a streamed execution per input, `started` once they all run (to let writers
// go), every result stream read to its end in turn, and the side's reading threads joined.
template <typename Side>
void RunStreams(Side& side, const Inputs& inputs, SideMeter& meter,
                const std::function<void()>& started) {
  std::vector<std::shared_ptr<ResultStream>> results;
  results.reserve(inputs.size());
  meter.Begin();
  for (const auto& input : inputs) results.push_back(side.ExecuteStream(input));
  started();
  for (const auto& stream : results) ReadAll(*stream);
  side.JoinReaders();
  meter.End();
}

// ----- Ready input

void BM_ReadyInput(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const int items = static_cast<int>(state.range(1));
  Sides sides(PassThrough("echo"));
  Meters meters;
  Alternate(state, sides, meters, [&](auto& side, SideMeter& meter, Which) {
    const Inputs inputs = ReadyInputs(count, items);
    RunStreams(side, inputs, meter, [] {});
  });
  Report(state, meters, static_cast<double>(count) * items);
}
BENCHMARK(BM_ReadyInput)
    ->Args({100, 10000})
    ->Args({1, 1000000})
    ->ArgNames({"inputs", "items"})
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ----- Live writers

void BM_LiveWriters(benchmark::State& state) {
  constexpr int kWriters = 16;
  constexpr int kItemsPerWriter = 62500;
  Sides sides(PassThrough("echo"));
  Meters meters;
  Alternate(state, sides, meters, [&](auto& side, SideMeter& meter, Which) {
    const Inputs inputs = OpenInputs(kWriters);
    // The items are made before the run, so that the writers only write.
    std::vector<std::vector<Value>> items(kWriters);
    for (auto& batch : items) {
      for (int i = 0; i < kItemsPerWriter; ++i) batch.push_back(testing::MakeText("x"));
    }
    // The writers start before the measured run, so their starts are not counted.
    testing::Latch go;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        go.Wait();
        for (Value& item : items[w]) inputs[w]->Write(std::move(item));
        inputs[w]->Close();
      });
    }
    RunStreams(side, inputs, meter, [&go] { go.Open(); });
    for (std::thread& writer : writers) writer.join();
  });
  Report(state, meters, static_cast<double>(kWriters) * kItemsPerWriter);
}
BENCHMARK(BM_LiveWriters)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

// ----- One item at a time

void BM_RoundTrip(benchmark::State& state) {
  constexpr int kTrips = 1000;
  Sides sides(PassThrough("echo"));
  struct Live {
    std::shared_ptr<ResultQueue> input = std::make_shared<ResultQueue>();
    std::shared_ptr<ResultStream> results;
  };
  std::array<Live, 2> live;
  live[kExecutor].results = sides.on_executor.ExecuteStream(live[kExecutor].input);
  live[kPool].results = sides.on_pool.ExecuteStream(live[kPool].input);
  const Value item = testing::MakeText("x");
  const auto trip = [&item](Live& conversation) {
    conversation.input->Write(Value(item));
    CHECK(conversation.results->HasNext());
    benchmark::DoNotOptimize(conversation.results->Read());
  };
  // A first trip each, so that the runs measure a reading already under way.
  for (Live& conversation : live) trip(conversation);
  Meters meters;
  Alternate(state, sides, meters, [&](auto&, SideMeter& meter, Which which) {
    meter.Begin();
    for (int i = 0; i < kTrips; ++i) trip(live[which]);
    meter.End();
  });
  for (Live& conversation : live) {
    conversation.input->Close();
    ReadAll(*conversation.results);
  }
  Report(state, meters, kTrips);
  for (const Which which : {kExecutor, kPool}) {
    const std::string prefix = which == kExecutor ? "ex_" : "pool_";
    state.counters[prefix + "us"] = 1e6 * meters[which].seconds() / (meters[which].runs() * kTrips);
  }
}
BENCHMARK(BM_RoundTrip)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// ----- Live conversations

constexpr auto kItemPeriod = std::chrono::milliseconds(20);
constexpr auto kWriterTick = std::chrono::milliseconds(1);
constexpr int kConversationWriters = 4;

// Writes one item into each of the inputs `first`, `first + step`, ... every `kItemPeriod` from
// `start` until `end`, then closes them, and returns how many items it wrote. Input i's writes are
// due at start + i/size of the period, so that all the inputs' writes spread evenly over it; the
// writer wakes at most once per `kWriterTick` and writes every item due by then, so a late wake-up
// delays items but never drops one: every input gets the same count on either side. Each item's
// text is the steady clock's count at its write.
size_t WriteConversations(const Inputs& inputs, size_t first, size_t step, Clock::time_point start,
                          Clock::time_point end) {
  struct Due {
    ResultQueue* input;
    Clock::time_point at;
  };
  std::vector<Due> dues;
  for (size_t i = first; i < inputs.size(); i += step) {
    dues.push_back({inputs[i].get(), start + kItemPeriod * i / inputs.size()});
  }
  // The dues are visited in the order they come round, so the next one is always at `next`, and
  // once it is at or past the end so are all the others.
  size_t next = 0;
  size_t written = 0;
  Clock::time_point woke = start;
  while (!dues.empty() && dues[next].at < end) {
    std::this_thread::sleep_until(std::max(dues[next].at, woke + kWriterTick));
    woke = Clock::now();
    while (dues[next].at <= woke && dues[next].at < end) {
      dues[next].input->Write(
          testing::MakeText(std::to_string(Clock::now().time_since_epoch().count())));
      ++written;
      dues[next].at += kItemPeriod;
      next = (next + 1) % dues.size();
    }
  }
  for (const Due& due : dues) due.input->Close();
  return written;
}

// Reads the result streams on the calling thread as their results come, until every one has ended,
// and adds each result's time from its write to `latencies_us`. A stream calls back (on the thread
// that wrote its result) when it has something; the call back queues the stream's index, and this
// thread then reads one result, which is there, and asks for the next call back.
void CollectLatencies(const std::vector<std::shared_ptr<ResultStream>>& results,
                      std::vector<double>& latencies_us) {
  library::BlockingStream<size_t> ready;
  const auto ask = [&ready, &results](size_t index) {
    CHECK(results[index]->NotifyWhenReady([&ready, index] { ready.Write(size_t{index}); }));
  };
  for (size_t i = 0; i < results.size(); ++i) ask(i);
  size_t open = results.size();
  while (open > 0) {
    const size_t index = *ready.Read();
    absl::StatusOr<Value> result = results[index]->Read();
    if (!result.ok()) {
      --open;
      continue;
    }
    const Clock::time_point now = Clock::now();
    const auto* text = dynamic_cast<const Text*>(result->get());
    int64_t written = 0;
    CHECK(text != nullptr && absl::SimpleAtoi(text->value(), &written));
    latencies_us.push_back(
        std::chrono::duration<double, std::micro>(now - Clock::time_point(Clock::duration(written)))
            .count());
    ask(index);
  }
}

void BM_LiveConversations(benchmark::State& state) {
  const int conversations = static_cast<int>(state.range(0));
  Sides sides(PassThrough("echo"));
  Meters meters;
  std::array<std::vector<double>, 2> latencies_us;
  std::array<std::atomic<size_t>, 2> written{};
  Alternate(
      state, sides, meters,
      [&](auto& side, SideMeter& meter, Which which) {
        const Inputs inputs = OpenInputs(conversations);
        // The writers start before the measured run, so their starts are not counted; `start` is
        // set before the latch opens, which orders it before their reads.
        testing::Latch go;
        Clock::time_point start;
        std::vector<std::thread> writers;
        for (int w = 0; w < kConversationWriters; ++w) {
          writers.emplace_back([&, w] {
            go.Wait();
            written[which].fetch_add(WriteConversations(inputs, w, kConversationWriters, start,
                                                        start + std::chrono::seconds(1)));
          });
        }
        std::vector<std::shared_ptr<ResultStream>> results;
        meter.Begin();
        for (const auto& input : inputs) results.push_back(side.ExecuteStream(input));
        start = Clock::now();
        go.Open();
        CollectLatencies(results, latencies_us[which]);
        side.JoinReaders();
        meter.End();
        for (std::thread& writer : writers) writer.join();
      },
      /*rounds=*/static_cast<int>(state.range(1)));
  Report(state, meters, 0);
  for (const Which which : {kExecutor, kPool}) {
    const std::string prefix = which == kExecutor ? "ex_" : "pool_";
    state.counters[prefix + "p50_us"] = velkara::bench::Percentile(latencies_us[which], 0.5);
    state.counters[prefix + "p99_us"] = velkara::bench::Percentile(latencies_us[which], 0.99);
    // Results the side never delivered; 0 unless it loses some.
    state.counters[prefix + "missing"] = static_cast<double>(written[which].load()) -
                                         static_cast<double>(latencies_us[which].size());
  }
}
BENCHMARK(BM_LiveConversations)
    ->ArgsProduct({{100, 1000}, {10, 1}})
    ->ArgNames({"conversations", "seconds"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ----- A burst of ready input

// A pass-through node that notes when each of its runs began, into room made before the run, so
// that noting costs a clock read and one shared counter per run.
class RunTimes {
 public:
  RunTimes()
      : node_(std::make_shared<testing::FnNode>(
            "echo", [this](const testing::Inputs& inputs) -> absl::StatusOr<Value> {
              Note();
              return inputs.front();
            })) {}

  const std::shared_ptr<testing::FnNode>& node() const { return node_; }

  // Makes room for `runs` runs; no node may run meanwhile.
  void Reset(size_t runs) {
    times_.assign(runs, 0);
    noted_.store(0, std::memory_order_relaxed);
  }
  // The longest time between two consecutive runs, in milliseconds; for after the runs.
  double LongestGapMs() {
    const size_t noted = std::min(noted_.load(std::memory_order_relaxed), times_.size());
    std::sort(times_.begin(), times_.begin() + noted);
    int64_t longest = 0;
    for (size_t i = 1; i < noted; ++i) longest = std::max(longest, times_[i] - times_[i - 1]);
    return static_cast<double>(longest) * 1e-6;
  }

 private:
  void Note() {
    const size_t index = noted_.fetch_add(1, std::memory_order_relaxed);
    if (index < times_.size()) {
      times_[index] =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
              .count();
    }
  }

  std::vector<int64_t> times_;
  std::atomic<size_t> noted_{0};
  const std::shared_ptr<testing::FnNode> node_;
};

void BM_BurstStall(benchmark::State& state) {
  constexpr int kBursts = 4;
  constexpr int kItems = 1000000;
  RunTimes runs;
  Sides sides(runs.node());
  Meters meters;
  std::array<double, 2> stall_sum_ms{};
  std::array<double, 2> stall_max_ms{};
  Alternate(state, sides, meters, [&](auto& side, SideMeter& meter, Which which) {
    const Inputs inputs = ReadyInputs(kBursts, kItems);
    runs.Reset(static_cast<size_t>(kBursts) * kItems);
    RunStreams(side, inputs, meter, [] {});
    const double stall = runs.LongestGapMs();
    stall_sum_ms[which] += stall;
    stall_max_ms[which] = std::max(stall_max_ms[which], stall);
  });
  Report(state, meters, static_cast<double>(kBursts) * kItems);
  for (const Which which : {kExecutor, kPool}) {
    const std::string prefix = which == kExecutor ? "ex_" : "pool_";
    state.counters[prefix + "stall_ms"] = stall_sum_ms[which] / std::max(meters[which].runs(), 1);
    state.counters[prefix + "stall_max_ms"] = stall_max_ms[which];
  }
}
BENCHMARK(BM_BurstStall)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// Heap figures in megabytes against the heap before the burst: once the burst is read and let go
// (end_mb) and 2 s later (after_mb).
void BM_HeapAfterBurst(benchmark::State& state) {
  constexpr int kBursts = 4;
  constexpr int kItems = 500000;
  Sides sides(PassThrough("echo"));
  const auto measure = [&](auto& side, const std::string& prefix) {
    const double before = static_cast<double>(velkara::bench::HeapInUse());
    {
      SideMeter meter;
      const Inputs inputs = ReadyInputs(kBursts, kItems);
      RunStreams(side, inputs, meter, [] {});
    }
    const double end = static_cast<double>(velkara::bench::HeapInUse());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double after = static_cast<double>(velkara::bench::HeapInUse());
    state.counters[prefix + "heap_end_mb"] = (end - before) / 1e6;
    state.counters[prefix + "heap_after_mb"] = (after - before) / 1e6;
  };
  for (auto _ : state) {
    measure(sides.on_executor, "ex_");
    measure(sides.on_pool, "pool_");
  }
}
BENCHMARK(BM_HeapAfterBurst)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkara::graphs
