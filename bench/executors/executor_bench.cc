// The executor's per-node overhead, execution throughput and token-hop latency, each beside a
// minimal thread pool doing the same hand-offs in the same run:
//   Chain:      1,000 pass-through nodes in a row, one execution per iteration.
//   FanOut:     one start node, 100 pass-through nodes in parallel, one node joining them.
//   Executions: a chain of 5 pass-through nodes, with 1, 10, 100 or 1,000 executions in flight;
//               each result travels through a result stream to the host. Executor and pool run
//               interleaved in one benchmark; reports both rates, their ratio and the most threads
//               the process had.
//   TokenHop:   a round trip host -> producer -> host, where the producer's token reaches the host
//               through its clone of a node's output stream (ours) or a plain queue (baseline).
//   TaskBehindABurst: how long a node task queued before four bursts of ready input waits once
//               the workers come free, and how long the bursts take, with the workers let go at
//               once or after the bursts have been read for 200 ms; the baseline reads each
//               input on a plain thread of its own and queues a task per item on the pool.
// Chain also runs interleaved with the pool (ratio of the two), and Chain and FanOut run with a
// recording tracer (every span made in full, dropped at its end).
//
// Short run: executor_bench --benchmark_filter='Interleaved' --benchmark_min_time=0.5
//
// The baseline pool is the plainest that does the same hand-offs: plain-data tasks (a function, a
// raw job pointer, an index) with no allocation per task, an atomic counter where branches join.
// It schedules exactly as the executor does: one first-in first-out queue under one mutex; a worker
// queues the tasks its task made ready and takes its next task under one lock, and wakes one idle
// worker per further task it queued (or one when work is left waiting), never one for the task it
// takes itself. The pair's ratio is the executor's bookkeeping: contexts, inputs in parent order,
// reporting, counting, edge and readiness checks, the result stream.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/executors/mini_pool.h"
#include "bench/executors/stream_sides.h"
#include "bench/process_stats.h"
#include "benchmark/benchmark.h"
#include "glog/logging.h"
#include "graphs/executors/execution_id.h"
#include "graphs/executors/executor_for_testing.h"
#include "graphs/executors/graph_executor.h"
#include "graphs/graph.h"
#include "graphs/telemetry/graph_tracer.h"
#include "library/core/blocking_stream.h"
#include "library/telemetry/sdk/trace.h"

namespace velkara::graphs {
namespace {

constexpr size_t kWorkers = 4;
constexpr int kChainLength = 1000;
constexpr int kFanOutWidth = 100;
constexpr int kSmallChain = 5;

using bench::MiniPool;
using bench::PassThrough;
using bench::PassThroughNodes;
using bench::PoolBurstSide;
using bench::PoolTask;
using bench::ReadAll;
using bench::ResultQueue;
using bench::RunNode;
using bench::SubmitPoolChain;
using bench::Value;
using velkara::bench::ThreadCount;

std::unique_ptr<GraphExecutor> Build(Graph& graph) {
  absl::StatusOr<std::unique_ptr<CompiledGraph>> compiled = graph.Compile();
  CHECK(compiled.ok()) << compiled.status();
  auto executor = std::make_unique<GraphExecutor>(*std::move(compiled), kWorkers);
  executor->Start();
  return executor;
}

// A tracer whose spans record everything and are dropped when they end, standing in for an
// exporter that keeps up.
class RecordingTracer {
 public:
  RecordingTracer()
      : provider_(opentelemetry::sdk::trace::TracerProvider::Create(
            std::make_unique<DroppingProcessor>(), opentelemetry::sdk::Resource::Create({}))),
        scope_(provider_->GetTracer("bench", "1.0")) {}

 private:
  class DroppingProcessor : public opentelemetry::sdk::trace::SpanProcessor {
   public:
    void OnEnd(std::unique_ptr<opentelemetry::sdk::trace::SpanData>&& span) override {
      benchmark::DoNotOptimize(span.get());
    }
    bool ForceFlush(opentelemetry::sdk::Timeout) override { return true; }
    bool Shutdown(opentelemetry::sdk::Timeout) override { return true; }
  };

