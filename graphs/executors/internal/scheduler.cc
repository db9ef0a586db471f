#include "graphs/executors/internal/scheduler.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>

#include "absl/base/optimization.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "graphs/executors/internal/execution_id_hash.h"
#include "graphs/node_stop_token.h"
#include "graphs/telemetry/graph_tracer.h"
#include "graphs/telemetry/instrumented_data_stream.h"
#include "graphs/telemetry/instrumented_node.h"
#include "library/common/recycled_block_allocator.h"
#include "library/core/ready_callbacks.h"

namespace velkara::graphs::executor_internal {
namespace {

// Hands an execution back to its pool when its last holder lets go.
struct ReturnToPool {
  std::shared_ptr<ExecutionPool> pool;
  void operator()(Execution* execution) const { pool->Give(std::unique_ptr<Execution>(execution)); }
};

// A kept execution of `pool` made new, or else a new one; it goes back to `pool` when its last
// holder lets go. Here rather than with the pool: the deleter's type is this file's own, which lets
// the shared pointer's making be inlined into `Attach`, as it is made for every execution.
std::shared_ptr<Execution> NewExecution(const std::shared_ptr<ExecutionPool>& pool,
                                        const GraphPlan& plan, const std::string& graph_id,
                                        const std::string& id, size_t hash, uint64_t generation) {
  std::unique_ptr<Execution> execution = pool->Take();
  if (execution != nullptr) {
    execution->Restart(graph_id, id, hash, generation);
  } else {
    execution = std::make_unique<Execution>(plan, graph_id, id, hash, generation);
  }
  // The control block comes from recycled memory too: one is made for every execution.
  return std::shared_ptr<Execution>(execution.release(), ReturnToPool{pool},
                                    library::RecycledBlockAllocator<Execution>());
}

}  // namespace

Scheduler::Scheduler(const CompiledGraphInterface& graph, size_t max_running_stream_threads,
                     size_t max_stream_threads)
    : graph_(graph),
      advancer_(graph_),
      stream_threads_(max_running_stream_threads, max_stream_threads,
                      "stream threads of the executor"),
      input_threads_(max_running_stream_threads, max_stream_threads,
                     "input threads of the executor") {}

void Scheduler::Start() {
  // The pools first: an execution accepted once the stop is cleared may submit a read at once.
  stream_threads_.Start();
  input_threads_.Start();
  std::lock_guard<std::mutex> registry_lock(registry_mutex_);
  std::lock_guard<std::mutex> queue_lock(queue_mutex_);
  stop_.store(false, std::memory_order_release);
}

void Scheduler::StopThreads() {
  // One grace for both pools: a thread of either may be in a stream call that never returns.
  const auto let_go_after = std::chrono::steady_clock::now() + StreamThreadPool::kStopGrace;
  input_threads_.Stop(let_go_after);
  stream_threads_.Stop(let_go_after);
}

void Scheduler::Stop() {
  BlockQueue<Task, kTaskBlock> dropped;  // Released outside the locks.
  std::vector<std::shared_ptr<Execution>> live;
  {
    std::lock_guard<std::mutex> registry_lock(registry_mutex_);
    {
      std::lock_guard<std::mutex> queue_lock(queue_mutex_);
      stop_.store(true, std::memory_order_release);
      generation_.fetch_add(1, std::memory_order_acq_rel);
      dropped.Swap(queue_);
      NoteQueueSize();
    }
    executions_.ForEach(
        [&](const std::shared_ptr<Execution>& execution) { live.push_back(execution); });
  }
  queue_cv_.notify_all();
  absl::flat_hash_set<std::shared_ptr<InputStream<std::string>>> replays;  // Let go unlocked.
  {
    std::lock_guard<std::mutex> lock(replays_mutex_);
    replays.swap(replays_);
  }
  for (const auto& execution : live) {
    // A node waiting on a remote service would otherwise hold the worker that `Stop` joins.
    execution->context.StopNodes();
    Collect(execution);
  }
}

void Scheduler::WaitForPendingAttempts() {
  std::vector<std::shared_ptr<PendingAttempt>> late;  // Released outside the lock.
  {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    attempts_cv_.wait(lock,
                      [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return pending_attempts_ == 0; });
    late.swap(ended_after_stop_);
  }
}

void Scheduler::QueueFinish(std::shared_ptr<PendingAttempt> attempt) {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  // Notified under the lock: once the count is 0, a stopping executor may be gone the moment the
  // lock is released.
  if (--pending_attempts_ == 0) attempts_cv_.notify_all();
  if (stop_.load(std::memory_order_relaxed)) {
    // Its execution ended on the stop; the attempt is dropped by the stopping thread, never by a
    // client's thread.
    ended_after_stop_.push_back(std::move(attempt));
    return;
  }
  Task task;
  task.finishing = std::move(attempt);
  queue_.PushBack(std::move(task));
  NoteQueueSize();
  if (idle_workers_ > 0) queue_cv_.notify_one();
}

std::shared_ptr<Execution> Scheduler::Attach(const std::string& id,
                                             const std::shared_ptr<ResultStreamQueue>& stream) {
  const size_t hash = HashExecutionId(id);
  // Made before the lock, which finishing executions take too, so that one look-up both finds a
  // live execution of the id and registers the new one in its absence. Joining a live id, the
  // rare case, hands the new one straight back.
  std::shared_ptr<Execution> created = NewExecution(pool_, plan(), graph_.id(), id, hash,
                                                    generation_.load(std::memory_order_acquire));
  CHECK(created != nullptr) << "Execution context cannot be null";
  created->AttachFirst(stream);
  std::lock_guard<std::mutex> lock(registry_mutex_);
  if (stop_.load(std::memory_order_acquire)) return nullptr;
  // Read under the lock that `Stop` holds while it counts a stop.
  created->generation = generation_.load(std::memory_order_acquire);
  ExecutionRegistry<Execution>::Entry& entry = executions_.Place(created->id, hash);
  if (entry.execution == nullptr) {
    executions_.Fill(entry, created);
    return created;
  }
  // Held past the replacement: the registry's may be the last hold, and the execution must not
  // go back to the pool while its mutex is held here.
  const std::shared_ptr<Execution> existing = entry.execution;
  {
    std::lock_guard<std::mutex> collect_lock(existing->collect_mutex);
    // One that is ending but not yet released counts as gone.
    if (!existing->finished) {
      existing->joined.push_back(stream);
      existing->context.IncrementTasks();
      return existing;
    }
  }
  entry.execution = created;
  return created;
}

std::shared_ptr<Execution> Scheduler::Find(const std::string& id) {
  std::lock_guard<std::mutex> lock(registry_mutex_);
  return executions_.Find(id, HashExecutionId(id));
}

void Scheduler::TaskDone(const std::shared_ptr<Execution>& execution) {
  if (execution->context.DecrementTasks()) Collect(execution);
}

void Scheduler::Collect(const std::shared_ptr<Execution>& execution) {
  ExecutionContext& context = execution->context;
  // What one look at the context found; written to the first stream in one step.
  ExecutionContext::ResultBatch items;
  // The wake-ups of readers waiting without a thread, run once the lock is released: a reader may
  // call back into the execution (cancel it, join it) from its wake-up, which takes this lock.
  // Declared before the lock, so that they run after it is released on every way out.
  std::optional<library::ReadyCallbacks::Batch> wake_ups;
  {
    std::lock_guard<std::mutex> lock(execution->collect_mutex);
    if (execution->finished) return;
    if (!context.IsCancelled() && !Abandoned(execution->generation)) {
      const bool done = context.TakeErrorsAndOutputs(items) == ExecutionContext::Collected::kDone;
      if (context.IsRecording()) {
        execution->collected.insert(execution->collected.end(), items.begin(), items.end());
      }
      if (!done) {
        // Whoever changes the execution next collects again. The items go in under the lock,
        // which keeps the order of the results and keeps them ahead of the end.
        if (!items.empty()) execution->stream->Append(absl::MakeSpan(items), false, wake_ups);
        return;
      }
    }
    execution->finished = true;
  }
  Finish(execution, absl::MakeSpan(items));
}

bool Scheduler::FinishWithLastOutput(const std::shared_ptr<Execution>& execution,
                                     ResultItem& output) {
  ExecutionContext& context = execution->context;
  ExecutionContext::ResultBatch items;
  {
    std::lock_guard<std::mutex> lock(execution->collect_mutex);
    if (execution->finished || context.IsCancelled() || Abandoned(execution->generation) ||
        !context.TakeLastTaskLocked()) {
      return false;
    }
    // Nothing is pending any more: whatever waits is taken, and the output follows it. Usually
    // nothing waits, and the output goes to the stream by itself.
    if (context.HasWaitingResultsLocked()) {
      context.TakeErrorsAndOutputs(items);
      items.push_back(std::move(output));
    }
    if (context.IsRecording()) {
      if (items.empty()) {
        execution->collected.push_back(output);
      } else {
        execution->collected.insert(execution->collected.end(), items.begin(), items.end());
      }
    }
    execution->finished = true;
  }
  context.NotifyIdle();
  Finish(execution, items.empty() ? absl::MakeSpan(&output, 1) : absl::MakeSpan(items));
  return true;
}

void Scheduler::Finish(const std::shared_ptr<Execution>& execution,
                       absl::Span<ResultItem> last_items) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  // Released before the streams end, so that a caller who has seen the end and reuses the id
  // gets a fresh execution.
  {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    executions_.Erase(*execution);
  }
  execution->stream->Append(last_items, /*close=*/true);
  for (const auto& joined : execution->joined) joined->Close();
  if (execution->context.IsRecording()) {
    EndExecutionSpan(execution, std::move(execution->collected));
  }
}

