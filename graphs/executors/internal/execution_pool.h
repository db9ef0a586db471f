#ifndef VELKARA_GRAPHS_EXECUTORS_INTERNAL_EXECUTION_POOL_H_
#define VELKARA_GRAPHS_EXECUTORS_INTERNAL_EXECUTION_POOL_H_

// The executor's state for one live execution (`Execution`), and the pool that keeps finished ones
// for the next: a new execution then costs no allocation of its state.
//
// Example:
//   std::unique_ptr<Execution> execution = pool.Take();
//   if (execution != nullptr) {
//     execution->Restart(graph.id(), id, HashExecutionId(id), generation);
//   } else {
//     execution = std::make_unique<Execution>(plan, graph.id(), id, HashExecutionId(id),
//     generation);
//   }
//   ...
//   pool.Give(std::move(execution));  // Once nobody else holds it.
//
// Thread-safety: `ExecutionPool` is thread-safe; an `Execution`'s fields are guarded as annotated.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/thread_annotations.h"
#include "absl/container/inlined_vector.h"
#include "graphs/executors/execution_context.h"
#include "graphs/executors/internal/graph_plan.h"
#include "graphs/executors/internal/result_stream.h"
#include "graphs/schema/data_schema.h"
#include "graphs/telemetry/graph_tracer.h"
#include "library/core/stream.h"

namespace velkara::graphs::executor_internal {

// One live execution: its context, and the collection of its results into its result streams.
struct Execution {
  Execution(const GraphPlan& plan, const std::string& graph_id, std::string execution_id,
            size_t id_hash, uint64_t generation)
      : id(std::move(execution_id)),
        id_hash(id_hash),
        generation(generation),
        context(graph_id, id, plan.node_ids(), telemetry::GraphTracer()),
        collect_mutex(context.mutex()) {}

  // Lets go of what the finished execution held, keeping its memory for the next one. Takes no
  // lock: only the last holder calls it, and the pool's lock hands the execution on.
  ABSL_ATTRIBUTE_ALWAYS_INLINE void Release() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    context.Release();
    // Only what was used is cleared: most executions have one stream, no input stream and, without
    // a recording tracer, nothing collected.
    stream = nullptr;
    if (!joined.empty()) joined.clear();
    if (!collected.empty()) collected.clear();
    if (!inputs.empty()) inputs.clear();
  }

  // Makes a released execution a new one, as the constructor would. Only for an execution that no
  // other thread can reach yet.
  void Restart(const std::string& graph_id, const std::string& execution_id, size_t new_id_hash,
               uint64_t new_generation) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    // The ids of one executor mostly have one length: copied over in place.
    if (id.size() == execution_id.size()) {
      std::memcpy(id.data(), execution_id.data(), id.size());
    } else {
      id = execution_id;
    }
    id_hash = new_id_hash;
    generation = new_generation;
    context.RestartWithGraphTracer(graph_id, id);
    finished = false;
  }

  // Gives a new execution its first stream and the caller's pending count. Only for an execution
  // that no other thread can reach yet: the registry's lock publishes it.
  void AttachFirst(const std::shared_ptr<ResultStreamQueue>& first) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    stream = first;
    context.IncrementTasks();
  }

  // Set when the execution starts, then read only.
  std::string id;
  size_t id_hash;
  // The executor's generation when the execution started; a stop since then ends it.
  uint64_t generation;
  ExecutionContext context;

  // Held while results are moved into the streams, so that each execution's results keep their
  // order and the streams are closed once. The context's own mutex: a collection takes the waiting
  // results under the same lock.
  std::mutex& collect_mutex;
  // The stream of the call that started the execution, which gets the results, and those of the
  // calls that joined it later, which only end with it.
  std::shared_ptr<ResultStreamQueue> stream ABSL_GUARDED_BY(collect_mutex);
  std::vector<std::shared_ptr<ResultStreamQueue>> joined ABSL_GUARDED_BY(collect_mutex);
  // Everything written, for the execution span's "output"; kept only with a recording tracer.
  std::vector<std::shared_ptr<BaseData>> collected ABSL_GUARDED_BY(collect_mutex);
  // The input streams being read, held here rather than by the streams' own wake-ups, so that an
  // execution that ends while its input is silent lets go of that input.
  absl::InlinedVector<std::shared_ptr<InputStream<std::shared_ptr<BaseData>>>, 1> inputs
      ABSL_GUARDED_BY(collect_mutex);
  bool finished ABSL_GUARDED_BY(collect_mutex) = false;
};

// Finished executions of one executor, kept for the next ones: a new execution then costs no
// allocation of its state, and the memory kept is bounded by the most executions that finished
// while none started. Shared with the executions themselves, which come back here when their last
// holder lets go, even after the executor is gone.
//
// Thread-safety: every method is thread-safe.
class ExecutionPool {
 public:
  // At most this many are kept; further ones are destroyed.
  static constexpr size_t kMaxKept = 256;

  ExecutionPool() = default;
  ExecutionPool(const ExecutionPool&) = delete;
  ExecutionPool& operator=(const ExecutionPool&) = delete;
  ~ExecutionPool() { delete last_.load(std::memory_order_acquire); }

  // A released execution, or null when none is kept.
  // Inlined, as `Give`: each runs once per execution, where a call costs a share of the work.
  ABSL_ATTRIBUTE_ALWAYS_INLINE std::unique_ptr<Execution> Take() {
    if (Execution* last = last_.exchange(nullptr, std::memory_order_acq_rel)) {
      return std::unique_ptr<Execution>(last);
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (kept_.empty()) return nullptr;
    std::unique_ptr<Execution> execution = std::move(kept_.back());
    kept_.pop_back();
    return execution;
  }

  // Takes back a finished execution that nobody else holds.
  ABSL_ATTRIBUTE_ALWAYS_INLINE void Give(std::unique_ptr<Execution> execution) {
    execution->Release();
    // The exchange orders the release before the next taker's reads, as the lock would.
    std::unique_ptr<Execution> displaced(
        last_.exchange(execution.release(), std::memory_order_acq_rel));
    if (displaced == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (kept_.size() + 1 < kMaxKept) {
        kept_.push_back(std::move(displaced));
        return;
      }
    }
    // Destroyed outside the lock.
  }

 private:
  // The execution handed back last, kept outside the lock: executions that follow one another
  // pass it on without locking.
  std::atomic<Execution*> last_{nullptr};
  std::mutex mu_;
  std::vector<std::unique_ptr<Execution>> kept_ ABSL_GUARDED_BY(mu_);
};

}  // namespace velkara::graphs::executor_internal

#endif  // VELKARA_GRAPHS_EXECUTORS_INTERNAL_EXECUTION_POOL_H_