  const std::shared_ptr<opentelemetry::sdk::trace::TracerProvider> provider_;
  telemetry::ScopedGraphTracerForTesting scope_;
};

// ----- Chain

std::unique_ptr<GraphExecutor> ChainExecutor(int length) {
  Graph graph("chain");
  std::shared_ptr<Node> previous = PassThrough("n0");
  graph.SetAsStart(previous);
  for (int i = 1; i < length; ++i) {
    std::shared_ptr<Node> next = PassThrough("n" + std::to_string(i));
    graph.AddNode(next);
    graph.AddEdge(previous, next);
    previous = next;
  }
  graph.SetAsEnd(previous);
  return Build(graph);
}

void RunChain(benchmark::State& state) {
  auto executor = ChainExecutor(kChainLength);
  for (auto _ : state) {
    ReadAll(*executor->Execute(testing::MakeText("x"), GenerateExecutionId()));
  }
  state.SetItemsProcessed(state.iterations() * kChainLength);
}

void BM_Chain_Executor(benchmark::State& state) { RunChain(state); }
BENCHMARK(BM_Chain_Executor)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Chain_Executor_RecordingTracer(benchmark::State& state) {
  RecordingTracer tracer;
  RunChain(state);
}
BENCHMARK(BM_Chain_Executor_RecordingTracer)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Chain_Baseline(benchmark::State& state) {
  MiniPool pool(kWorkers);
  const std::vector<std::shared_ptr<Node>> nodes = PassThroughNodes(kChainLength);
  for (auto _ : state) {
    auto results = std::make_shared<ResultQueue>();
    SubmitPoolChain(pool, nodes, testing::MakeText("x"), results);
    ReadAll(*results);
  }
  state.SetItemsProcessed(state.iterations() * kChainLength);
}
BENCHMARK(BM_Chain_Baseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

using Clock = std::chrono::steady_clock;

// The two sides of an interleaved run: the executor and the pool over chains of the same length.
struct Contest {
  explicit Contest(int length)
      : executor(ChainExecutor(length)), pool(kWorkers), nodes(PassThroughNodes(length)) {}
  std::unique_ptr<GraphExecutor> executor;
  MiniPool pool;
  const std::vector<std::shared_ptr<Node>> nodes;
};

// Both in one run, one execution each per iteration, alternating which goes first: a loaded
// machine slows both alike. ratio = executor time / pool time (goal: <= 2).
void BM_Chain_Interleaved(benchmark::State& state) {
  Contest contest(kChainLength);
  auto& [executor, pool, nodes] = contest;
  Clock::duration executor_time{};
  Clock::duration pool_time{};
  bool executor_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const Clock::time_point start = Clock::now();
      if ((turn == 0) == executor_first) {
        ReadAll(*executor->Execute(testing::MakeText("x"), GenerateExecutionId()));
        executor_time += Clock::now() - start;
      } else {
        auto results = std::make_shared<ResultQueue>();
        SubmitPoolChain(pool, nodes, testing::MakeText("x"), results);
        ReadAll(*results);
        pool_time += Clock::now() - start;
      }
    }
    executor_first = !executor_first;
  }
  const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  const auto us = [n](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / n;
  };
  state.counters["executor_us"] = us(executor_time);
  state.counters["pool_us"] = us(pool_time);
  state.counters["ratio"] = pool_time.count() > 0 ? us(executor_time) / us(pool_time) : 0.0;
}
BENCHMARK(BM_Chain_Interleaved)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ----- Fan-out and join

void RunFanOut(benchmark::State& state) {
  Graph graph("fan");
  auto start = PassThrough("start");
  auto join = std::make_shared<testing::FnNode>("join", testing::JoinInputs());
  graph.SetAsStart(start);
  graph.SetAsEnd(join);
  for (int i = 0; i < kFanOutWidth; ++i) {
    auto middle = PassThrough("m" + std::to_string(i));
    graph.AddNode(middle);
    graph.AddEdge(start, middle);
    graph.AddEdge(middle, join);
  }
  auto executor = Build(graph);
  for (auto _ : state) {
    ReadAll(*executor->Execute(testing::MakeText("x"), GenerateExecutionId()));
  }
  state.SetItemsProcessed(state.iterations() * (kFanOutWidth + 2));
}

void BM_FanOut_Executor(benchmark::State& state) { RunFanOut(state); }
BENCHMARK(BM_FanOut_Executor)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FanOut_Executor_RecordingTracer(benchmark::State& state) {
  RecordingTracer tracer;
  RunFanOut(state);
}
BENCHMARK(BM_FanOut_Executor_RecordingTracer)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One fan-out execution on the pool: the start task queues the middle tasks, and the middle task
// that brings the join counter to zero queues the join.
struct FanOutJob {
  const Node* start;
  const std::vector<std::shared_ptr<Node>>* middles;
  const Node* join;
  Value input;
  std::vector<Value> outputs;
  std::atomic<int> remaining;
  std::shared_ptr<ResultQueue> results;

