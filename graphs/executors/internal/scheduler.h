#ifndef VELKARA_GRAPHS_EXECUTORS_INTERNAL_SCHEDULER_H_
#define VELKARA_GRAPHS_EXECUTORS_INTERNAL_SCHEDULER_H_

// The working part of `GraphExecutor`: the queue of ready node tasks that its workers take, the
// live executions, the reading of streamed inputs, the attempts at nodes (with retries, fallbacks
// and attempts left pending) and the collection of every execution's results into its streams.
// `GraphExecutor` owns the worker threads and runs `WorkerLoop` on each.
//
// The scheduler is shared with the jobs on its stream threads. Those jobs hold it by shared
// pointer and touch nothing else of the executor, so one that `Stop` had to let go (blocked in a
// stream that never ends) stays safe after the executor is gone; it never runs a node.
//
// Lock order: `registry_mutex_`, then an execution's `collect_mutex` (its context's mutex), then
// `queue_mutex_`.
//
// Example:
//   auto scheduler = std::make_shared<Scheduler>(std::move(graph), 4, 4096);
//   scheduler->Start();
//   std::thread worker([&] { scheduler->WorkerLoop(); });
//   std::shared_ptr<Execution> execution = scheduler->Attach(id, stream);
//   if (execution != nullptr) scheduler->QueueStartTasks(std::move(execution), data, true);
//
// Thread-safety: every public method is thread-safe.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/base/thread_annotations.h"
#include "absl/types/span.h"
#include "graphs/compiled_graph.h"
#include "graphs/executors/internal/execution_advancer.h"
#include "graphs/executors/internal/execution_pool.h"
#include "graphs/executors/internal/execution_registry.h"
#include "graphs/executors/internal/graph_plan.h"
#include "graphs/executors/internal/pending_attempt.h"
#include "graphs/executors/internal/result_stream.h"
#include "graphs/executors/internal/ring_queue.h"
#include "graphs/executors/internal/stream_thread_pool.h"
#include "graphs/executors/internal/task.h"
#include "graphs/executors/node_execution.h"
#include "graphs/schema/data_schema.h"
#include "library/core/stream.h"

namespace velkara::graphs::executor_internal {

class Scheduler final : public AttemptQueue, public std::enable_shared_from_this<Scheduler> {
 public:
  using ResultItem = std::shared_ptr<BaseData>;
  using InputItems = InputStream<ResultItem>;

  // At most `max_running_stream_threads` stream threads run outside stream calls and
  // `max_stream_threads` exist at once (see `StreamThreadPool`).
  Scheduler(std::unique_ptr<CompiledGraphInterface> graph, size_t max_running_stream_threads,
            size_t max_stream_threads);

  StreamThreadPool& stream_threads() { return stream_threads_; }

  // --- Starting and stopping.

  void Start();
  // Stops the workers and ends every live execution, closing its streams. Queued tasks are dropped
  // without being counted down: their executions end on the stop instead.
  void Stop();
  // Waits until every attempt that a node left pending has ended, then drops the ends that came
  // after the stop. Called once the workers are joined, so that no attempt starts any more: after
  // this, no node's `done` touches the executor. The executor's stop has asked the nodes to stop,
  // so they end soon.
  void WaitForPendingAttempts();

  void QueueFinish(std::shared_ptr<PendingAttempt> attempt) override;

  // --- Executions.

  // Finds or creates the execution of `id` and attaches `stream` to it, holding one pending count
  // for the caller, who releases it with `TaskDone`. Null when the executor is stopped.
  std::shared_ptr<Execution> Attach(const std::string& id,
                                    const std::shared_ptr<ResultStreamQueue>& stream);
  std::shared_ptr<Execution> Find(const std::string& id);
  // Moves the execution's waiting errors and outputs into its result stream, errors first, and
  // ends the execution once nothing is pending or waiting, it was cancelled, or the executor
  // stopped. Called after every change that can make one of these true, by the thread that made
  // it.
  void Collect(const std::shared_ptr<Execution>& execution);
  // Queues one task per start node with `item` as its single input. Returns false, queueing
  // nothing, once the executor has stopped since the execution started. With `hand_over`, the
  // caller's pending count goes to the first task instead of being released by the caller, which
  // saves a count down on the way; it is released here when nothing is queued. The last task takes
  // the caller's share of the execution too: a caller that needs the execution no more moves it in.
  bool QueueStartTasks(std::shared_ptr<Execution> execution, std::shared_ptr<BaseData> item,
                       bool hand_over = false);
  // Reads the input of a streamed execution without holding a thread while the input is silent:
  // a step runs on a worker once the input has something, queues the start nodes for every item it
  // finds and waits again. An input that cannot tell is waited in by a stream thread instead, so
  // that a silent host stream holds a stream thread but never a worker, and the steps of inputs
  // that can tell never wait for a stream thread. (An input that transforms another may still wait
  // in `HasNext` for the rest of its source once it has told; the worker then waits as a node that
  // reads a stream does.) The reading holds one pending count of the
  // execution, released when the input ends, fails (an `Error` with the read's status), or the
  // execution is cancelled or stopped.
  void ReadInput(const std::shared_ptr<Execution>& execution,
                 const std::shared_ptr<InputItems>& items);