bool Scheduler::QueueStartTasks(std::shared_ptr<Execution> execution,
                                std::shared_ptr<BaseData> item, bool hand_over) {
  ExecutionContext& context = execution->context;
  // Without a recording tracer nobody reads a value's context: the input carries none.
  NodeValue input{std::move(item),
                  context.IsRecording()
                      ? MakeNodeExecutionContext(context.ExecutionSpan(), context.ExecutionSpan(),
                                                 execution->id)
                      : nullptr};
  const size_t count = plan().start_nodes().size();
  size_t wake;
  {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    const bool abandoned = Abandoned(execution->generation);
    if (abandoned || count == 0) {
      lock.unlock();
      if (hand_over) TaskDone(execution);
      return !abandoned;
    }
    // Counted before any of them can run: no worker takes them before the lock is released.
    if (count > 1 || !hand_over) context.IncrementTasks(hand_over ? count - 1 : count);
    for (size_t i = 0; i < count; ++i) {
      // Built in its slot, so that no task is moved or destroyed on the way.
      Task& task = queue_.EmplaceBack();
      task.node = plan().start_nodes()[i];
      // The last task takes the share and the input themselves.
      if (i + 1 == count) {
        task.execution = std::move(execution);
        task.inputs.push_back(std::move(input));
      } else {
        task.execution = execution;
        task.inputs.push_back(input);
      }
    }
    NoteQueueSize();
    wake = std::min(count, idle_workers_);
  }
  for (size_t i = 0; i < wake; ++i) queue_cv_.notify_one();
  return true;
}

