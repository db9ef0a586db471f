#ifndef VELKARA_GRAPHS_EXECUTORS_GRAPH_EXECUTOR_H_
#define VELKARA_GRAPHS_EXECUTORS_GRAPH_EXECUTOR_H_

// `GraphExecutor` runs a compiled graph for any number of executions at once. It owns the graph,
// one first-in first-out queue of ready node tasks for all executions, a pool of worker threads,
// and one execution context per live execution id.
//
// Per execution: `Execute` queues one task per start node; the execution's outputs and errors are
// moved into its result stream as they come (errors first when both wait), and the stream is closed
// when no work is left; `ExecuteStream` also reads the input stream, queueing the start nodes again
// for every input item. A worker runs a task's node (with retries and fallbacks), reports the
// result when the node is an end node or reports to the client, evaluates the outgoing edge
// conditions, marks unreachable paths, starts new loop iterations and queues every successor whose
// inputs are complete, with its inputs in parent order. A node that leaves its run pending
// (`Node::ProcessAsync`, a remote request waiting for its reply) frees the worker: the run's end is
// queued as a task of its own, and the worker that takes it goes on with the retries, fallback,
// result and successors as if the run had ended at once.
//
// Threads: the executor starts `worker_count()` workers, which run nodes and never wait in a
// stream they read, and two pools of threads for reading streams, started on demand: input threads
// read the inputs of streamed executions that can wake their reader (the library's own streams)
// once they have something, several items at a time; stream threads wait in inputs that cannot
// wake their reader (a host's stream), one each. With a recording tracer the text outputs are read
// to their end the same way, so that the execution span can end. A silent input of the library's
// holds no thread, and the items read are queued behind the tasks queued before them. A read that
// returns at once costs no lock of a pool and no thread; one that waits (a host's stream at once,
// any other once it has waited about a millisecond while other reads are queued) gives up its
// thread's place, so that ready reads never wait behind it for long. Each pool holds at most
// `max_stream_threads()` threads, a safety cap logged once when reached: further reads of that pool
// then wait for one of its threads to come free, so at the input threads' cap ready inputs and span
// replays wait behind inputs that told they have something and then wait for their sources.
// Threads idle for a while end, and until then are reused. No thread is started per execution:
// results are moved into the result stream by whichever thread produced them.
//
// Lifetime: an execution's context is released once its result stream is closed, so a long-running
// executor does not grow with the number of executions; a later execution with a released id
// starts fresh. When several calls share a live execution id, the results go to the stream of the
// first of them and every stream ends when the execution does. `Stop` drops queued tasks, ends
// every result stream, waits for every pending node run to end, after asking the nodes to stop
// (`CurrentNodeStopToken`), and joins all threads; a run's end that comes after the stop is
// dropped. It waits up to half a second for threads inside stream calls; a thread still inside one
// then (a host input stream, an input waiting for its source, a node's output stream that does not
// end) is let go holding only that stream, and ends on its own once the stream returns, without
// touching the executor or its graph. The graph and its nodes are destroyed by the executor's
// destructor, on the thread that calls it.
//
// Example:
//   GraphExecutor executor(*std::move(compiled), /*worker_count=*/4);
//   executor.Start();
//   auto results = executor.Execute(std::make_shared<Text>("hi"), GenerateExecutionId());
//   while (results->HasNext()) Print(results->Read());
//
// Thread-safety: every public method is thread-safe.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "graphs/compiled_graph.h"
#include "graphs/executors/executor_interface.h"
#include "graphs/executors/graph_executor_factory.h"

namespace velkara::graphs {

namespace executor_internal {
class Scheduler;
}  // namespace executor_internal

class GraphExecutor : public ExecutorInterface {
 public:
  // A null graph stops the process. Worker and stream-thread counts of 0 are raised to 1.
  GraphExecutor(std::unique_ptr<CompiledGraphInterface> graph, size_t worker_count,
                size_t max_stream_threads = GraphExecutorConfig::kDefaultMaxStreamThreads);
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
  size_t max_stream_threads() const;

 private:
  const size_t worker_count_;
  // Destroyed last, on the thread that destroys the executor: no thread of the executor holds a
  // share of it.
  const std::unique_ptr<CompiledGraphInterface> graph_;
  // The queue, the executions and the pools of reading threads.
  const std::unique_ptr<executor_internal::Scheduler> scheduler_;
  std::mutex workers_mutex_;
  std::vector<std::thread> workers_ ABSL_GUARDED_BY(workers_mutex_);
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_EXECUTORS_GRAPH_EXECUTOR_H_