  // --- Workers.

  // Runs tasks until the scheduler stops.
  void WorkerLoop();

 private:
  bool Abandoned(uint64_t generation) const {
    return stop_.load(std::memory_order_acquire) ||
           generation_.load(std::memory_order_acquire) != generation;
  }

  // Counts one task of `execution` as finished; the last one ends the execution.
  void TaskDone(const std::shared_ptr<Execution>& execution);
  // Ends the execution with `output` as its last output when the calling task, which reports
  // `output` and queues nothing, is the only one pending: one look at the context and one append
  // to the stream then serve both the output and the end, which the reader sees at the same moment
  // as it would have. The task is then done with, its result no longer needed by anyone. Returns
  // false, having done nothing, otherwise.
  bool FinishWithLastOutput(const std::shared_ptr<Execution>& execution, ResultItem& output);
  // Unregisters a finished execution, then ends its streams, the first after `last_items`, and its
  // span. `finished` is set, so nothing else touches the streams or the collected outputs any
  // more: no collection writes them, no call joins; they are read here without the lock, and the
  // last items still follow the earlier ones.
  void Finish(const std::shared_ptr<Execution>& execution,
              absl::Span<ResultItem> last_items) ABSL_NO_THREAD_SAFETY_ANALYSIS;
  // Ends the execution span: with "output" naming everything collected once every collected text
  // stream has ended. The collector's own replay of each text stream is read on a stream thread, so
  // that the span ends even when the host never reads its copy to the end.
  void EndExecutionSpan(const std::shared_ptr<Execution>& execution,
                        std::vector<std::shared_ptr<BaseData>> collected);

  // Asks `items` to queue the next step for the workers when it has something; false when it cannot
  // tell. The input keeps no share of the execution, the executor or itself: when one is gone by
  // then, the reading ended with it.
  bool WaitForInput(const std::shared_ptr<Execution>& execution,
                    const std::shared_ptr<InputItems>& items);
  // Queues a step for the workers: the input has something, so the step does not wait in it. Never
  // behind the stream threads, which may all be held in inputs that cannot tell. Once the executor
  // has stopped since the execution started, the reading ends here.
  void QueueInputStep(std::shared_ptr<Execution> execution, std::shared_ptr<InputItems> items);
  // Hands a step that waits in an input that cannot tell to a stream thread. At the stream threads'
  // cap it waits for one to come free; only such steps (and the span's replays) wait there.
  void SubmitBlockingInputStep(const std::shared_ptr<Execution>& execution,
                               const std::shared_ptr<InputItems>& items);
  // Reads what the input has, then hands the reading back to the input's wake-up. `job` is the
  // stream thread's, which waits in an input that cannot tell; null on a worker, which runs the
  // step only once the input has told it has something.
  void ReadInputStep(const std::shared_ptr<Execution>& execution,
                     const std::shared_ptr<InputItems>& items, StreamThreadPool::Job* job);

  // Whether the only task that the last task made ready may run on this worker right away, without
  // going through the queue: only while the queue is empty, when queueing it and taking the oldest
  // task would take it back anyway. Read without the lock: a task queued meanwhile counts as queued
  // after it, so every task still runs in queue order, and a chain never keeps a worker from tasks
  // that wait.
  bool TakeInHand() const { return queued_.load(std::memory_order_relaxed) == 0; }
  // Counts the inputs' steps too, so that a chain run in hand leaves the worker for them.
  void NoteQueueSize() ABSL_EXCLUSIVE_LOCKS_REQUIRED(queue_mutex_) {
    queued_.store(queue_.size() + input_steps_.size(), std::memory_order_relaxed);
  }
  std::shared_ptr<PendingAttempt> NewAttempt();