namespace {

// The execution that a reading step holds through its pool, as a shared pointer of its own.
std::shared_ptr<Execution> HeldExecution(const StreamThreadPool::Job& job) {
  return std::shared_ptr<Execution>(job.held(), static_cast<Execution*>(job.held().get()));
}

}  // namespace

// A reading whose steps reach the scheduler by plain pointer and the pools by handle (see
// scheduler.h), so that its wake-up holds nothing of the scheduler.
class Scheduler::PoolReading : public ReadyReading {
 protected:
  explicit PoolReading(Scheduler& scheduler)
      : scheduler_(&scheduler),
        input_threads_(scheduler.input_threads_.handle()),
        stream_threads_(scheduler.stream_threads_.handle()) {}

  // The stream threads for a step that may wait in a stream that cannot tell, else the input
  // threads.
  const StreamThreadPool::Handle& Threads(bool blocking) const {
    return blocking ? stream_threads_ : input_threads_;
  }

  Scheduler* const scheduler_;

 private:
  const StreamThreadPool::Handle input_threads_;
  const StreamThreadPool::Handle stream_threads_;
};

// A streamed execution's input being read. The wake-up holds this and nothing else: the input
// is held by its execution, and the execution and the executor may end while the input is silent.
class Scheduler::InputReading final : public PoolReading {
 public:
  InputReading(Scheduler& scheduler, const std::shared_ptr<Execution>& execution,
               const std::shared_ptr<InputItems>& items)
      : PoolReading(scheduler), execution_(execution), items_(items) {}