  static void Start(void* job, std::size_t, std::vector<PoolTask>& ready) {
    auto* fan = static_cast<FanOutJob*>(job);
    fan->input = RunNode(*fan->start, fan->input);
    for (std::size_t i = 0; i < fan->middles->size(); ++i) ready.push_back({&Middle, job, i});
  }
  static void Middle(void* job, std::size_t index, std::vector<PoolTask>& ready) {
    auto* fan = static_cast<FanOutJob*>(job);
    fan->outputs[index] = RunNode(*(*fan->middles)[index], fan->input);
    if (fan->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      ready.push_back({&Join, job, 0});
    }
  }
  static void Join(void* job, std::size_t, std::vector<PoolTask>&) {
    auto* fan = static_cast<FanOutJob*>(job);
    // The reader may end the job as soon as the result stream closes.
    std::shared_ptr<ResultQueue> sink = fan->results;
    sink->Write(*fan->join->Process(fan->outputs));
    sink->Close();
  }
};

void BM_FanOut_Baseline(benchmark::State& state) {
  MiniPool pool(kWorkers);
  const std::vector<std::shared_ptr<Node>> middles = PassThroughNodes(kFanOutWidth);
  const auto start = PassThrough("start");
  const auto join = std::make_shared<testing::FnNode>("join", testing::JoinInputs());
  for (auto _ : state) {
    FanOutJob job{start.get(),
                  &middles,
                  join.get(),
                  testing::MakeText("x"),
                  std::vector<Value>(kFanOutWidth),
                  kFanOutWidth,
                  std::make_shared<ResultQueue>()};
    pool.Submit({&FanOutJob::Start, &job, 0});
    ReadAll(*job.results);
  }
  state.SetItemsProcessed(state.iterations() * (kFanOutWidth + 2));
}
BENCHMARK(BM_FanOut_Baseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ----- Executions in flight

// Executor and pool in one run: every iteration runs a block of executions on each, alternating
// which goes first, with `state.range(0)` of them in flight. ratio = executor executions per second
// / pool executions per second (goal at 1,000 in flight: >= 0.6).
void BM_Executions_Interleaved(benchmark::State& state) {
  const size_t in_flight = static_cast<size_t>(state.range(0));
  const int block = static_cast<int>(std::max<size_t>(200, 2 * in_flight));
  Contest contest(kSmallChain);
  auto& [executor, pool, nodes] = contest;
  Clock::duration executor_time{};
  Clock::duration pool_time{};
  int most_threads = ThreadCount();
  const auto run_block = [&](auto start_one) {
    std::deque<std::shared_ptr<InputStream<Value>>> pending;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < block; ++i) {
      if (pending.size() == in_flight) {
        ReadAll(*pending.front());
        pending.pop_front();
      }
      pending.push_back(start_one());
    }
    most_threads = std::max(most_threads, ThreadCount());
    for (const auto& results : pending) ReadAll(*results);
    return Clock::now() - start;
  };
  // Named captures: Clang 14 cannot capture a structured binding by default.
  const auto on_executor = [&executor = executor] {
    return executor->Execute(testing::MakeText("x"), GenerateExecutionId());
  };
  const auto on_pool = [&pool = pool, &nodes = nodes]() -> std::shared_ptr<InputStream<Value>> {
    auto results = std::make_shared<ResultQueue>();
    SubmitPoolChain(pool, nodes, testing::MakeText("x"), results);
    return results;
  };
  bool executor_first = true;
  for (auto _ : state) {
    if (executor_first) {
      executor_time += run_block(on_executor);
      pool_time += run_block(on_pool);
    } else {
      pool_time += run_block(on_pool);
      executor_time += run_block(on_executor);
    }
    executor_first = !executor_first;
  }
  const double executions = static_cast<double>(state.iterations()) * block;
  const auto per_second = [executions](Clock::duration d) {
    return executions / std::chrono::duration<double>(d).count();
  };
  state.counters["executor_per_s"] = per_second(executor_time);
  state.counters["pool_per_s"] = per_second(pool_time);
  state.counters["ratio"] = per_second(executor_time) / per_second(pool_time);
  state.counters["threads"] = most_threads;
}
BENCHMARK(BM_Executions_Interleaved)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ----- Token hop

// A producer thread that writes one token into `sink` per ping.
template <typename Sink>
class Producer {
 public:
  explicit Producer(Sink sink) : sink_(std::move(sink)), thread_([this] { Loop(); }) {}
  ~Producer() {
    pings_.Close();
    thread_.join();
  }
  void Ping() { pings_.Write(1); }

