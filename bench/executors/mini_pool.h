#ifndef VELKARA_BENCH_EXECUTORS_MINI_POOL_H_
#define VELKARA_BENCH_EXECUTORS_MINI_POOL_H_

// The baseline of the executor's benchmarks: a fixed pool of workers over one first-in first-out
// queue under one mutex, scheduling exactly as the executor does. A worker queues the tasks its
// task made ready and takes its next task under one lock, and wakes one idle worker per further
// task it queued (or one when work is left waiting), never one for the task it takes itself.
//
// Thread-safety: `Submit` is thread-safe.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "graphs/executors/executor_for_testing.h"
#include "library/core/blocking_stream.h"

namespace velkara::graphs::bench {

using Value = std::shared_ptr<BaseData>;
using ResultQueue = library::BlockingStream<Value>;

// One task of the pool; it may make further tasks ready.
struct PoolTask {
  std::function<void(std::vector<PoolTask>& ready)> run;
};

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

  // Queues a task from outside the pool, waking one idle worker.
  void Submit(PoolTask task) {
    size_t idle;
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(task));
      idle = idle_;
    }
    if (idle > 0) cv_.notify_one();
  }

 private:
  void Loop() {
    std::vector<PoolTask> ready;
    PoolTask current;
    while (true) {
      size_t wake = 0;
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (stop_) return;
        const size_t pushed = ready.size();
        for (PoolTask& task : ready) queue_.push_back(std::move(task));
        ready.clear();
        while (queue_.empty() && !stop_) {
          ++idle_;
          cv_.wait(lock);
          --idle_;
        }
        if (stop_) return;
        current = std::move(queue_.front());
        queue_.pop_front();
        wake = pushed > 1 ? pushed - 1 : (queue_.empty() ? 0 : 1);
        wake = std::min(wake, idle_);
      }
      for (size_t i = 0; i < wake; ++i) cv_.notify_one();
      current.run(ready);
      current.run = nullptr;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PoolTask> queue_;
  size_t idle_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

inline std::shared_ptr<testing::FnNode> PassThrough(const std::string& id) {
  return std::make_shared<testing::FnNode>(
      id, [](const testing::Inputs& inputs) -> absl::StatusOr<Value> { return inputs.front(); });
}

inline std::vector<std::shared_ptr<Node>> PassThroughNodes(int count) {
  std::vector<std::shared_ptr<Node>> nodes;
  for (int i = 0; i < count; ++i) nodes.push_back(PassThrough("n" + std::to_string(i)));
  return nodes;
}

// The pool's node work, as the executor does it: the node's `Process` over its inputs, handed over
// in a vector that the thread reuses.
inline Value RunNode(const Node& node, const Value& input) {
  thread_local testing::Inputs inputs;
  inputs.push_back(input);
  absl::StatusOr<Value> output = node.Process(inputs);
  inputs.clear();
  return *std::move(output);
}

// One chain of the nodes' tasks on `pool`, whose last task writes the value into `results` and
// closes it.
inline void SubmitPoolChain(MiniPool& pool, const std::vector<std::shared_ptr<Node>>& nodes,
                            Value input, std::shared_ptr<ResultQueue> results) {
  struct Step {
    static PoolTask Make(const std::vector<std::shared_ptr<Node>>& nodes, size_t index, Value value,
                         std::shared_ptr<ResultQueue> results) {
      return {[&nodes, index, value = std::move(value),
               results = std::move(results)](std::vector<PoolTask>& ready) {
        Value output = RunNode(*nodes[index], value);
        if (index + 1 == nodes.size()) {
          results->Write(std::move(output));
          results->Close();
          return;
        }
        ready.push_back(Make(nodes, index + 1, std::move(output), results));
      }};
    }
  };
  pool.Submit(Step::Make(nodes, 0, std::move(input), std::move(results)));
}

}  // namespace velkara::graphs::bench

#endif  // VELKARA_BENCH_EXECUTORS_MINI_POOL_H_