  // Queues a step of the reading: on the stream threads with `blocking`, else on the input
  // threads. The step holds `items` and this reading; the execution is the pool's held share.
  absl::Status SubmitStep(std::shared_ptr<Execution> execution, std::shared_ptr<InputItems> items,
                          std::shared_ptr<InputReading> self, bool blocking,
                          StreamThreadPool::OnRefusal on_refusal) const {
    Scheduler* const scheduler = scheduler_;
    return Threads(blocking).Submit(
        [scheduler, items = std::move(items), self = std::move(self), blocking](
            StreamThreadPool::Job& job) { scheduler->ReadInputStep(items, self, job, blocking); },
        std::move(execution), on_refusal);
  }

 private:
  void Wake(std::shared_ptr<ReadyReading> self) override {
    std::shared_ptr<Execution> execution = execution_.lock();
    std::shared_ptr<InputItems> items = items_.lock();
    if (execution == nullptr || items == nullptr) return;
    // Refused only once the executor has stopped, which has ended the execution; a step whose
    // thread the system refuses waits for one that comes free.
    (void)SubmitStep(std::move(execution), std::move(items),
                     std::static_pointer_cast<InputReading>(std::move(self)), /*blocking=*/false,
                     StreamThreadPool::OnRefusal::kWait);
  }

  const std::weak_ptr<Execution> execution_;
  const std::weak_ptr<InputItems> items_;
};

// A replay of a collected text stream, read to its end so that the execution span can end. The
// replay is held by the scheduler's `replays_` while it is read: its wake-up holds only this.
class Scheduler::ReplayReading final : public PoolReading {
 public:
  ReplayReading(Scheduler& scheduler, const std::shared_ptr<InputStream<std::string>>& replay)
      : PoolReading(scheduler), replay_(replay) {}

  std::shared_ptr<InputStream<std::string>> replay() const { return replay_.lock(); }

  absl::Status SubmitStep(std::shared_ptr<ReplayReading> self, bool blocking,
                          StreamThreadPool::OnRefusal on_refusal) const {
    Scheduler* const scheduler = scheduler_;
    return Threads(blocking).Submit(
        [scheduler, self = std::move(self), blocking](StreamThreadPool::Job& job) {
          scheduler->ReadReplayStep(self, job, blocking);
        },
        nullptr, on_refusal);
  }

 private:
  void Wake(std::shared_ptr<ReadyReading> self) override {
    (void)SubmitStep(std::static_pointer_cast<ReplayReading>(std::move(self)), /*blocking=*/false,
                     StreamThreadPool::OnRefusal::kWait);
  }

  const std::weak_ptr<InputStream<std::string>> replay_;
};

void Scheduler::ReadInput(const std::shared_ptr<Execution>& execution,
                          const std::shared_ptr<InputItems>& items) {
  {
    std::lock_guard<std::mutex> lock(execution->collect_mutex);
    execution->inputs.push_back(items);
  }
  // The pending count goes on with the reading. Read on a thread of the executor's, never on the
  // host's that calls.
  auto reading = std::make_shared<InputReading>(*this, execution, items);
  StartReading(reading, *items,
               [&](bool blocking) { SubmitInputStep(execution, items, reading, blocking); });
}