  // Runs the task that `holder` holds and collects the successors it made ready into `ready`, the
  // first in `holder`'s task itself. `holder` is null once the node left an attempt pending, the
  // attempt being the node's. Inlined into the worker's loop: a node's first attempt starts from
  // here, and only an attempt that ended without a value goes on to `RunAttempts`.
  ABSL_ATTRIBUTE_ALWAYS_INLINE void RunTask(std::shared_ptr<PendingAttempt>& holder,
                                            ReadyTasks& ready);
  // Makes attempts at the node of the task that `holder` holds from `attempt` on, `attempted`
  // being that attempt's outcome when it has already ended, until the task is done or an attempt is
  // left pending.
  void RunAttempts(std::shared_ptr<PendingAttempt>& holder, int attempt,
                   std::optional<Attempted> attempted, ReadyTasks& ready);
  // Starts attempt `attempt` at the node of the task that `holder` holds. Returns true when the
  // task is done with: the node's value came in time and the task was completed, or the node left
  // the attempt pending (`holder` then being null). Otherwise the attempt ended during the call
  // with the outcome put into `attempted`.
  bool StartAttempt(std::shared_ptr<PendingAttempt>& holder, int attempt,
                    std::optional<Attempted>& attempted, ReadyTasks& ready);
  // Counts an attempt the node left pending, then lets go of it; its end may have come already.
  void RegisterPending(std::shared_ptr<PendingAttempt>& holder);
  // Ends an attempt that the node left pending, then goes on with its task as if it had ended at
  // once. Kept out of line, so that `RunTask`, which passes it by for a plain task, stays small.
  ABSL_ATTRIBUTE_NOINLINE void FinishPendingAttempt(std::shared_ptr<PendingAttempt>& pending,
                                                    ReadyTasks& ready);

  // The one way from an attempt's end to the task's: completes the task with what attempt
  // `attempt` returned, or returns false when another attempt follows. A value in time goes
  // straight on to `CompleteWithValue`; anything else takes the outcome `AfterAttempt` gives.
  // Both ways agree by construction: the test for a value in time is `AfterAttempt`'s own
  // (`IsValueInTime`), and `AfterAttempt` passes such a value on unchanged.
  bool CompleteAttempt(Task& task, int attempt, Attempted attempted, ReadyTasks& ready);
  // Reports the task's outcome, and on success advances the execution past the node.
  void CompleteTask(Task& task, NodeOutcome result, ReadyTasks& ready);
  // `CompleteWithValue` as a call, for the rarer ends (a retry, a fallback, a pending attempt's
  // end); the usual end, a value in time, has it inlined.
  ABSL_ATTRIBUTE_NOINLINE void CompleteWithValueOutOfLine(Task& task, NodeValue&& value,
                                                          ReadyTasks& ready);
  // Reports the node's value when it reports, and advances the execution past the node. The value
  // comes as its two members, the context being `nullptr` itself on the usual end: a `NodeValue` or
  // an empty context made only to be moved from would still be destroyed.
  template <typename ValueContext>
  ABSL_ATTRIBUTE_ALWAYS_INLINE void CompleteWithValue(Task& task, std::shared_ptr<BaseData>&& data,
                                                      ValueContext&& value_context,
                                                      ReadyTasks& ready);

  const GraphPlan& plan() const { return advancer_.plan(); }

  const std::unique_ptr<CompiledGraphInterface> graph_;
  const ExecutionAdvancer advancer_;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  RingQueue<Task> queue_ ABSL_GUARDED_BY(queue_mutex_);
  // Steps of streamed executions' inputs that have something, taken before the tasks.
  RingQueue<InputStep> input_steps_ ABSL_GUARDED_BY(queue_mutex_);
  size_t idle_workers_ ABSL_GUARDED_BY(queue_mutex_) = 0;
  // The sizes of `queue_` and `input_steps_` together, written under `queue_mutex_` and read
  // without it.
  std::atomic<size_t> queued_{0};
  // Attempts that nodes left pending and have not ended yet.
  int64_t pending_attempts_ ABSL_GUARDED_BY(queue_mutex_) = 0;
  std::condition_variable attempts_cv_;
  // Ends of attempts that came after a stop, dropped by the stopping thread.
  std::vector<std::shared_ptr<PendingAttempt>> ended_after_stop_ ABSL_GUARDED_BY(queue_mutex_);
  // Set by `Stop` (under both mutexes), cleared by `Start`.
  std::atomic<bool> stop_{false};
  // Counts the stops, so that work let go by one `Stop` never resumes after a `Start`.
  std::atomic<uint64_t> generation_{0};

  std::mutex registry_mutex_;
  ExecutionRegistry<Execution> executions_ ABSL_GUARDED_BY(registry_mutex_);

  StreamThreadPool stream_threads_;
  const std::shared_ptr<ExecutionPool> pool_ = std::make_shared<ExecutionPool>();
};

}  // namespace velkara::graphs::executor_internal

#endif  // VELKARA_GRAPHS_EXECUTORS_INTERNAL_SCHEDULER_H_
