#ifndef VELKARA_GRAPHS_EXECUTORS_INTERNAL_SCHEDULER_H_
#define VELKARA_GRAPHS_EXECUTORS_INTERNAL_SCHEDULER_H_

// The working part of `GraphExecutor`: the queue of ready node tasks that its workers take, the
// live executions, the reading of streamed inputs, the attempts at nodes (with retries, fallbacks
// and attempts left pending) and the collection of every execution's results into its streams.
// `GraphExecutor` owns the worker threads and runs `WorkerLoop` on each.
//
// The life of a task, and the unit that holds each step:
//   submitted  `Execute` registers an execution (`Attach`, execution_registry.h, in an
//              `Execution` from execution_pool.h) and queues one `Task` (task.h) per start node
//              (`QueueStartTasks`). A streamed execution's input is armed by `ReadInput` on the
//              caller's thread and read by `ReadInputStep` on a pool thread (ready_reading.h, which
//              also gives the whole reading design, and stream_thread_pool.h), which queues the
//              start nodes per item: reading never happens on a worker.
//   queued     One first-in first-out `BlockQueue` of tasks (block_queue.h) shared by every
//              execution, with the ends of attempts that nodes left pending (`QueueFinish`) in the
//              same line.
//   attempted  A worker takes the oldest task (`WorkerLoop`) and makes attempts at its node
//              (`RunTask`, `StartAttempt`, `RunAttempts`), with retries and fallbacks as the node's
//              configuration says; an attempt left pending is held by a `PendingAttempt`
//              (pending_attempt.h) until its end comes back through the queue.
//   advanced   The node's value is reported when the node reports, and the `ExecutionAdvancer`
//              (execution_advancer.h, over the `GraphPlan` of graph_plan.h) gives the successors
//              whose inputs are complete (`TaskInputs`, task_inputs.h); the first runs in hand on
//              the same worker when nothing waits in the queue, the others are queued.
//   collected  Outputs and errors wait in the execution's context and are moved into its
//              `ResultStreamQueue` (result_stream.h) by `Collect`, on whichever thread made them;
//              the last task's end closes the streams and unregisters the execution (`Finish`).
//
// The jobs on its pools' threads reach the scheduler by plain pointer: a pool runs jobs only until
// `StopThreads`, which the executor calls before it lets go of the scheduler, and a job's thread
// that the stop lets go (still in a stream call) touches nothing of it again. The wake-ups of
// silent streams never hold the scheduler: they queue through the pools' handles. The graph is the
// executor's, which outlives the scheduler's use of it.
//
// Lock order: `registry_mutex_`, then an execution's `collect_mutex` (its context's mutex), then
// `queue_mutex_`.
//
// Example:
//   auto scheduler = std::make_unique<Scheduler>(*graph, 4, 4096);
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
#include "absl/container/flat_hash_set.h"
#include "absl/types/span.h"
#include "graphs/compiled_graph.h"
#include "graphs/executors/internal/block_queue.h"
#include "graphs/executors/internal/execution_advancer.h"
#include "graphs/executors/internal/execution_pool.h"
#include "graphs/executors/internal/execution_registry.h"
#include "graphs/executors/internal/graph_plan.h"
#include "graphs/executors/internal/pending_attempt.h"
#include "graphs/executors/internal/ready_reading.h"
#include "graphs/executors/internal/result_stream.h"
#include "graphs/executors/internal/stream_thread_pool.h"
#include "graphs/executors/internal/task.h"
#include "graphs/executors/node_execution.h"
#include "graphs/schema/data_schema.h"
#include "library/core/stream.h"

namespace velkara::graphs::executor_internal {

class Scheduler final : public AttemptQueue {
 public:
  using ResultItem = std::shared_ptr<BaseData>;
  using InputItems = InputStream<ResultItem>;

  // At most `max_running_stream_threads` stream threads run outside stream calls and
  // `max_stream_threads` exist at once (see `StreamThreadPool`).
  // `graph` outlives the scheduler.
  Scheduler(const CompiledGraphInterface& graph, size_t max_running_stream_threads,
            size_t max_stream_threads);

  StreamThreadPool& stream_threads() { return stream_threads_; }

  // --- Starting and stopping.