void Scheduler::SubmitInputStep(std::shared_ptr<Execution> execution,
                                std::shared_ptr<InputItems> items,
                                std::shared_ptr<InputReading> reading, bool blocking) {
  InputReading& step = *reading;
  const absl::Status submitted = step.SubmitStep(execution, std::move(items), std::move(reading),
                                                 blocking, StreamThreadPool::OnRefusal::kGiveBack);
  if (submitted.ok()) return;
  if (!absl::IsFailedPrecondition(submitted)) {
    // The system refused a thread: the input ends here, and the host learns why.
    execution->context.PushError(std::make_shared<Error>(absl::InternalError(
        absl::StrCat("Failed to start a stream thread: ", submitted.message()))));
    Collect(execution);
  }
  TaskDone(execution);
}

void Scheduler::ReadInputStep(const std::shared_ptr<InputItems>& items,
                              const std::shared_ptr<InputReading>& reading,
                              StreamThreadPool::Job& job, bool blocking) {
  // Valid while the job runs, up to a stream call that the pool let go.
  Execution& execution = *static_cast<Execution*>(job.held().get());
  ExecutionContext& context = execution.context;
  const auto keep_going = [&] {
    return !Abandoned(execution.generation) && !context.IsCancelled();
  };
  const auto on_item = [&](absl::StatusOr<ResultItem> item) {
    if (!keep_going()) return false;
    if (!item.ok()) {
      context.PushError(std::make_shared<Error>(std::move(item).status()));
      Collect(HeldExecution(job));
      return false;
    }
    if (*item == nullptr) {
      context.PushError(std::make_shared<Error>(
          absl::InvalidArgumentError("Input stream yielded a null value.")));
      Collect(HeldExecution(job));
      return true;
    }
    return QueueStartTasks(HeldExecution(job), *std::move(item));
  };
  const auto hand_on = [&](bool to_blocking) {
    SubmitInputStep(HeldExecution(job), items, reading, to_blocking);
  };
  // The pending count goes on with the reading until it ends here.
  if (ReadWhileReady<ResultItem>(reading, *items, job, blocking, keep_going, on_item, hand_on) ==
      StepEnd::kEnded) {
    TaskDone(HeldExecution(job));
  }
}

void Scheduler::WorkerLoop() {
  ReadyTasks ready;
  // Holds the task being run. Reused unless a node still holds it.
  std::shared_ptr<PendingAttempt> current = NewAttempt();
  while (true) {
    if (ready.in_task && ready.more.empty() && TakeInHand()) {
      if (stop_.load(std::memory_order_acquire)) return;
      ready.in_task = false;
      RunTask(current, ready);
      continue;
    }
    if (!ready.in_task) {
      if (current == nullptr || current.use_count() != 1) {
        current = NewAttempt();
      } else {
        current->task.Clear();
      }
    }
    size_t wake = 0;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      // Successors found by the last task are queued and the next task taken under one lock. A
      // successor queued here needs no wake-up of its own: this worker takes a task right away.
      if (stop_.load(std::memory_order_relaxed)) return;
      const size_t pushed = ready.more.size() + (ready.in_task ? 1 : 0);
      if (ready.in_task) queue_.PushBack(std::move(current->task));
      ready.in_task = false;
      for (Task& task : ready.more) queue_.PushBack(std::move(task));
      ready.more.clear();
      while (queue_.empty() && !stop_.load(std::memory_order_relaxed)) {
        ++idle_workers_;
        queue_cv_.wait(lock);
        --idle_workers_;
      }
      if (stop_.load(std::memory_order_relaxed)) return;
      queue_.PopFront(current->task);
      NoteQueueSize();
      // One worker per further task queued here.
      wake = pushed > 1 ? pushed - 1 : 0;
      // Or one to pass on work left waiting.
      if (wake == 0 && queued_.load(std::memory_order_relaxed) > 0) wake = 1;
      wake = std::min(wake, idle_workers_);
    }
    for (size_t i = 0; i < wake; ++i) queue_cv_.notify_one();
    RunTask(current, ready);
  }
}

