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
// Thread-safety: the queue, count, cancel and wait operations are thread-safe. The node-result and
// mark operations take no lock: the caller holds `mutex()` around them. The context's own locking
// operations must not be called while the calling thread holds `mutex()`.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "graphs/schema/data_schema.h"
#include "graphs/telemetry/base_data_with_execution_context.h"
#include "library/telemetry/api/trace.h"

namespace velkara::graphs {

class ExecutionContext {
 public:
  // Starts the execution span.
  ExecutionContext(const std::string& graph_id, const std::string& execution_id);
  ExecutionContext(const ExecutionContext&) = delete;
  ExecutionContext& operator=(const ExecutionContext&) = delete;
  ~ExecutionContext() = default;

  const std::shared_ptr<opentelemetry::trace::Span>& ExecutionSpan() const {
    return execution_span_;
  }

  // True when not cancelled and a task is pending or an output or error is queued.
  bool IsRunning() const;

  // Counts a task before it becomes visible in a queue.
  void IncrementTasks() { pending_tasks_.fetch_add(1, std::memory_order_relaxed); }
  // Counts a task as finished, after its outputs were pushed and its successors counted.
  void DecrementTasks();

  // Marks the span "Execution cancelled" and sets the cancelled flag; wakes the collector.
  void Cancel();
  bool IsCancelled() const { return cancelled_.load(std::memory_order_acquire); }

  void PushOutputResult(std::shared_ptr<BaseData> output);
  // Also marks the span failed with the error's message.
  void PushError(std::shared_ptr<Error> error);
  std::optional<std::shared_ptr<BaseData>> PopOutputResult();
  std::optional<std::shared_ptr<Error>> PopError();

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

  std::mutex& mutex() ABSL_LOCK_RETURNED(mutex_) { return mutex_; }

 private:
  bool ShouldWake() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<bool> cancelled_{false};
  std::atomic<int64_t> pending_tasks_{0};
  // Set with the first error or cancellation: the span's Error status must survive completion.
  std::atomic<bool> failed_{false};
  std::deque<std::shared_ptr<BaseData>> outputs_ ABSL_GUARDED_BY(mutex_);
  absl::flat_hash_map<std::string, std::shared_ptr<BaseDataWithExecutionContext>> node_results_
      ABSL_GUARDED_BY(mutex_);
  std::deque<std::shared_ptr<Error>> errors_ ABSL_GUARDED_BY(mutex_);
  const std::shared_ptr<opentelemetry::trace::Span> execution_span_;
  // Target id to the sources whose edge into it is marked, and source id to the marked targets;
  // the two always mirror each other.
  absl::flat_hash_map<std::string, absl::flat_hash_set<std::string>> unreachable_sources_
      ABSL_GUARDED_BY(mutex_);
  absl::flat_hash_map<std::string, absl::flat_hash_set<std::string>> unreachable_targets_
      ABSL_GUARDED_BY(mutex_);
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_EXECUTORS_EXECUTION_CONTEXT_H_
