#ifndef VELKARA_BENCH_EXECUTORS_STREAM_SIDES_H_
#define VELKARA_BENCH_EXECUTORS_STREAM_SIDES_H_

// The two sides of the benchmarks that stream inputs into executions, with one shape so that one
// template runs either: `Execute(value)` and `ExecuteStream(input)` return the execution's result
// stream, and `JoinReaders()` joins what the side started to read its inputs.
//   ExecutorSide:  the executor's own `Execute` and `ExecuteStream`.
//   PoolBurstSide: the baseline. The minimal pool's workers run the node, one plain thread per
//                  input reads it and queues a task per item, and every result goes into a result
//                  queue that the last task of its input closes.
//
// Thread-safety: one host thread drives a side; its result streams may be read on any thread.

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "bench/executors/mini_pool.h"
#include "benchmark/benchmark.h"
#include "graphs/executors/execution_id.h"
#include "graphs/executors/graph_executor.h"

namespace velkara::graphs::bench {

inline void ReadAll(InputStream<Value>& results) {
  while (results.HasNext()) benchmark::DoNotOptimize(results.Read());
}

struct ExecutorSide {
  GraphExecutor& executor;

  std::shared_ptr<ExecutorInterface::ResultStream> Execute(Value value) {
    return executor.Execute(std::move(value), GenerateExecutionId());
  }
  std::shared_ptr<ExecutorInterface::ResultStream> ExecuteStream(
      std::shared_ptr<ResultQueue> input) {
    return executor.ExecuteStream(std::move(input), GenerateExecutionId());
  }
  // The executor's reading threads are its own, and stay.
  void JoinReaders() {}
};

class PoolBurstSide {
 public:
  PoolBurstSide(std::shared_ptr<Node> node, size_t workers)
      : node_(std::move(node)), pool_(workers) {}
  ~PoolBurstSide() { JoinReaders(); }

  std::shared_ptr<ResultQueue> Execute(Value value) {
    auto out = NewOutput();
    Queue(out.get(), std::move(value));
    return out->results;
  }
  std::shared_ptr<ResultQueue> ExecuteStream(std::shared_ptr<ResultQueue> input) {
    auto out = NewOutput();
    readers_.emplace_back([this, out, input] {
      while (input->HasNext()) {
        absl::StatusOr<Value> item = input->Read();
        if (!item.ok()) break;
        out->pending.fetch_add(1, std::memory_order_relaxed);
        Queue(out.get(), *std::move(item));
      }
      Done(*out);
    });
    return out->results;
  }
  void JoinReaders() {
    for (std::thread& reader : readers_) reader.join();
    readers_.clear();
  }

 private:
  struct Output {
    std::shared_ptr<ResultQueue> results = std::make_shared<ResultQueue>();
    // The reader's share (or the single task's), and one per queued item.
    std::atomic<int> pending{1};
    const Node* node;
  };
  struct Item {
    Output* out;
    Value value;
  };

  std::shared_ptr<Output> NewOutput() {
    auto out = std::make_shared<Output>();
    out->node = node_.get();
    outputs_.push_back(out);
    return out;
  }
  static void Done(Output& out) {
    if (out.pending.fetch_sub(1, std::memory_order_acq_rel) == 1) out.results->Close();
  }
  void Queue(Output* out, Value value) {
    pool_.Submit({[](void* job, std::size_t, std::vector<PoolTask>&) {
                    std::unique_ptr<Item> item(static_cast<Item*>(job));
                    item->out->results->Write(RunNode(*item->out->node, item->value));
                    Done(*item->out);
                  },
                  new Item{out, std::move(value)}, 0});
  }

  const std::shared_ptr<Node> node_;
  // Kept for the side's life: a task that ends its input's execution may still use its output.
  std::vector<std::shared_ptr<Output>> outputs_;
  std::vector<std::thread> readers_;
  MiniPool pool_;
};

}  // namespace velkara::graphs::bench

#endif  // VELKARA_BENCH_EXECUTORS_STREAM_SIDES_H_