 private:
  void Loop() {
    while (pings_.Read().ok()) sink_("token");
  }
  library::BlockingStream<int> pings_;
  Sink sink_;
  std::thread thread_;
};

void BM_TokenHop_Executor(benchmark::State& state) {
  auto tokens = std::make_shared<library::BlockingStream<std::string>>();
  Graph graph("tokens");
  auto llm = std::make_shared<testing::FnNode>(
      "llm", [tokens](const testing::Inputs&) -> absl::StatusOr<Value> {
        return std::make_shared<DataStream<std::string>>(tokens);
      });
  graph.SetAsStart(llm);
  graph.SetAsEnd(llm);
  auto executor = Build(graph);
  auto results = executor->Execute(testing::MakeText("x"), GenerateExecutionId());
  auto stream = std::dynamic_pointer_cast<DataStream<std::string>>(*results->Read());
  CHECK(stream != nullptr);
  std::shared_ptr<InputStream<std::string>> reader = stream->stream();
  {
    Producer producer([tokens](std::string token) { tokens->Write(std::move(token)); });
    for (auto _ : state) {
      producer.Ping();
      benchmark::DoNotOptimize(reader->Read());
    }
  }
  tokens->Close();
}
BENCHMARK(BM_TokenHop_Executor)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TokenHop_Baseline(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  Producer producer([&](std::string token) {
    {
      std::lock_guard<std::mutex> lock(mu);
      queue.push_back(std::move(token));
    }
    cv.notify_one();
  });
  for (auto _ : state) {
    producer.Ping();
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return !queue.empty(); });
    benchmark::DoNotOptimize(queue.front());
    queue.pop_front();
  }
}
BENCHMARK(BM_TokenHop_Baseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ----- A task behind a burst of input

// The node of the burst benchmarks: "hold" holds a worker until `Release`, "first" notes when it
// ran, anything else passes through.
class BurstNode {
 public:
  using Clock = std::chrono::steady_clock;

  BurstNode()
      : node_(std::make_shared<testing::FnNode>(
            "only", [this](const testing::Inputs& inputs) -> absl::StatusOr<Value> {
              Run(testing::TextOf(inputs.front()));
              return inputs.front();
            })) {}

  const std::shared_ptr<testing::FnNode>& node() const { return node_; }

  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = true;
    held_ = 0;
    first_done_ = false;
  }
  void WaitUntilHeld(int workers) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return held_ == workers; });
  }
  // Lets the workers go; returns when.
  Clock::time_point Release() {
    const Clock::time_point freed = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
    return freed;
  }
  Clock::time_point WaitForFirst() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return first_done_; });
    return first_ran_;
  }

 private:
  void Run(const std::string& text) {
    if (text == "hold") {
      std::unique_lock<std::mutex> lock(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
    } else if (text == "first") {
      std::lock_guard<std::mutex> lock(mu_);
      first_ran_ = Clock::now();
      first_done_ = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int held_ = 0;
  Clock::time_point first_ran_;
  bool first_done_ = false;
  const std::shared_ptr<testing::FnNode> node_;
};

// A node task queued while both workers are held, then four streamed executions whose inputs hold
// `state.range(0)` ready items each; `state.range(1)` milliseconds later (the bursts being read
// meanwhile) the workers are let go. first_ms: from the workers' coming free to the earlier task's
// node running, the mean, with first_max_ms the longest and first_once_ms the first iteration's (a
// process's first burst when the benchmark runs alone); burst_ms: to the end of every burst
// execution. `side` is the executor or the baseline.
template <typename Side>
void RunTaskBehindABurst(benchmark::State& state, BurstNode& burst, Side& side) {
  constexpr int kBursts = 4;
  const int items = static_cast<int>(state.range(0));
  const std::chrono::milliseconds lead(state.range(1));
  double first_ms = 0, first_max_ms = 0, first_once_ms = -1, burst_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    burst.Hold();
    std::vector<std::shared_ptr<ExecutorInterface::ResultStream>> holding;
    for (int i = 0; i < 2; ++i) holding.push_back(side.Execute(testing::MakeText("hold")));
    burst.WaitUntilHeld(2);
    auto first = side.Execute(testing::MakeText("first"));
    std::vector<std::shared_ptr<ResultQueue>> inputs;
    for (int b = 0; b < kBursts; ++b) {
      inputs.push_back(std::make_shared<ResultQueue>());
      for (int i = 0; i < items; ++i) inputs.back()->Write(testing::MakeText("b"));
      inputs.back()->Close();
    }
    std::vector<std::shared_ptr<ExecutorInterface::ResultStream>> bursts;
    state.ResumeTiming();
    for (const auto& input : inputs) bursts.push_back(side.ExecuteStream(input));
    if (lead.count() > 0) std::this_thread::sleep_for(lead);
    const BurstNode::Clock::time_point freed = burst.Release();
    const double waited =
        std::chrono::duration<double, std::milli>(burst.WaitForFirst() - freed).count();
    first_ms += waited;
    first_max_ms = std::max(first_max_ms, waited);
    if (first_once_ms < 0) first_once_ms = waited;
    for (const auto& results : bursts) ReadAll(*results);
    burst_ms += std::chrono::duration<double, std::milli>(BurstNode::Clock::now() - freed).count();
    ReadAll(*first);
    for (const auto& results : holding) ReadAll(*results);
  }
  state.counters["first_ms"] = first_ms / static_cast<double>(state.iterations());
  state.counters["first_max_ms"] = first_max_ms;
  state.counters["first_once_ms"] = first_once_ms;
  state.counters["burst_ms"] = burst_ms / static_cast<double>(state.iterations());
}

void BM_TaskBehindABurst_Executor(benchmark::State& state) {
  BurstNode burst;
  Graph graph("burst");
  graph.SetAsStart(burst.node());
  graph.SetAsEnd(burst.node());
  absl::StatusOr<std::unique_ptr<CompiledGraph>> compiled = graph.Compile();
  CHECK(compiled.ok()) << compiled.status();
  GraphExecutor executor(*std::move(compiled), /*worker_count=*/2);
  executor.Start();
  bench::ExecutorSide side{executor};
  RunTaskBehindABurst(state, burst, side);
}
BENCHMARK(BM_TaskBehindABurst_Executor)
    ->Args({500000, 0})
    ->Args({500000, 200})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_TaskBehindABurst_Baseline(benchmark::State& state) {
  BurstNode burst;
  PoolBurstSide side(burst.node(), /*workers=*/2);
  RunTaskBehindABurst(state, burst, side);
  side.JoinReaders();
}
BENCHMARK(BM_TaskBehindABurst_Baseline)
    ->Args({500000, 0})
    ->Args({500000, 200})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkara::graphs
