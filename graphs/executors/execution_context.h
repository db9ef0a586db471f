#ifndef VELKARA_GRAPHS_EXECUTORS_EXECUTION_CONTEXT_H_
#define VELKARA_GRAPHS_EXECUTORS_EXECUTION_CONTEXT_H_

// `ExecutionContext` holds the state of one execution of a compiled graph: the outputs and errors
// waiting for the execution's result collector, the number of node tasks that are queued or
// running, the cancelled flag, the latest result of every node, the marks of edges that can no
// longer deliver data, and the execution's span (named by the graph id, attributes "graph_id",
// "execution_id", "service" = "workflows.Graph", "method" = "execute").
//
// Node results: a non-null entry is the node's latest result; a null entry marks a node found
// unreachable in this execution; no entry means the node has not produced anything yet.
//
// Example:
//   ExecutionContext context("graph", "exec-1");
//   context.IncrementTasks();
//   ...  // A worker runs the task and pushes its output.
//   context.PushOutputResult(output);
//   context.DecrementTasks();
//   context.WaitForResults();
//
// Node ids map to dense indices: an executor gives every context of its graph one shared
// `NodeIdTable` and uses the index forms of the node-result and mark operations, which touch only
// arrays. The forms by id also accept ids the table lacks (they get indices of their own).
//
// Thread-safety: the queue, count, cancel and wait operations are thread-safe. The node-result and
// mark operations take no lock: the caller holds `mutex()` around them. The context's own locking
// operations must not be called while the calling thread holds `mutex()`.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "absl/functional/function_ref.h"
#include "graphs/executors/internal/block_queue.h"
#include "graphs/node_stop_token.h"
#include "graphs/schema/data_schema.h"
#include "graphs/telemetry/base_data_with_execution_context.h"
#include "library/telemetry/api/trace.h"

namespace velkara::graphs {

// Node ids by dense index (0 to size() - 1), shared by the executions of one graph.
//
// Thread-safety: immutable; any number of threads may read it.
class NodeIdTable {
 public:
  // `ids` must not repeat.
  explicit NodeIdTable(std::vector<std::string> ids);

  // The index of `id`, or empty when the table lacks it.
  std::optional<uint32_t> Find(const std::string& id) const;
  const std::string& id(uint32_t index) const { return ids_[index]; }
  size_t size() const { return ids_.size(); }

 private:
  const std::vector<std::string> ids_;
  absl::flat_hash_map<std::string, uint32_t> indices_;
};

class ExecutionContext {
 public:
  // Starts the execution span with the graph engine's tracer; nodes are known by id only.
  ExecutionContext(const std::string& graph_id, const std::string& execution_id);
  // Starts the execution span with `tracer`; `node_ids` gives the graph's nodes their indices. Null
  // arguments stop the process.
  ExecutionContext(const std::string& graph_id, const std::string& execution_id,
                   std::shared_ptr<const NodeIdTable> node_ids,
                   std::shared_ptr<opentelemetry::trace::Tracer> tracer);
  ExecutionContext(const ExecutionContext&) = delete;
  ExecutionContext& operator=(const ExecutionContext&) = delete;
  ~ExecutionContext() = default;

  // Lets go of everything a finished execution holds (results, waiting values, marks, span) while
  // keeping the memory, so that `Restart` can serve a new execution without allocating. Only for
  // a context that no other thread can reach any more (so it takes no lock); a tracer that records
  // nothing, and its span, are kept for `Restart` to compare.
  void Release();
  // Makes a released context that of a new execution, as the constructor would with these
  // arguments and the same node table. Only for a context that no other thread can reach; the
  // context is handed to other threads afterwards under a lock of the caller's. Returns false when
  // the execution span is the one the context held before (the same tracer recording nothing).
  bool Restart(const std::string& graph_id, const std::string& execution_id,
               std::shared_ptr<opentelemetry::trace::Tracer> tracer);
  // As `Restart` with the graph engine's tracer, which is looked up again only when it changed
  // since this context last looked it up here: a kept tracer that records nothing then costs
  // neither the look-up nor a share.
  bool RestartWithGraphTracer(const std::string& graph_id, const std::string& execution_id);

  const std::shared_ptr<opentelemetry::trace::Span>& ExecutionSpan() const {
    return execution_span_;
  }
  // The tracer of the execution's spans, and whether it records them: without a recording tracer
  // nobody can see spans, their attributes or the texts of values, so that work can be skipped.
  const std::shared_ptr<opentelemetry::trace::Tracer>& tracer() const { return tracer_; }
  bool IsRecording() const { return recording_; }

  // True when not cancelled and a task is pending or an output or error is queued.
  bool IsRunning() const;