  // Accepts executions again, and starts the threads' pools.
  void Start();
  // Stops the workers and ends every live execution, closing its streams. Queued tasks are dropped
  // without being counted down: their executions end on the stop instead.
  void Stop();
  // Stops the pools of threads that read streams, joining every thread but those still in a
  // stream call `StreamThreadPool::kStopGrace` after the call, which are let go. Called once the
  // workers are joined; after it no job of the pools touches the scheduler.
  void StopThreads();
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
  // Reads the input of a streamed execution without holding a thread while the input is silent.
  // An input that can tell when it has something (the library's own streams) is read by a thread
  // of `input_threads_` once it has, several items a step, which then waits again; an input that
  // cannot tell (a host's) is waited in by a thread of `stream_threads_`. No worker ever reads an
  // input: even an input that has told may wait in `HasNext` for the rest of its source. The
  // reading holds one pending count of the execution, released when the input ends, fails (an
  // `Error` with the read's status), or the execution is cancelled or stopped.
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
  // stream has ended. The collector's own replay of each text stream is read as the inputs are (by
  // readiness, or on a stream thread when it cannot tell), so that the span ends even when the
  // host never reads its copy to the end, and nothing collected waits for a stream thread.
  void EndExecutionSpan(const std::shared_ptr<Execution>& execution,
                        std::vector<std::shared_ptr<BaseData>> collected);

  class PoolReading;
  class InputReading;
  class ReplayReading;

  // Hands a step of the input's reading to a thread, from a thread on which the scheduler is
  // alive (the host's, or a pool thread's in a step): when no thread takes it, the reading ends
  // here, with an `Error` when the system refused the thread.
  void SubmitInputStep(std::shared_ptr<Execution> execution, std::shared_ptr<InputItems> items,
                       std::shared_ptr<InputReading> reading, bool blocking);
  // Reads what the input has, queueing the start nodes for every item, then hands the reading back
  // to the input's wake-up. The execution is the job's held share.
  void ReadInputStep(const std::shared_ptr<InputItems>& items,
                     const std::shared_ptr<InputReading>& reading, StreamThreadPool::Job& job,
                     bool blocking);
  // The same for a replay that the execution span waits for.
  void SubmitReplayStep(std::shared_ptr<ReplayReading> reading, bool blocking);
  void ReadReplayStep(const std::shared_ptr<ReplayReading>& reading, StreamThreadPool::Job& job,
                      bool blocking);
  // Lets go of a replay that has been read to its end.
  void ForgetReplay(const std::shared_ptr<InputStream<std::string>>& replay);

  // Whether the only task that the last task made ready may run on this worker right away, without
  // going through the queue: only while the queue is empty, when queueing it and taking the oldest
  // task would take it back anyway. Read without the lock: a task queued meanwhile counts as queued
  // after it, so every task still runs in queue order, and a chain never keeps a worker from tasks
  // that wait.
  bool TakeInHand() const { return queued_.load(std::memory_order_relaxed) == 0; }
  void NoteQueueSize() ABSL_EXCLUSIVE_LOCKS_REQUIRED(queue_mutex_) {
    queued_.store(queue_.size(), std::memory_order_relaxed);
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

  // Tasks per block of the queue: a block of about 17 KB, made in a few microseconds.
  static constexpr size_t kTaskBlock = 128;

  const CompiledGraphInterface& graph_;
  const ExecutionAdvancer advancer_;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  BlockQueue<Task, kTaskBlock> queue_ ABSL_GUARDED_BY(queue_mutex_);
  size_t idle_workers_ ABSL_GUARDED_BY(queue_mutex_) = 0;
  // The size of `queue_`, written under `queue_mutex_` and read without it.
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

  // Replays being read for the execution spans, held here rather than by their wake-ups.
  std::mutex replays_mutex_;
  absl::flat_hash_set<std::shared_ptr<InputStream<std::string>>> replays_
      ABSL_GUARDED_BY(replays_mutex_);

  // Threads that wait in streams that cannot tell (a host's input, a host's text stream).
  StreamThreadPool stream_threads_;
  // Threads that read inputs and replays once they have told they have something. Never the
  // workers: such a stream may still wait for its source, and the workers must never wait.
  StreamThreadPool input_threads_;
  const std::shared_ptr<ExecutionPool> pool_ = std::make_shared<ExecutionPool>();
};

}  // namespace velkara::graphs::executor_internal

#endif  // VELKARA_GRAPHS_EXECUTORS_INTERNAL_SCHEDULER_H_
