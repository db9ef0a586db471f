// The executor's per-node overhead and token-hop latency, each beside a minimal mutex +
// condition-variable thread pool doing the same hand-offs in the same run:
//   Chain:    1,000 trivial nodes in a row, one execution per iteration.
//   FanOut:   one start node, 100 trivial nodes in parallel, one node joining them.
//   TokenHop: a round trip host -> producer -> host, where the producer's token reaches the host
//             through a node's output stream (ours) or a plain queue (baseline).
// Compare the pairs' times: the ratio is the executor's cost over the plainest hand-off.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "glog/logging.h"
#include "graphs/executors/execution_id.h"
#include "graphs/executors/executor_test_util.h"
#include "graphs/executors/graph_executor.h"
#include "graphs/graph.h"
#include "library/core/blocking_stream.h"

namespace velkara::graphs {
namespace {

constexpr size_t kWorkers = 4;
constexpr int kChainLength = 1000;
constexpr int kFanOutWidth = 100;

// The baseline: a fixed pool of threads taking std::function tasks from one mutex-guarded queue.
class MiniPool {
 public:
  explicit MiniPool(size_t workers) {
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~MiniPool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  void Push(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

using Done = testing::Latch;

std::shared_ptr<testing::FnNode> PassThrough(const std::string& id) {
  return std::make_shared<testing::FnNode>(
      id, [](const testing::Inputs& inputs) -> absl::StatusOr<std::shared_ptr<BaseData>> {
        return inputs.front();
      });
}

std::unique_ptr<GraphExecutor> Build(Graph& graph) {
  absl::StatusOr<std::unique_ptr<CompiledGraph>> compiled = graph.Compile();
  CHECK(compiled.ok()) << compiled.status();
  auto executor = std::make_unique<GraphExecutor>(*std::move(compiled), kWorkers);
  executor->Start();
  return executor;
}

void RunOnce(GraphExecutor& executor) {
  auto results = executor.Execute(testing::MakeText("x"), GenerateExecutionId());
  while (results->HasNext()) benchmark::DoNotOptimize(results->Read());
}

void BM_Chain_Executor(benchmark::State& state) {
  Graph graph("chain");
  std::shared_ptr<Node> previous = PassThrough("n0");
  graph.SetAsStart(previous);
  for (int i = 1; i < kChainLength; ++i) {
    std::shared_ptr<Node> next = PassThrough("n" + std::to_string(i));
    graph.AddNode(next);
    graph.AddEdge(previous, next);
    previous = next;
  }
  graph.SetAsEnd(previous);
  auto executor = Build(graph);
  for (auto _ : state) RunOnce(*executor);
  state.SetItemsProcessed(state.iterations() * kChainLength);
}
BENCHMARK(BM_Chain_Executor)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Chain_Baseline(benchmark::State& state) {
  MiniPool pool(kWorkers);
  for (auto _ : state) {
    Done done;
    std::function<void(int, std::shared_ptr<BaseData>)> step;
    step = [&](int i, std::shared_ptr<BaseData> value) {
      if (i + 1 == kChainLength) {
        benchmark::DoNotOptimize(value);
        done.Open();
        return;
      }
      pool.Push([&step, i, value] { step(i + 1, value); });
    };
    pool.Push([&] { step(0, testing::MakeText("x")); });
    done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kChainLength);
}
BENCHMARK(BM_Chain_Baseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FanOut_Executor(benchmark::State& state) {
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
  for (auto _ : state) RunOnce(*executor);
  state.SetItemsProcessed(state.iterations() * (kFanOutWidth + 2));
}
BENCHMARK(BM_FanOut_Executor)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FanOut_Baseline(benchmark::State& state) {
  MiniPool pool(kWorkers);
  for (auto _ : state) {
    Done done;
    std::mutex mu;
    std::vector<std::shared_ptr<BaseData>> results(kFanOutWidth);
    int remaining = kFanOutWidth;
    pool.Push([&] {
      auto input = testing::MakeText("x");
      for (int i = 0; i < kFanOutWidth; ++i) {
        pool.Push([&, i, input] {
          bool last;
          {
            std::lock_guard<std::mutex> lock(mu);
            results[i] = input;
            last = --remaining == 0;
          }
          if (!last) return;
          pool.Push([&] {
            benchmark::DoNotOptimize(testing::JoinInputs()(results));
            done.Open();
          });
        });
      }
    });
    done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * (kFanOutWidth + 2));
}
BENCHMARK(BM_FanOut_Baseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
      "llm", [tokens](const testing::Inputs&) -> absl::StatusOr<std::shared_ptr<BaseData>> {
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
