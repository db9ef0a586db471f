#ifndef VELKARA_BENCH_EXECUTORS_MINI_POOL_H_
#define VELKARA_BENCH_EXECUTORS_MINI_POOL_H_

// The baseline of the executor's benchmarks: the plainest pool that does the executor's hand-offs.
// A fixed set of workers takes plain-data tasks (a function, a raw pointer to the job they belong
// to, an index) from one first-in first-out queue under one mutex, scheduling exactly as the
// executor does: a worker queues the tasks its task made ready and takes its next task under one
// lock, and wakes one idle worker per further task it queued (or one when work is left waiting),
// never one for the task it takes itself; when its task made exactly one task ready and the queue
// is empty (read without the lock), it runs that task at once instead of queueing it and taking it
// back. A task costs no allocation; a job (one execution) is allocated once, and parallel branches
// meet at an atomic counter.
//
// Thread-safety: `Submit` is thread-safe.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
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

// One task of the pool: `run(job, index, ready)`, which may queue further tasks into `ready`. The
// job outlives its tasks.
struct PoolTask {
  void (*run)(void* job, std::size_t index, std::vector<PoolTask>& ready) = nullptr;
  void* job = nullptr;
  std::size_t index = 0;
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
      queued_.store(queue_.size(), std::memory_order_relaxed);
      idle = idle_;
    }
    if (idle > 0) cv_.notify_one();
  }

 private:
  void Loop() {
    std::vector<PoolTask> ready;
    PoolTask current;
    while (true) {
      if (ready.size() == 1 && queued_.load(std::memory_order_relaxed) == 0) {
        current = ready.front();
        ready.clear();
        current.run(current.job, current.index, ready);
        continue;
      }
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
        queued_.store(queue_.size(), std::memory_order_relaxed);
        wake = pushed > 1 ? pushed - 1 : (queue_.empty() ? 0 : 1);
        wake = std::min(wake, idle_);
      }
      for (size_t i = 0; i < wake; ++i) cv_.notify_one();
      current.run(current.job, current.index, ready);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PoolTask> queue_;
  // The queue's size, for the check without the lock.
  std::atomic<size_t> queued_{0};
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
  // One execution: the value between two nodes (a chain runs one task at a time) and where the
  // result goes. Freed by its last task.
  struct Chain {
    const std::vector<std::shared_ptr<Node>>* nodes;
    Value value;
    std::shared_ptr<ResultQueue> results;

    static void Step(void* job, std::size_t index, std::vector<PoolTask>& ready) {
      auto* chain = static_cast<Chain*>(job);
      chain->value = RunNode(*(*chain->nodes)[index], chain->value);
      if (index + 1 < chain->nodes->size()) {
        ready.push_back({&Step, job, index + 1});
        return;
      }
      Value output = std::move(chain->value);
      std::shared_ptr<ResultQueue> sink = std::move(chain->results);
      delete chain;
      sink->Write(std::move(output));
      sink->Close();
    }
  };
  pool.Submit({&Chain::Step, new Chain{&nodes, std::move(input), std::move(results)}, 0});
}

}  // namespace velkara::graphs::bench

#endif  // VELKARA_BENCH_EXECUTORS_MINI_POOL_H_