std::shared_ptr<PendingAttempt> Scheduler::NewAttempt() {
  return std::allocate_shared<PendingAttempt>(library::RecycledBlockAllocator<PendingAttempt>(),
                                              this);
}

ABSL_ATTRIBUTE_ALWAYS_INLINE void Scheduler::RunTask(std::shared_ptr<PendingAttempt>& holder,
                                                     ReadyTasks& ready) {
  Task& task = holder->task;
  if (task.finishing != nullptr) {
    std::shared_ptr<PendingAttempt> finishing = std::move(task.finishing);
    FinishPendingAttempt(finishing, ready);
    if (ready.in_task) task = std::move(finishing->task);
    return;
  }
  // A cancelled execution's count is no longer consulted, so a dropped task is not counted down.
  if (task.execution->context.IsCancelled()) return;
  std::optional<Attempted> attempted;
  if (StartAttempt(holder, 0, attempted, ready)) return;
  RunAttempts(holder, 0, std::move(attempted), ready);
}

void Scheduler::RunAttempts(std::shared_ptr<PendingAttempt>& holder, int attempt,
                            std::optional<Attempted> attempted, ReadyTasks& ready) {
  while (true) {
    if (!attempted.has_value()) {
      if (holder->task.execution->context.IsCancelled()) {
        TaskDone(holder->task.execution);
        return;
      }
      // Done when the value came in time (the task is complete) or the task went with the
      // pending attempt, which another thread may be finishing already.
      if (StartAttempt(holder, attempt, attempted, ready)) return;
    }
    const bool completed = CompleteAttempt(holder->task, attempt, *std::move(attempted), ready);
    attempted.reset();
    if (completed) return;
    ++attempt;
  }
}

bool Scheduler::CompleteAttempt(Task& task, int attempt, Attempted attempted, ReadyTasks& ready) {
  ExecutionContext& context = task.execution->context;
  if (!attempted.threw && IsValueInTime(attempted.result, context)) {
    CompleteWithValueOutOfLine(task, *std::move(attempted.result), ready);
    return true;
  }
  std::optional<NodeOutcome> outcome =
      attempted.threw ? NodeOutcome(std::move(attempted.result).status())
                      : AfterAttempt(*plan().node(task.node).node, FirstInputContext(task.inputs),
                                     context, attempt, std::move(attempted.result));
  if (!outcome.has_value()) return false;
  CompleteTask(task, *std::move(outcome), ready);
  return true;
}

bool Scheduler::StartAttempt(std::shared_ptr<PendingAttempt>& holder, int attempt,
                             std::optional<Attempted>& attempted, ReadyTasks& ready) {
  // The attempt is reused unless a node still holds it.
  if (holder.use_count() != 1) {
    std::shared_ptr<PendingAttempt> fresh = NewAttempt();
    fresh->task = std::move(holder->task);
    holder = std::move(fresh);
  }
  PendingAttempt& pending = *holder;
  Task& task = pending.task;
  Execution& execution = *task.execution;
  ExecutionContext& context = execution.context;
  const PlanNode& node = plan().node(task.node);
  // `pending.data` is empty: every attempt empties it on its way out.
  const absl::Status begun =
      context.IsRecording()
          ? node.decorator->BeginWithTracer(task.inputs.span(), execution.id,
                                            context.ExecutionSpan(), *context.tracer(), pending.run,
                                            pending.data)
          // A node that gets one attempt needs its inputs no more once it has them: only a retry
          // reads them again.
          : node.decorator->BeginWithoutSpan(task.inputs.span(), /*take=*/node.attempts == 1,
                                             pending.run, pending.data);
  if (!begun.ok()) {
    attempted.emplace(Attempted{begun});
    return false;
  }

  // Set before the call: the node may end the attempt on another thread before it returns.
  pending.attempt = attempt;
  pending.handover.store(PendingAttempt::kRunning, std::memory_order_relaxed);
  NodeDone& done = pending.NextDone();
  bool threw = false;
  // Put back below, on every path: the call cannot leave the lambda by an exception.
  NodeStopSource* const outer_source = SwapNodeStopSource(&context.NodeStopToken());
  // Returned in place: a result assigned into a slot made empty first costs status checks.
  std::optional<NodeResult> result = [&]() -> std::optional<NodeResult> {
    try {
      std::optional<opentelemetry::trace::Scope> span_scope;
      if (pending.run.span != nullptr) span_scope.emplace(pending.run.span);
      return node.node->ProcessAsync(pending.data, done);
    } catch (...) {
      threw = true;
      return CaughtExceptionStatus(node.node->id());
    }
  }();
  SwapNodeStopSource(outer_source);
  if (threw) {
    pending.data.clear();
    InstrumentedNodeDecorator::EndThrown(pending.run);
    attempted.emplace(Attempted{std::move(*result).status(), /*threw=*/true});
    return false;
  }
  if (!result.has_value()) {
    RegisterPending(holder);
    return true;
  }
  pending.data.clear();
  // The usual end without a span, a value in time, goes straight on: as `End` and
  // `CompleteAttempt` would, with nothing to build.
  if (pending.run.span == nullptr && IsValueInTime(*result, context)) {
    CompleteWithValue(pending.task, *std::move(*result), nullptr, ready);
    return true;
  }
  attempted.emplace(Attempted{node.decorator->End(pending.run, *std::move(result))});
  return false;
}

