// The executor's per-node overhead, execution throughput and token-hop latency, each beside a
// minimal thread pool doing the same hand-offs in the same run:
//   Chain:      1,000 pass-through nodes in a row, one execution per iteration.
//   FanOut:     one start node, 100 pass-through nodes in parallel, one node joining them.
//   Executions: a chain of 5 pass-through nodes, with 1, 10, 100 or 1,000 executions in flight;
//               each result travels through a result stream to the host. Reports executions per
//               second (items_per_second) and the most threads the process had.
//   TokenHop:   a round trip host -> producer -> host, where the producer's token reaches the host
//               through its clone of a node's output stream (ours) or a plain queue (baseline).
// Chain and FanOut also run with a recording tracer (every span made in full, dropped at its end).
//
// The baseline pool schedules exactly as the executor does: one first-in first-out queue under one
// mutex; a worker queues the tasks its task made ready and takes its next task under one lock, and
// wakes one idle worker per further task it queued (or one when work is left waiting), never one
// for the task it takes itself. The pair's ratio is the executor's bookkeeping: contexts, inputs in
// parent order, reporting, counting, edge and readiness checks, the result stream.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/executors/mini_pool.h"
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
using bench::PoolTask;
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

void ReadAll(InputStream<Value>& results) {
  while (results.HasNext()) benchmark::DoNotOptimize(results.Read());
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

void BM_FanOut_Baseline(benchmark::State& state) {
  MiniPool pool(kWorkers);
  const std::vector<std::shared_ptr<Node>> middles = PassThroughNodes(kFanOutWidth);
  const auto start = PassThrough("start");
  const auto join = std::make_shared<testing::FnNode>("join", testing::JoinInputs());
  for (auto _ : state) {
    auto results = std::make_shared<ResultQueue>();
    std::mutex mu;
    std::vector<Value> outputs(kFanOutWidth);
    int remaining = kFanOutWidth;
    pool.Submit({[&](std::vector<PoolTask>& ready) {
      Value input = RunNode(*start, testing::MakeText("x"));
      for (int i = 0; i < kFanOutWidth; ++i) {
        ready.push_back({[&, i, input](std::vector<PoolTask>& join_ready) {
          Value output = RunNode(*middles[i], input);
          bool last;
          {
            std::lock_guard<std::mutex> lock(mu);
            outputs[i] = std::move(output);
            last = --remaining == 0;
          }
          if (!last) return;
          join_ready.push_back({[&](std::vector<PoolTask>&) {
            results->Write(*join->Process(outputs));
            results->Close();
          }});
        }});
      }
    }});
    ReadAll(*results);
  }
  state.SetItemsProcessed(state.iterations() * (kFanOutWidth + 2));
}
BENCHMARK(BM_FanOut_Baseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ----- Executions in flight

// Keeps `state.range(0)` executions in flight: each iteration starts one and, once that many are
// in flight, first reads the oldest to its end.
template <typename StartFn>
void RunInFlight(benchmark::State& state, StartFn start) {
  const size_t in_flight = static_cast<size_t>(state.range(0));
  std::deque<std::shared_ptr<InputStream<Value>>> pending;
  int most_threads = ThreadCount();
  int64_t started = 0;
  for (auto _ : state) {
    if (pending.size() == in_flight) {
      ReadAll(*pending.front());
      pending.pop_front();
    }
    pending.push_back(start());
    if (++started % 256 == 0) most_threads = std::max(most_threads, ThreadCount());
  }
  most_threads = std::max(most_threads, ThreadCount());
  for (const auto& results : pending) ReadAll(*results);
  state.SetItemsProcessed(state.iterations());
  state.counters["threads"] = most_threads;
}

void BM_Executions_Executor(benchmark::State& state) {
  auto executor = ChainExecutor(kSmallChain);
  RunInFlight(state,
              [&] { return executor->Execute(testing::MakeText("x"), GenerateExecutionId()); });
}
BENCHMARK(BM_Executions_Executor)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_Executions_Baseline(benchmark::State& state) {
  MiniPool pool(kWorkers);
  const std::vector<std::shared_ptr<Node>> nodes = PassThroughNodes(kSmallChain);
  RunInFlight(state, [&] {
    auto results = std::make_shared<ResultQueue>();
    SubmitPoolChain(pool, nodes, testing::MakeText("x"), results);
    return results;
  });
}
BENCHMARK(BM_Executions_Baseline)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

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

}  // namespace
}  // namespace velkara::graphs