  // Counts `count` tasks before they become visible in a queue.
  void IncrementTasks(size_t count = 1) {
    pending_tasks_.fetch_add(static_cast<int64_t>(count), std::memory_order_relaxed);
  }
  // Counts a task as finished, after its outputs were pushed and its successors counted. Returns
  // true when no task remains pending.
  bool DecrementTasks();
  // Counts a finished task and `new_tasks` tasks it queues at once, for a caller that holds
  // `mutex()`. Returns true when no task remains pending; whoever gets true calls `NotifyIdle` once
  // the mutex is released.
  // Inlined: run once per node.
  bool ReplaceTaskLocked(size_t new_tasks) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    // A task that queues exactly one other, as along a chain, leaves the count as it is.
    if (new_tasks == 1) return false;
    if (new_tasks > 1) {
      pending_tasks_.fetch_add(static_cast<int64_t>(new_tasks) - 1, std::memory_order_relaxed);
      return false;
    }
    return pending_tasks_.fetch_sub(1, std::memory_order_relaxed) == 1;
  }
  void NotifyIdle() { WakeWaiters(); }
  // Counts the caller's task as finished when it is the only one pending, for a caller that holds
  // `mutex()` and queues nothing more; returns whether it did. Whoever gets true calls `NotifyIdle`
  // once the mutex is released.
  bool TakeLastTaskLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    int64_t one = 1;
    return pending_tasks_.compare_exchange_strong(one, 0, std::memory_order_relaxed);
  }

  // Marks the span "Execution cancelled" and sets the cancelled flag; wakes the collector and asks
  // the running nodes to stop (`StopNodes`).
  void Cancel();
  bool IsCancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Asks the nodes of this execution that run now, or will, to end their waits on the outside world
  // (their `CurrentNodeStopToken`), for example when the executor stops.
  void StopNodes() { stop_source_.RequestStop(); }
  // The source of the tokens that `StopNodes` stops; the executor installs it around every node
  // attempt (`NodeStopTokenScope`). Its state is made only when a node asks for a token.
  NodeStopSource& NodeStopToken() const { return stop_source_; }

  void PushOutputResult(std::shared_ptr<BaseData> output);
  // Also marks the span failed with the error's message.
  void PushError(std::shared_ptr<Error> error);
  std::optional<std::shared_ptr<BaseData>> PopOutputResult();
  std::optional<std::shared_ptr<Error>> PopError();
  // What a collector finds: the oldest error, else the oldest output (`kItem`, removed into
  // `item`); else whether the execution is still running (`kRunning`: not cancelled, a task
  // pending) or not (`kDone`). One look under the mutex.
  enum class Collected { kItem, kRunning, kDone };
  Collected PopErrorOrOutput(std::shared_ptr<BaseData>* item);
  // Everything a collector finds, for a caller that holds `mutex()`: unless the execution is
  // cancelled (`kDone`, nothing taken), moves every waiting error and then every waiting output
  // into `items`, and tells whether a task is still pending (`kRunning`) or not (`kDone`).
  using ResultBatch = absl::InlinedVector<std::shared_ptr<BaseData>, 4>;
  Collected TakeErrorsAndOutputs(ResultBatch& items) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Whether an error or an output waits for the collector, for a caller that holds `mutex()`.
  bool HasWaitingResultsLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return !errors_.empty() || !outputs_.empty();
  }

  // Blocks until no task is pending, an output or an error is queued, or the execution is
  // cancelled.
  void WaitForResults();
  // The same, also returning once `stop` is set; whoever sets `stop` calls `Interrupt` afterwards.
  void WaitForResults(const std::atomic<bool>& stop);
  // Wakes every thread in `WaitForResults` to re-evaluate its condition.
  void Interrupt();

  // Ends the execution span: sets "output" to `output_texts`, sets the status to Ok unless an error
  // or a cancellation was recorded (that Error status is kept), and ends it.
  void EndExecutionSpan(const std::vector<std::string_view>& output_texts);

  // Node results and marks; the caller holds `mutex()`.
  bool HasNodeResult(const std::string& node_id) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // A pair made from the stored result; a result without a context of its own gets the execution's
  // plain context (no node span).
  std::shared_ptr<BaseDataWithExecutionContext> GetNodeResult(const std::string& node_id) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void SetNodeResult(const std::string& node_id,
                     std::shared_ptr<BaseDataWithExecutionContext> result)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void RemoveNodeResult(const std::string& node_id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void MarkPathAsUnreachable(const std::string& from, const std::string& to)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  bool IsPathUnreachableFrom(const std::string& from, const std::string& to) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Clears the marks downstream of `node_id` and the unreachable markers (null results) of the
  // nodes it walks through; real results stay. The walk continues into a target only when
  // `predicate` returns true for it, asked after the mark into that target has been removed.
  void ClearUnreachablePaths(const std::string& node_id,
                             const std::function<bool(const std::string&)>& predicate)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // The same by index: indices of the table given at construction (or given out to ids it lacks).
  bool HasResultAt(uint32_t node) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return node < results_.size() && results_[node].has;
  }
  // The stored result; null data for a node without a result and for the unreachable marker.
  const NodeValue& ResultAt(uint32_t node) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return node < results_.size() ? results_[node].result : NoResult();
  }
  // Stores `result`; null data marks the node unreachable.
  void SetResultAt(uint32_t node, NodeValue&& result) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    SetResultAt(node, std::move(result.data), std::move(result.context));
  }
  // The same from the value's two members, for a caller that has no `NodeValue` to move from.
  // Returns the result as stored, as `ResultAt` would until the results change again.
  ABSL_ATTRIBUTE_ALWAYS_INLINE const NodeValue& SetResultAt(
      uint32_t node, std::shared_ptr<BaseData>&& data,
      std::shared_ptr<NodeExecutionContext>&& context) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    Slot& slot = SlotAt(node);
    slot.result.data = std::move(data);
    slot.result.context = std::move(context);
    slot.has = true;
    return slot.result;
  }
  // The same for a value without a context.
  ABSL_ATTRIBUTE_ALWAYS_INLINE const NodeValue& SetResultAt(uint32_t node,
                                                            std::shared_ptr<BaseData>&& data,
                                                            std::nullptr_t)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    Slot& slot = SlotAt(node);
    slot.result.data = std::move(data);
    if (slot.result.context != nullptr) slot.result.context.reset();
    slot.has = true;
    return slot.result;
  }
  void RemoveResultAt(uint32_t node) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void MarkUnreachableAt(uint32_t from, uint32_t to) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Inlined: asked for every successor of every node, and most executions mark nothing.
  ABSL_ATTRIBUTE_ALWAYS_INLINE bool IsUnreachableAt(uint32_t from, uint32_t to) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return mark_count_ > 0 && IsMarked(from, to);
  }
  void ClearUnreachableFrom(uint32_t node, absl::FunctionRef<bool(uint32_t)> predicate)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  std::mutex& mutex() ABSL_LOCK_RETURNED(mutex_) { return mutex_; }

 private:
  struct Slot {
    NodeValue result;
    bool has = false;
  };
  using Marks = absl::InlinedVector<uint32_t, 2>;

  static const NodeValue& NoResult();
  // The slot of `node`, made when the table lacks it.
  ABSL_ATTRIBUTE_ALWAYS_INLINE Slot& SlotAt(uint32_t node) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    if (node >= results_.size()) results_.resize(node + 1);
    return results_[node];
  }
  // The cancelled and failed flags and the pending count of a new execution.
  void ResetCounts();
  bool IsMarked(uint32_t from, uint32_t to) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  bool ShouldWake() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Wakes the threads in `WaitForResults`, if any (a notification without waiters still costs).
  void WakeWaiters() {
    if (waiters_.load(std::memory_order_acquire) > 0) cv_.notify_all();
  }
  // The index of `id`, or empty when it has none yet.
  std::optional<uint32_t> FindIndex(const std::string& id) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The index of `id`, giving it one when it has none.
  uint32_t IndexFor(const std::string& id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  const std::string& IdAt(uint32_t index) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  // Threads in `WaitForResults`; counted under `mutex_`, so that a change made under it is either
  // seen by the waiter before it waits or followed by a notification.
  std::atomic<int> waiters_{0};
  std::atomic<bool> cancelled_{false};
  mutable NodeStopSource stop_source_;
  std::atomic<int64_t> pending_tasks_{0};
  // Set with the first error or cancellation: the span's Error status must survive completion.
  std::atomic<bool> failed_{false};
  // Small blocks: most executions wait with a few results at most.
  executor_internal::BlockQueue<std::shared_ptr<BaseData>, 8> outputs_ ABSL_GUARDED_BY(mutex_);
  executor_internal::BlockQueue<std::shared_ptr<Error>, 8> errors_ ABSL_GUARDED_BY(mutex_);
  const std::shared_ptr<const NodeIdTable> node_ids_;
  // Ids that `node_ids_` lacks, with the indices given to them after the table's own.
  absl::flat_hash_map<std::string, uint32_t> extra_ids_ ABSL_GUARDED_BY(mutex_);
  std::vector<std::string> extra_names_ ABSL_GUARDED_BY(mutex_);
  // By node index: the node's latest result, or the unreachable marker (has, null).
  std::vector<Slot> results_ ABSL_GUARDED_BY(mutex_);
  // By node index: the targets of its marked outgoing edges, and the sources of its marked incoming
  // edges; the two always mirror each other. Sized on the first mark.
  std::vector<Marks> marked_targets_ ABSL_GUARDED_BY(mutex_);
  std::vector<Marks> marked_sources_ ABSL_GUARDED_BY(mutex_);
  size_t mark_count_ ABSL_GUARDED_BY(mutex_) = 0;
  // Set at construction or `Restart`, then read only.
  std::shared_ptr<opentelemetry::trace::Tracer> tracer_;
  // `telemetry::GraphTracerGeneration()` read before `tracer_` was looked up by
  // `RestartWithGraphTracer`; `kUnknownTracerGeneration` for a tracer handed in.
  static constexpr uint64_t kUnknownTracerGeneration = ~uint64_t{0};
  uint64_t tracer_generation_ = kUnknownTracerGeneration;
  bool recording_;
  std::shared_ptr<opentelemetry::trace::Span> execution_span_;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_EXECUTORS_EXECUTION_CONTEXT_H_