void Scheduler::RegisterPending(std::shared_ptr<PendingAttempt>& holder) {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    ++pending_attempts_;
  }
  holder->LeavePending(holder);
}

ABSL_ATTRIBUTE_NOINLINE void Scheduler::FinishPendingAttempt(
    std::shared_ptr<PendingAttempt>& pending, ReadyTasks& ready) {
  const Task& task = pending->task;
  const int attempt = pending->attempt;
  ExecutionContext& context = task.execution->context;
  const PlanNode& node = plan().node(task.node);
  NodeFinish finish = std::move(pending->finish);
  Attempted attempted;
  if (context.IsCancelled()) {
    // Nobody reads a late result: the node's end is not run (it may read a whole reply).
    attempted.result = absl::CancelledError("Operation cancelled");
    InstrumentedNodeDecorator::EndCancelled(pending->run);
  } else {
    try {
      NodeStopTokenScope stop_scope(context.NodeStopToken());
      std::optional<opentelemetry::trace::Scope> span_scope;
      if (pending->run.span != nullptr) span_scope.emplace(pending->run.span);
      NodeResult result = std::move(finish)();
      span_scope.reset();
      attempted.result = node.decorator->End(pending->run, std::move(result));
    } catch (...) {
      InstrumentedNodeDecorator::EndThrown(pending->run);
      attempted = Attempted{CaughtExceptionStatus(node.node->id()), /*threw=*/true};
    }
  }
  finish = nullptr;
  pending->data.clear();
  RunAttempts(pending, attempt, std::move(attempted), ready);
}

void Scheduler::CompleteTask(Task& task, NodeOutcome result, ReadyTasks& ready) {
  ExecutionContext& context = task.execution->context;
  if (!result.ok()) {
    // Moved, not copied: a status shares its message with its copies through a count that
    // ThreadSanitizer cannot see, so the host, who frees the error, must hold the only one.
    context.PushError(std::make_shared<Error>(std::move(result).status()));
    Collect(task.execution);
    TaskDone(task.execution);
    return;
  }
  if (!result->has_value() || (*result)->data == nullptr) {
    TaskDone(task.execution);
    return;
  }
  CompleteWithValueOutOfLine(task, *std::move(*result), ready);
}

ABSL_ATTRIBUTE_NOINLINE void Scheduler::CompleteWithValueOutOfLine(Task& task, NodeValue&& value,
                                                                   ReadyTasks& ready) {
  CompleteWithValue(task, std::move(value.data), std::move(value.context), ready);
}

