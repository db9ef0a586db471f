#ifndef VELKARA_GRAPHS_EXECUTORS_GRAPH_EXECUTOR_H_
#define VELKARA_GRAPHS_EXECUTORS_GRAPH_EXECUTOR_H_

// `GraphExecutor` runs a compiled graph for any number of executions at once. It owns the graph,
// one first-in first-out queue of ready node tasks for all executions, a pool of worker threads,
// and one execution context per live execution id.
//
// Per execution: `Execute` queues one task per start node and starts a result collector that moves
// the execution's outputs and errors into the result stream, which it closes when no work is left;
// `ExecuteStream` also starts an input reader that queues the start nodes again for every input
// item. A worker runs a task's node (with retries and fallbacks), reports the result when the node
// is an end node or reports to the client, evaluates the outgoing edge conditions, marks
// unreachable paths, starts new loop iterations and queues every successor whose inputs are
// complete, with its inputs in parent order.
//
// Lifetime: an execution's context is released once its result stream is closed, and its threads
// are joined soon after they end, so a long-running executor does not grow with the number of
// executions; a later execution with a released id starts fresh. `Stop` drops queued tasks, ends
// every result stream and joins all threads. A reader or collector that is blocked inside a stream
// that never ends (a host input stream, a node's output stream) cannot be joined; `Stop` lets it go
// and it ends on its own, without touching the executor, once that stream returns.
//
// Example:
//   GraphExecutor executor(*std::move(compiled), /*worker_count=*/4);
//   executor.Start();
//   auto results = executor.Execute(std::make_shared<Text>("hi"), GenerateExecutionId());
//   while (results->HasNext()) Print(results->Read());
//
// Thread-safety: every public method is thread-safe.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "graphs/compiled_graph.h"
#include "graphs/executors/execution_context.h"
#include "graphs/executors/executor_interface.h"
#include "graphs/node.h"
#include "graphs/telemetry/base_data_with_execution_context.h"
#include "library/core/blocking_stream.h"

namespace velkara::graphs {

// One queued unit of work.
struct NodeExecutionTask {
  std::shared_ptr<Node> node;
  // The node's inputs in parent order; a start node's task holds the execution's input item.
  std::vector<std::shared_ptr<BaseDataWithExecutionContext>> inputs;
  std::string execution_id;
  // The execution the task belongs to. Held by the task so that a task can never run inside a later
  // execution that reuses a released id.
  std::shared_ptr<ExecutionContext> context;
};

class GraphExecutor : public ExecutorInterface {
 public:
  // A null graph stops the process. A worker count of 0 is raised to 1.
  GraphExecutor(std::unique_ptr<CompiledGraphInterface> graph, size_t worker_count);
  // max(4, hardware threads) workers.
  explicit GraphExecutor(std::unique_ptr<CompiledGraphInterface> graph);
  GraphExecutor(const GraphExecutor&) = delete;
  GraphExecutor& operator=(const GraphExecutor&) = delete;
  // Stops the executor.
  ~GraphExecutor() override;

  // Starts `worker_count()` workers; after `Stop` the executor accepts executions again.
  void Start() override;
  // Returns a stream holding one `Error` (FailedPrecondition "Executor is stopped.") when the
  // executor is stopped. A failing read of `data_stream` ends the input and puts an `Error` with
  // the read's status into the result stream.
  std::shared_ptr<ResultStream> ExecuteStream(std::shared_ptr<ResultStream> data_stream,
                                              const std::string& execution_id) override;
  // Returns a stream holding one `Error` (FailedPrecondition "Executor is stopped.") when the
  // executor is stopped. Before the first `Start` the tasks wait in the queue.
  std::shared_ptr<ResultStream> Execute(std::shared_ptr<BaseData> data,
                                        const std::string& execution_id) override;
  void CancelExecution(const std::string& execution_id) override;
  void Stop() override;

  size_t worker_count() const { return worker_count_; }

 private:
  class Core;

  // Finds or creates the execution's context, lets `feed` queue its first work (with the
  // executor's generation), starts its result collector and returns its result stream.
  std::shared_ptr<ResultStream> StartExecution(
      const std::string& execution_id,
      const std::function<void(const std::shared_ptr<ExecutionContext>&, uint64_t)>& feed);
  // The result collector of one execution: moves its outputs and errors into `stream` (one item per
  // wake-up, errors first), closes the stream when nothing is pending, the execution is cancelled
  // or the executor stops, releases the execution, and ends the execution span once every collected
  // text stream has ended.
  static void CollectResults(
      const std::shared_ptr<Core>& core, uint64_t thread_id, uint64_t generation,
      const std::string& execution_id, const std::shared_ptr<ExecutionContext>& context,
      const std::shared_ptr<library::BlockingStream<std::shared_ptr<BaseData>>>& stream);
  // The input reader of a streamed execution: queues the start nodes for every item until the input
  // ends, fails (an `Error` with the read's status), or the execution is cancelled or stopped.
  static void ReadInput(const std::shared_ptr<Core>& core, uint64_t thread_id, uint64_t generation,
                        const std::string& execution_id,
                        const std::shared_ptr<ExecutionContext>& context,
                        const std::shared_ptr<ResultStream>& items,
                        const std::vector<std::shared_ptr<Node>>& start_nodes);

  // Worker side.
  void WorkerLoop();
  std::optional<NodeExecutionTask> FindNodeToExecute();
  void ExecuteNode(const NodeExecutionTask& task);
  absl::Status AdvanceExecution(const std::string& node_id,
                                const std::shared_ptr<BaseDataWithExecutionContext>& result,
                                const std::string& execution_id,
                                const std::shared_ptr<ExecutionContext>& context);
  void SetUnreachablePaths(const std::string& origin_from, const std::string& origin_to,
                           ExecutionContext* context);
  bool IsNodeReachable(const std::string& node_id, const ExecutionContext& context) const;
  bool IsLoopNode(const std::string& node_id, const std::string& parent_id) const;
  void CleanupLoopResults(const std::string& node_id, ExecutionContext* context);
  bool IsEndNode(const Node* node) const;

  const std::unique_ptr<CompiledGraphInterface> graph_;
  const size_t worker_count_;
  absl::flat_hash_map<std::string, Loop> loops_;
  absl::flat_hash_set<std::string> start_node_ids_;
  absl::flat_hash_set<const Node*> end_nodes_;
  // The start nodes in the order the graph yields them, shared with input readers.
  std::shared_ptr<const std::vector<std::shared_ptr<Node>>> start_nodes_;
  // The queue, the executions and the per-execution threads. Shared with the per-execution threads,
  // which may outlive the executor when `Stop` had to let them go.
  const std::shared_ptr<Core> core_;
  std::mutex workers_mutex_;
  std::vector<std::thread> workers_ ABSL_GUARDED_BY(workers_mutex_);
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_EXECUTORS_GRAPH_EXECUTOR_H_