template <typename ValueContext>
ABSL_ATTRIBUTE_ALWAYS_INLINE void Scheduler::CompleteWithValue(Task& task,
                                                               std::shared_ptr<BaseData>&& data,
                                                               ValueContext&& value_context,
                                                               ReadyTasks& ready) {
  ExecutionContext& context = task.execution->context;
  const PlanNode& node = plan().node(task.node);
  if (node.reports) {
    ResultItem output = ValueForConsumer(data);
    if (node.edges.empty() && FinishWithLastOutput(task.execution, output)) return;
    context.PushOutputResult(std::move(output));
    Collect(task.execution);
  }
  if (node.has_conditions) {
    absl::Status checked = advancer_.CheckConditions(task.node, data, ready.failed_targets);
    if (!checked.ok()) {
      context.PushError(std::make_shared<Error>(std::move(checked)));
      Collect(task.execution);
      TaskDone(task.execution);
      return;
    }
  }
  if (advancer_.AdvanceExecution(task, std::move(data), std::forward<ValueContext>(value_context),
                                 ready)) {
    context.NotifyIdle();
    Collect(task.execution);
  }
}

void Scheduler::EndExecutionSpan(const std::shared_ptr<Execution>& execution,
                                 std::vector<std::shared_ptr<BaseData>> collected) {
  ExecutionContext& context = execution->context;
  // Without a recording span nobody can see the span or the texts.
  if (!context.IsRecording()) return;
  if (collected.empty()) {
    context.EndExecutionSpan({});
    return;
  }
  std::vector<std::shared_ptr<BaseData>> observed =
      telemetry::RegisterCompletionCallbackForData<std::string>(
          collected,
          [execution](const std::vector<std::string_view>& texts) {
            execution->context.EndExecutionSpan(texts);
          },
          context.ExecutionSpan());
  for (const std::shared_ptr<BaseData>& value : observed) {
    auto text_stream = std::dynamic_pointer_cast<DataStream<std::string>>(value);
    if (text_stream == nullptr) continue;
    std::shared_ptr<InputStream<std::string>> replay = text_stream->stream();
    {
      std::lock_guard<std::mutex> lock(replays_mutex_);
      if (Abandoned(execution->generation)) return;
      replays_.insert(replay);
    }
    auto reading = std::make_shared<ReplayReading>(*this, replay);
    StartReading(reading, *replay, [&](bool blocking) { SubmitReplayStep(reading, blocking); });
  }
}

void Scheduler::SubmitReplayStep(std::shared_ptr<ReplayReading> reading, bool blocking) {
  ReplayReading& step = *reading;
  const absl::Status submitted =
      step.SubmitStep(reading, blocking, StreamThreadPool::OnRefusal::kGiveBack);
  if (submitted.ok() || absl::IsFailedPrecondition(submitted)) return;
  LOG(WARNING) << "An execution span stays open: failed to start a stream thread: "
               << submitted.message();
  if (std::shared_ptr<InputStream<std::string>> replay = reading->replay()) ForgetReplay(replay);
}

void Scheduler::ReadReplayStep(const std::shared_ptr<ReplayReading>& reading,
                               StreamThreadPool::Job& job, bool blocking) {
  std::shared_ptr<InputStream<std::string>> replay = reading->replay();
  if (replay == nullptr) return;  // Let go by a stop.
  const auto keep_going = [&] { return !job.Stopped(); };
  const auto on_item = [](const absl::StatusOr<std::string>& text) { return text.ok(); };
  const auto hand_on = [&](bool to_blocking) { SubmitReplayStep(reading, to_blocking); };
  if (ReadWhileReady<std::string>(reading, *replay, job, blocking, keep_going, on_item, hand_on) ==
      StepEnd::kEnded) {
    ForgetReplay(replay);
  }
}

void Scheduler::ForgetReplay(const std::shared_ptr<InputStream<std::string>>& replay) {
  decltype(replays_)::node_type released;  // Destroyed outside the lock.
  std::lock_guard<std::mutex> lock(replays_mutex_);
  released = replays_.extract(replay);
}

}  // namespace velkara::graphs::executor_internal
