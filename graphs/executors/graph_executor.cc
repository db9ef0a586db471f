#include "graphs/executors/graph_executor.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/types/span.h"
#include "glog/logging.h"
#include "graphs/executors/internal/execution_registry.h"
#include "graphs/executors/internal/graph_plan.h"
#include "graphs/executors/internal/result_stream.h"
#include "graphs/executors/internal/ring_queue.h"
#include "graphs/executors/internal/stream_thread_pool.h"
#include "graphs/executors/node_execution.h"
#include "graphs/node_stop_token.h"
#include "graphs/schema/data_stream.h"
#include "graphs/telemetry/graph_tracer.h"
#include "graphs/telemetry/instrumented_data_stream.h"
#include "graphs/telemetry/instrumented_node.h"
#include "library/common/recycled_block_allocator.h"
#include "library/core/ready_callbacks.h"

namespace velkara::graphs {
namespace {

using executor_internal::ExecutionRegistry;
using executor_internal::GraphPlan;
using executor_internal::MakeResultStream;
using executor_internal::ParentEdge;
using executor_internal::PlanEdge;
using executor_internal::PlanNode;
using executor_internal::PlanParent;
using executor_internal::ResultStreamQueue;
using executor_internal::RingQueue;
using executor_internal::StreamThreadPool;
using ResultItem = std::shared_ptr<BaseData>;
using ResultStream = ExecutorInterface::ResultStream;

// A result stream that holds one error and is closed.
std::shared_ptr<ResultStream> ErrorStream(absl::Status status) {
  auto stream = std::make_shared<ResultStreamQueue>();
  ResultItem error = std::make_shared<Error>(std::move(status));
  stream->Append(absl::MakeSpan(&error, 1), /*close=*/true);
  return stream;
}

// The high and low halves of the 128-bit product, folded together.
inline uint64_t MultiplyFold(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

inline uint64_t Load64(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof(word));
  return word;
}

inline uint64_t Load32(const char* p) {
  uint32_t word;
  std::memcpy(&word, p, sizeof(word));
  return word;
}

// The hash of an execution id, taken once per call and kept with the execution, so that the
// registry never hashes the same id twice. Ids come from callers, who may choose them: the hash is
// keyed with a random number drawn once per process, so that no set of ids chosen in advance lands
// in one place of the registry. Two multiplications per 16 bytes; a fresh id has 36.
size_t HashExecutionId(std::string_view id) {
  static const uint64_t kKey = [] {
    std::random_device device;
    return (uint64_t{device()} << 32) ^ device();
  }();
  constexpr uint64_t kOdd1 = 0xa0761d6478bd642f;
  constexpr uint64_t kOdd2 = 0xe7037ed1a0b428db;
  const char* p = id.data();
  size_t left = id.size();
  uint64_t state = kKey ^ MultiplyFold(left ^ kOdd1, kOdd2);
  for (; left > 16; left -= 16, p += 16) {
    state = MultiplyFold(Load64(p) ^ state, Load64(p + 8) ^ kOdd1);
  }
  // The last 1 to 16 bytes, as two words that may overlap; nothing when the id is empty.
  uint64_t a = 0;
  uint64_t b = 0;
  if (left > 8) {
    a = Load64(p);
    b = Load64(p + left - 8);
  } else if (left >= 4) {
    a = Load32(p);
    b = Load32(p + left - 4);
  } else if (left > 0) {
    a = (uint64_t{static_cast<uint8_t>(p[0])} << 16) |
        (uint64_t{static_cast<uint8_t>(p[left / 2])} << 8) | static_cast<uint8_t>(p[left - 1]);
  }
  return MultiplyFold(MultiplyFold(a ^ state, b ^ kOdd1) ^ kOdd2, state ^ left);
}

size_t DefaultWorkerCount() { return std::max<size_t>(4, std::thread::hardware_concurrency()); }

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
  void Release() ABSL_NO_THREAD_SAFETY_ANALYSIS {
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
  absl::InlinedVector<std::shared_ptr<ResultStream>, 1> inputs ABSL_GUARDED_BY(collect_mutex);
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
  std::unique_ptr<Execution> Take() {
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
  void Give(std::unique_ptr<Execution> execution) {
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

// Hands an execution back to its pool when its last holder lets go.
struct ReturnToPool {
  std::shared_ptr<ExecutionPool> pool;
  void operator()(Execution* execution) const { pool->Give(std::unique_ptr<Execution>(execution)); }
};

struct PendingAttempt;

// A task's inputs in parent order: up to two in place, more in a vector. Every task is moved into
// the queue and out of it, so a move is a few plain stores, with no branch on where the inputs are.
class TaskInputs {
 public:
  using Value = NodeValue;
  static constexpr size_t kInline = 2;

  TaskInputs() = default;
  TaskInputs(TaskInputs&& other) noexcept
      : inline_{std::move(other.inline_[0]), std::move(other.inline_[1])},
        spilled_(std::move(other.spilled_)),
        size_(std::exchange(other.size_, 0)) {}
  TaskInputs& operator=(TaskInputs&& other) noexcept {
    inline_[0] = std::move(other.inline_[0]);
    inline_[1] = std::move(other.inline_[1]);
    spilled_ = std::move(other.spilled_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  size_t size() const { return size_; }
  // Makes room for `count` inputs at once when they do not fit in place.
  void reserve(size_t count) {
    if (count > kInline) spilled_.reserve(count);
  }
  // Inlined: run once per node, where a call costs as much as the work.
  // Copies or moves `value` in, as it comes.
  template <typename V>
  ABSL_ATTRIBUTE_ALWAYS_INLINE void push_back(V&& value) {
    if (size_ < kInline) {
      // The place is empty: see `clear`. Each member is taken once; most values carry no
      // context, and the place's is empty already.
      inline_[size_].data = std::forward<V>(value).data;
      if (value.context != nullptr) inline_[size_].context = std::forward<V>(value).context;
      ++size_;
      return;
    }
    if (size_ == kInline) {
      spilled_.reserve(kInline + 1);
      for (Value& held : inline_) spilled_.push_back(std::move(held));
    }
    spilled_.push_back(std::forward<V>(value));
    ++size_;
  }
  // Only the places in use hold anything: an input moved into `spilled_` leaves its place empty.
  ABSL_ATTRIBUTE_ALWAYS_INLINE void clear() {
    if (size_ > kInline) {
      spilled_.clear();
    } else {
      // An input its node took is empty already, and most carry no context: only what is held is
      // let go of.
      for (size_t i = 0; i < size_; ++i) {
        if (inline_[i].data != nullptr) inline_[i].data.reset();
        if (inline_[i].context != nullptr) inline_[i].context.reset();
      }
    }
    size_ = 0;
  }
  absl::Span<const Value> span() const {
    return size_ <= kInline ? absl::MakeConstSpan(inline_, size_) : absl::MakeConstSpan(spilled_);
  }
  absl::Span<Value> span() {
    return size_ <= kInline ? absl::MakeSpan(inline_, size_) : absl::MakeSpan(spilled_);
  }

 private:
  Value inline_[kInline];
  std::vector<Value> spilled_;
  size_t size_ = 0;
};

struct Task {
  uint32_t node = 0;
  std::shared_ptr<Execution> execution;
  // The node's inputs in parent order.
  TaskInputs inputs;
  // Set on the task that finishes an attempt the node left pending; the other fields are then
  // empty, the attempt holding the node's task.
  std::shared_ptr<PendingAttempt> finishing;

  // Inlined where a task is taken out of its queue slot: the members just moved from are then seen
  // to be empty, and the slot lets go of them without a call.
  Task() = default;
  Task(Task&&) = default;
  ABSL_ATTRIBUTE_ALWAYS_INLINE Task& operator=(Task&&) = default;
  ABSL_ATTRIBUTE_ALWAYS_INLINE ~Task() = default;

  // Lets go of what the task held, keeping its place.
  void Clear() {
    execution.reset();
    inputs.clear();
    finishing.reset();
  }
};

// Where a pending attempt's end is queued; the executor's queue.
class AttemptQueue {
 public:
  // Called once per pending attempt, its end set, on any thread: only queues.
  virtual void QueueFinish(std::shared_ptr<PendingAttempt> attempt) = 0;

 protected:
  ~AttemptQueue() = default;
};

// One attempt at a node, from its start to its end, which may come on another thread, holding the
// node's task. A worker takes each task from the queue straight into the attempt it keeps, so that
// a run that ends during the node's call allocates nothing and moves the task no further; an
// attempt that goes pending carries the task away until a worker finishes it.
//
// The node's `done` points to the attempt without sharing it, so that a run that ends during the
// call costs no count of shares. When the node leaves the run pending, the worker hands the attempt
// to itself (`self`); whichever of the worker and `done` comes second, on whatever thread, queues
// the attempt's end.
struct PendingAttempt {
  // Where the hand-over between the worker and the node's `done` stands.
  enum Handover : int { kRunning, kLeftPending, kEnded };

  explicit PendingAttempt(AttemptQueue* queue) : queue(queue) {}

  // The node's `done`: keeps the run's end and queues it unless the worker has yet to let go.
  void Done(NodeFinish end) {
    finish = std::move(end);
    // After this, the attempt is touched only when the worker has let go of it already.
    if (handover.exchange(kEnded, std::memory_order_acq_rel) == kLeftPending) {
      queue->QueueFinish(std::move(self));
    }
  }

  // The worker's side, once the node has left the run pending: `holder` lets go of the attempt.
  void LeavePending(std::shared_ptr<PendingAttempt>& holder) {
    AttemptQueue* const to = queue;
    self = std::move(holder);
    // After this, the attempt is touched only when `done` has come already.
    if (handover.exchange(kLeftPending, std::memory_order_acq_rel) == kEnded) {
      to->QueueFinish(std::move(self));
    }
  }

  // The node's `done` for the next attempt, made when the attempt object is new or a node took the
  // last one: only a node that leaves its run pending takes it, so a reused attempt makes none.
  NodeDone& NextDone() {
    if (done == nullptr) done = [this](NodeFinish end) { Done(std::move(end)); };
    return done;
  }

  AttemptQueue* const queue;
  Task task;
  int attempt = 0;
  InstrumentedNodeDecorator::Run run;
  // The node's inputs, handed to it during the call only.
  std::vector<std::shared_ptr<BaseData>> data;
  NodeDone done;
  // Set by the node's `done`, before the finishing task is queued.
  NodeFinish finish;
  std::atomic<int> handover{kRunning};
  // The attempt's own hold on itself while a pending run waits for its end.
  std::shared_ptr<PendingAttempt> self;
};

// What one attempt returned; an exception ends the task at once, without a retry or fallback.
struct Attempted {
  absl::StatusOr<NodeValue> result;
  bool threw = false;
};

// The context of a task's first input, which a fallback carries; null when there is none.
const std::shared_ptr<NodeExecutionContext>& FirstInputContext(const TaskInputs& inputs) {
  static const std::shared_ptr<NodeExecutionContext> kNone;
  return inputs.size() == 0 ? kNone : inputs.span().front().context;
}

// The successors that a finished task made ready. The first is built in the finished task's own
// place, which it no longer needs: along a chain, a task is then neither built nor moved anywhere.
struct ReadyTasks {
  // Whether the worker's task is now the first successor.
  bool in_task = false;
  // The further successors, in order.
  std::vector<Task> more;
  // The targets of the finished node's edges whose conditions failed; filled only at a node with
  // conditions.
  absl::InlinedVector<uint32_t, 4> failed_targets;
};

// A read step of a streamed execution's input that told the executor it has something: it runs on
// a worker, without waiting in the input.
struct InputStep {
  std::shared_ptr<Execution> execution;
  std::shared_ptr<ResultStream> items;
};

}  // namespace

// The state that the executor shares with the jobs on its stream threads. Those jobs hold it by
// shared pointer and touch nothing else of the executor, so one that `Stop` had to let go (blocked
// in a stream that never ends) stays safe after the executor is gone; it never runs a node.
//
// Lock order: `registry_mutex`, then an execution's `collect_mutex` (its context's mutex), then
// `queue_mutex`.
class GraphExecutor::Core final : public AttemptQueue, public std::enable_shared_from_this<Core> {
 public:
  Core(std::unique_ptr<CompiledGraphInterface> graph, size_t max_stream_threads)
      : graph_(std::move(graph)),
        plan_(*graph_),
        stream_threads_(std::min(max_stream_threads, DefaultWorkerCount()), max_stream_threads,
                        "stream threads of the executor") {}

  const CompiledGraphInterface& graph() const { return *graph_; }
  StreamThreadPool& stream_threads() { return stream_threads_; }

  // --- Starting and stopping.

  void Start() {
    std::lock_guard<std::mutex> registry_lock(registry_mutex_);
    std::lock_guard<std::mutex> queue_lock(queue_mutex_);
    stop_.store(false, std::memory_order_release);
  }

  // Stops the workers and ends every live execution, closing its streams. Queued tasks are dropped
  // without being counted down: their executions end on the stop instead.
  void Stop() {
    RingQueue<Task> dropped;  // Released outside the locks.
    RingQueue<InputStep> dropped_steps;
    std::vector<std::shared_ptr<Execution>> live;
    {
      std::lock_guard<std::mutex> registry_lock(registry_mutex_);
      {
        std::lock_guard<std::mutex> queue_lock(queue_mutex_);
        stop_.store(true, std::memory_order_release);
        generation_.fetch_add(1, std::memory_order_acq_rel);
        dropped.Swap(queue_);
        dropped_steps.Swap(input_steps_);
        NoteQueueSize();
      }
      executions_.ForEach(
          [&](const std::shared_ptr<Execution>& execution) { live.push_back(execution); });
    }
    queue_cv_.notify_all();
    for (const auto& execution : live) {
      // A node waiting on a remote service would otherwise hold the worker that `Stop` joins.
      execution->context.StopNodes();
      Collect(execution);
    }
  }

  // Waits until every attempt that a node left pending has ended, then drops the ends that came
  // after the stop. Called once the workers are joined, so that no attempt starts any more: after
  // this, no node's `done` touches the executor. The executor's stop has asked the nodes to stop,
  // so they end soon.
  void WaitForPendingAttempts() {
    std::vector<std::shared_ptr<PendingAttempt>> late;  // Released outside the lock.
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      attempts_cv_.wait(lock,
                        [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return pending_attempts_ == 0; });
      late.swap(ended_after_stop_);
    }
  }

  void QueueFinish(std::shared_ptr<PendingAttempt> attempt) override {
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

  bool Abandoned(uint64_t generation) const {
    return stop_.load(std::memory_order_acquire) ||
           generation_.load(std::memory_order_acquire) != generation;
  }

  // --- Executions.

  // Finds or creates the execution of `id` and attaches `stream` to it, holding one pending count
  // for the caller, who releases it with `TaskDone`. Null when the executor is stopped.
  std::shared_ptr<Execution> Attach(const std::string& id,
                                    const std::shared_ptr<ResultStreamQueue>& stream) {
    const size_t hash = HashExecutionId(id);
    // Made before the lock, which finishing executions take too, so that one look-up both finds a
    // live execution of the id and registers the new one in its absence. Joining a live id, the
    // rare case, hands the new one straight back.
    std::shared_ptr<Execution> created = NewExecution(id, hash);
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

  // A kept execution made new, or else a new one.
  std::shared_ptr<Execution> NewExecution(const std::string& id, size_t hash) {
    const uint64_t generation = generation_.load(std::memory_order_acquire);
    std::unique_ptr<Execution> execution = pool_->Take();
    if (execution != nullptr) {
      execution->Restart(graph_->id(), id, hash, generation);
    } else {
      execution = std::make_unique<Execution>(plan_, graph_->id(), id, hash, generation);
    }
    // The control block comes from recycled memory too: one is made for every execution.
    return std::shared_ptr<Execution>(execution.release(), ReturnToPool{pool_},
                                      library::RecycledBlockAllocator<Execution>());
  }

  std::shared_ptr<Execution> Find(const std::string& id) {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    return executions_.Find(id, HashExecutionId(id));
  }

  // Counts one task of `execution` as finished; the last one ends the execution.
  void TaskDone(const std::shared_ptr<Execution>& execution) {
    if (execution->context.DecrementTasks()) Collect(execution);
  }

  // Moves the execution's waiting errors and outputs into its result stream, errors first, and
  // ends the execution once nothing is pending or waiting, it was cancelled, or the executor
  // stopped. Called after every change that can make one of these true, by the thread that made
  // it.
  void Collect(const std::shared_ptr<Execution>& execution) {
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

  // Ends the execution with `output` as its last output when the calling task, which reports
  // `output` and queues nothing, is the only one pending: one look at the context and one append
  // to the stream then serve both the output and the end, which the reader sees at the same moment
  // as it would have. The task is then done with, its result no longer needed by anyone. Returns
  // false, having done nothing, otherwise.
  bool FinishWithLastOutput(const std::shared_ptr<Execution>& execution, ResultItem& output) {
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

  // Unregisters a finished execution, then ends its streams, the first after `last_items`, and its
  // span. `finished` is set, so nothing else touches the streams or the collected outputs any
  // more: no collection writes them, no call joins; they are read here without the lock, and the
  // last items still follow the earlier ones.
  void Finish(const std::shared_ptr<Execution>& execution,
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

  // Queues one task per start node with `item` as its single input. Returns false, queueing
  // nothing, once the executor has stopped since the execution started. With `hand_over`, the
  // caller's pending count goes to the first task instead of being released by the caller, which
  // saves a count down on the way; it is released here when nothing is queued. The last task takes
  // the caller's share of the execution too: a caller that needs the execution no more moves it in.
  bool QueueStartTasks(std::shared_ptr<Execution> execution, std::shared_ptr<BaseData> item,
                       bool hand_over = false) {
    ExecutionContext& context = execution->context;
    // Without a recording tracer nobody reads a value's context: the input carries none.
    NodeValue input{std::move(item),
                    context.IsRecording()
                        ? MakeNodeExecutionContext(context.ExecutionSpan(), context.ExecutionSpan(),
                                                   execution->id)
                        : nullptr};
    const size_t count = plan_.start_nodes().size();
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
        task.node = plan_.start_nodes()[i];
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

  // Reads the input of a streamed execution without holding a thread while the input is silent:
  // a step runs on a worker once the input has something, queues the start nodes for every item it
  // finds and waits again. An input that cannot tell is waited in by a stream thread instead, so
  // that a silent host stream holds a stream thread but never a worker, and the steps of inputs
  // that can tell never wait for a stream thread. The reading holds one pending count of the
  // execution, released when the input ends, fails (an `Error` with the read's status), or the
  // execution is cancelled or stopped.
  void ReadInput(const std::shared_ptr<Execution>& execution,
                 const std::shared_ptr<ResultStream>& items) {
    {
      std::lock_guard<std::mutex> lock(execution->collect_mutex);
      execution->inputs.push_back(items);
    }
    if (!WaitForInput(execution, items)) SubmitBlockingInputStep(execution, items);
  }

 private:
  // Asks `items` to queue the next step for the workers when it has something; false when it cannot
  // tell. The input keeps no share of the execution, the executor or itself: when one is gone by
  // then, the reading ended with it.
  bool WaitForInput(const std::shared_ptr<Execution>& execution,
                    const std::shared_ptr<ResultStream>& items) {
    return items->NotifyWhenReady([weak_core = weak_from_this(),
                                   weak_execution = std::weak_ptr<Execution>(execution),
                                   weak_items = std::weak_ptr<ResultStream>(items)] {
      std::shared_ptr<Core> core = weak_core.lock();
      std::shared_ptr<Execution> execution = weak_execution.lock();
      std::shared_ptr<ResultStream> items = weak_items.lock();
      if (core != nullptr && execution != nullptr && items != nullptr) {
        core->QueueInputStep(std::move(execution), std::move(items));
      }
    });
  }

  // Queues a step for the workers: the input has something, so the step does not wait in it. Never
  // behind the stream threads, which may all be held in inputs that cannot tell. Once the executor
  // has stopped since the execution started, the reading ends here.
  void QueueInputStep(std::shared_ptr<Execution> execution, std::shared_ptr<ResultStream> items) {
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (!Abandoned(execution->generation)) {
        input_steps_.PushBack(InputStep{std::move(execution), std::move(items)});
        NoteQueueSize();
        if (idle_workers_ > 0) queue_cv_.notify_one();
        return;
      }
    }
    TaskDone(execution);
  }

  // Hands a step that waits in an input that cannot tell to a stream thread. At the stream threads'
  // cap it waits for one to come free; only such steps (and the span's replays) wait there.
  void SubmitBlockingInputStep(const std::shared_ptr<Execution>& execution,
                               const std::shared_ptr<ResultStream>& items) {
    const absl::Status submitted = stream_threads_.Submit(
        [core = shared_from_this(), execution, items](StreamThreadPool::Job& job) {
          core->ReadInputStep(execution, items, &job);
        });
    if (submitted.ok()) return;
    if (!absl::IsFailedPrecondition(submitted)) {
      // The system refused a thread: the input ends here, and the host learns why.
      execution->context.PushError(std::make_shared<Error>(absl::InternalError(
          absl::StrCat("Failed to start a stream thread: ", submitted.message()))));
      Collect(execution);
    }
    TaskDone(execution);
  }

  // Reads what the input has, then hands the reading back to the input's wake-up. `job` is the
  // stream thread's, which waits in an input that cannot tell; null on a worker, which runs the
  // step only once the input has told it has something.
  void ReadInputStep(const std::shared_ptr<Execution>& execution,
                     const std::shared_ptr<ResultStream>& items, StreamThreadPool::Job* job) {
    ExecutionContext& context = execution->context;
    while (!Abandoned(execution->generation) && !context.IsCancelled() &&
           (job == nullptr || !job->Stopped())) {
      bool ended = false;
      absl::StatusOr<ResultItem> item;
      if (job != nullptr) job->SetBlocked(true);
      // A host stream that throws ends the input like a failing read, rather than the process.
      try {
        ended = !items->HasNext();
        if (!ended) item = items->Read();
      } catch (const std::exception& e) {
        item = absl::InternalError(absl::StrCat("Error reading the input stream: ", e.what()));
      } catch (...) {
        item = absl::InternalError("Error reading the input stream: unknown exception");
      }
      if (job != nullptr) job->SetBlocked(false);
      if (ended) break;
      if (context.IsCancelled() || Abandoned(execution->generation)) break;
      if (!item.ok()) {
        context.PushError(std::make_shared<Error>(std::move(item).status()));
        Collect(execution);
        break;
      }
      if (*item == nullptr) {
        context.PushError(std::make_shared<Error>(
            absl::InvalidArgumentError("Input stream yielded a null value.")));
        Collect(execution);
      } else if (!QueueStartTasks(execution, *item)) {
        break;
      }
      if (WaitForInput(execution, items)) return;  // The pending count goes on with the wait.
      if (job == nullptr) {
        // The input no longer tells: a stream thread waits in it, never a worker.
        SubmitBlockingInputStep(execution, items);
        return;
      }
    }
    TaskDone(execution);
  }

 public:
  // --- Workers.

  void WorkerLoop() {
    ReadyTasks ready;
    InputStep step;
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
        while (queue_.empty() && input_steps_.empty() && !stop_.load(std::memory_order_relaxed)) {
          ++idle_workers_;
          queue_cv_.wait(lock);
          --idle_workers_;
        }
        if (stop_.load(std::memory_order_relaxed)) return;
        // An input's step goes first: it is short, and it starts the work of its execution.
        if (ABSL_PREDICT_FALSE(!input_steps_.empty())) {
          input_steps_.PopFront(step);
          // Every task queued here goes to another worker.
          wake = pushed;
        } else {
          queue_.PopFront(current->task);
          // One worker per further task queued here.
          wake = pushed > 1 ? pushed - 1 : 0;
        }
        NoteQueueSize();
        // Or one to pass on work left waiting.
        if (wake == 0 && queued_.load(std::memory_order_relaxed) > 0) wake = 1;
        wake = std::min(wake, idle_workers_);
      }
      for (size_t i = 0; i < wake; ++i) queue_cv_.notify_one();
      if (ABSL_PREDICT_FALSE(step.execution != nullptr)) {
        ReadInputStep(step.execution, step.items, nullptr);
        step = InputStep();
        continue;
      }
      RunTask(current, ready);
    }
  }

  void WakeAllWorkers() { queue_cv_.notify_all(); }

 private:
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

  std::shared_ptr<PendingAttempt> NewAttempt() {
    return std::allocate_shared<PendingAttempt>(library::RecycledBlockAllocator<PendingAttempt>(),
                                                this);
  }

  // Runs the task that `holder` holds and collects the successors it made ready into `ready`, the
  // first in `holder`'s task itself. `holder` is null once the node left an attempt pending, the
  // attempt being the node's. Inlined into the worker's loop: a node's first attempt starts from
  // here, and only an attempt that ended without a value goes on to `RunAttempts`.
  ABSL_ATTRIBUTE_ALWAYS_INLINE void RunTask(std::shared_ptr<PendingAttempt>& holder,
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

  // Makes attempts at the node of the task that `holder` holds from `attempt` on, `attempted`
  // being that attempt's outcome when it has already ended, until the task is done or an attempt is
  // left pending.
  void RunAttempts(std::shared_ptr<PendingAttempt>& holder, int attempt,
                   std::optional<Attempted> attempted, ReadyTasks& ready) {
    const PlanNode& node = plan_.node(holder->task.node);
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
      Task& task = holder->task;
      // The usual end, a value in time, goes straight on: as the outcome would, with less to build.
      if (!attempted->threw && attempted->result.ok() && attempted->result->data != nullptr &&
          !task.execution->context.IsCancelled()) {
        CompleteWithValueOutOfLine(task, *std::move(attempted->result), ready);
        return;
      }
      std::optional<NodeOutcome> outcome =
          attempted->threw
              ? NodeOutcome(attempted->result.status())
              : AfterAttempt(*node.node, FirstInputContext(task.inputs), task.execution->context,
                             attempt, std::move(attempted->result));
      attempted.reset();
      if (outcome.has_value()) {
        CompleteTask(task, *std::move(outcome), ready);
        return;
      }
      ++attempt;
    }
  }

  // Starts attempt `attempt` at the node of the task that `holder` holds. Returns true when the
  // task is done with: the node's value came in time and the task was completed, or the node left
  // the attempt pending (`holder` then being null). Otherwise the attempt ended during the call
  // with the outcome put into `attempted`.
  bool StartAttempt(std::shared_ptr<PendingAttempt>& holder, int attempt,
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
    const PlanNode& node = plan_.node(task.node);
    // `pending.data` is empty: every attempt empties it on its way out.
    const absl::Status begun =
        context.IsRecording()
            ? node.decorator->BeginWithTracer(task.inputs.span(), execution.id,
                                              context.ExecutionSpan(), *context.tracer(),
                                              pending.run, pending.data)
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
    // The usual end without a span, a value in time, goes straight on: as `End` and the outcome
    // would, with nothing to build.
    if (pending.run.span == nullptr && result->ok() && **result != nullptr &&
        !context.IsCancelled()) {
      CompleteWithValue(pending.task, *std::move(*result), nullptr, ready);
      return true;
    }
    attempted.emplace(Attempted{node.decorator->End(pending.run, *std::move(result))});
    return false;
  }

  // Counts an attempt the node left pending, then lets go of it; its end may have come already.
  void RegisterPending(std::shared_ptr<PendingAttempt>& holder) {
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      ++pending_attempts_;
    }
    holder->LeavePending(holder);
  }

  // Ends an attempt that the node left pending, then goes on with its task as if it had ended at
  // once. Kept out of line, so that `RunTask`, which passes it by for a plain task, stays small.
  ABSL_ATTRIBUTE_NOINLINE void FinishPendingAttempt(std::shared_ptr<PendingAttempt>& pending,
                                                    ReadyTasks& ready) {
    const Task& task = pending->task;
    const int attempt = pending->attempt;
    ExecutionContext& context = task.execution->context;
    const PlanNode& node = plan_.node(task.node);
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

  // Reports the task's outcome, and on success advances the execution past the node.
  void CompleteTask(Task& task, NodeOutcome result, ReadyTasks& ready) {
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

  // `CompleteWithValue` as a call, for the rarer ends (a retry, a fallback, a pending attempt's
  // end); the usual end, a value in time, has it inlined.
  ABSL_ATTRIBUTE_NOINLINE void CompleteWithValueOutOfLine(Task& task, NodeValue&& value,
                                                          ReadyTasks& ready) {
    CompleteWithValue(task, std::move(value.data), std::move(value.context), ready);
  }

  // Reports the node's value when it reports, and advances the execution past the node. The value
  // comes as its two members, the context being `nullptr` itself on the usual end: a `NodeValue` or
  // an empty context made only to be moved from would still be destroyed.
  template <typename ValueContext>
  ABSL_ATTRIBUTE_ALWAYS_INLINE void CompleteWithValue(Task& task, std::shared_ptr<BaseData>&& data,
                                                      ValueContext&& value_context,
                                                      ReadyTasks& ready) {
    ExecutionContext& context = task.execution->context;
    const PlanNode& node = plan_.node(task.node);
    if (node.reports) {
      ResultItem output = ValueForConsumer(data);
      if (node.edges.empty() && FinishWithLastOutput(task.execution, output)) return;
      context.PushOutputResult(std::move(output));
      Collect(task.execution);
    }
    if (node.has_conditions) {
      absl::Status checked = CheckConditions(task.node, data, ready.failed_targets);
      if (!checked.ok()) {
        context.PushError(std::make_shared<Error>(std::move(checked)));
        Collect(task.execution);
        TaskDone(task.execution);
        return;
      }
    }
    if (AdvanceExecution(task, std::move(data), std::forward<ValueContext>(value_context), ready)) {
      context.NotifyIdle();
      Collect(task.execution);
    }
  }

  // Evaluates the edge conditions of node `node_index` on its value `data`, putting the targets of
  // the edges not to follow into `failed_targets`. Conditions may read streamed data, so they run
  // without any lock; each gets its own replay.
  ABSL_ATTRIBUTE_NOINLINE absl::Status CheckConditions(
      uint32_t node_index, const std::shared_ptr<BaseData>& data,
      absl::InlinedVector<uint32_t, 4>& failed_targets) {
    failed_targets.clear();
    for (const PlanEdge& edge : plan_.node(node_index).edges) {
      if (edge.condition == nullptr) continue;
      bool follow = false;
      try {
        std::shared_ptr<BaseData> replay = ValueForConsumer(data);
        follow = (*edge.condition)(*replay);
      } catch (const std::exception& e) {
        return absl::InternalError(absl::StrCat("Error evaluating edge condition for node ",
                                                NodeId(node_index), ": ", e.what()));
      } catch (...) {
        return absl::InternalError(absl::StrCat("Error evaluating edge condition for node ",
                                                NodeId(node_index), ": unknown exception"));
      }
      if (!follow) failed_targets.push_back(edge.to);
    }
    return absl::OkStatus();
  }

  // Stores the node's result, starts a new loop iteration, marks the unreachable paths that
  // `CheckConditions` found (at a node with conditions) and collects every successor whose inputs
  // are now complete. The node's own task is counted down as well, together with counting its
  // successors; returns whether that was the execution's last pending task. The first successor is
  // built in `task` itself, keeping its hold on the execution.
  template <typename ValueContext>
  ABSL_ATTRIBUTE_ALWAYS_INLINE bool AdvanceExecution(Task& task, std::shared_ptr<BaseData>&& data,
                                                     ValueContext&& value_context,
                                                     ReadyTasks& ready) {
    const uint32_t node_index = task.node;
    const PlanNode& node = plan_.node(node_index);
    ExecutionContext& context = task.execution->context;
    // Let go of before the lock, not under it: nothing reads them any more, and the first successor
    // takes the task's place.
    task.inputs.clear();
    std::lock_guard<std::mutex> lock(context.mutex());
    // The node's own result as stored, after any loop clean-up: what a successor of this node
    // alone gets as its input. Looked up again after a walk over the results, which may change
    // them.
    const NodeValue* stored = &context.SetResultAt(node_index, std::move(data),
                                                   std::forward<ValueContext>(value_context));
    if (node.is_loop_entry || node.has_conditions) {
      if (node.is_loop_entry) CleanupLoopResults(node, node_index, context);
      if (node.has_conditions) {
        for (uint32_t target : ready.failed_targets) {
          SetUnreachablePaths(node_index, target, context);
        }
      }
      stored = &context.ResultAt(node_index);
    }

    size_t queued = 0;
    for (const PlanEdge& edge : node.edges) {
      const uint32_t successor_index = edge.to;
      const PlanNode& successor = plan_.node(successor_index);
      if (successor.node == nullptr) continue;
      // A successor of this node alone (a chain, a fan-out) is ready when the node gives it its
      // input over an edge not marked unreachable: one look decides, as `StateOf` would.
      const bool only_parent =
          successor.parents.size() == 1 && successor.parents.front().parent == node_index;
      size_t input_count = 0;
      if (only_parent) {
        if (context.IsUnreachableAt(node_index, successor_index) || stored->data == nullptr) {
          continue;
        }
        input_count = 1;
      } else {
        // Readiness first, from the last parent back: siblings queued later tend to finish later,
        // so a successor that still waits is found waiting at once, without touching the results.
        bool is_ready = true;
        for (auto it = successor.parents.rbegin(); it != successor.parents.rend(); ++it) {
          const ParentState state = StateOf(*it, node_index, successor_index, context);
          if (state == ParentState::kBlocking) {
            is_ready = false;
            break;
          }
          input_count += state == ParentState::kInput;
        }
        if (!is_ready || input_count == 0) continue;
      }
      Task* successor_task = &task;
      if (queued++ == 0) {
        ready.in_task = true;
      } else {
        successor_task = &ready.more.emplace_back();
        successor_task->execution = task.execution;
      }
      successor_task->node = successor_index;
      if (only_parent) {
        successor_task->inputs.push_back(*stored);
        continue;
      }
      successor_task->inputs.reserve(input_count);
      for (const PlanParent& parent : successor.parents) {
        if (StateOf(parent, node_index, successor_index, context) == ParentState::kInput) {
          successor_task->inputs.push_back(context.ResultAt(parent.parent));
        }
      }
    }
    return context.ReplaceTaskLocked(queued);
  }

  // What a parent means to a successor's readiness once `node_index` has run: it gives an input, it
  // is not waited for, or the successor cannot run yet.
  enum class ParentState { kInput, kSkipped, kBlocking };
  static ParentState StateOf(const PlanParent& parent, uint32_t node_index,
                             uint32_t successor_index,
                             const ExecutionContext& context) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    if (context.IsUnreachableAt(parent.parent, successor_index)) {
      if (parent.edge == ParentEdge::kNone) return ParentState::kSkipped;
      if (parent.edge == ParentEdge::kRequired) return ParentState::kBlocking;
      // The optional parent that just failed its condition completes the successor's inputs,
      // unless the successor has already run or been found unreachable.
      if (parent.parent == node_index && context.HasResultAt(successor_index)) {
        return ParentState::kBlocking;
      }
      return ParentState::kSkipped;
    }
    if (context.ResultAt(parent.parent).data != nullptr) return ParentState::kInput;
    // A loop entry does not wait for its back-edge source.
    return parent.closes_loop ? ParentState::kSkipped : ParentState::kBlocking;
  }

  const std::string& NodeId(uint32_t index) const { return plan_.node_ids()->id(index); }

  void SetUnreachablePaths(uint32_t origin_from, uint32_t origin_to, ExecutionContext& context)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(context.mutex()) {
    absl::InlinedVector<std::pair<uint32_t, uint32_t>, 8> pending = {{origin_from, origin_to}};
    absl::flat_hash_set<uint64_t> visited;
    for (size_t next = 0; next < pending.size(); ++next) {
      const auto [from, to] = pending[next];
      if (!visited.insert((uint64_t{from} << 32) | to).second) continue;
      context.MarkUnreachableAt(from, to);
      // The walk never makes the node it started from unreachable.
      if (to == from || to == origin_from) continue;
      if (!IsNodeReachable(to, context)) {
        context.SetResultAt(to, {});
        for (const PlanEdge& edge : plan_.node(to).edges) pending.emplace_back(to, edge.to);
      }
    }
  }

  bool IsNodeReachable(uint32_t node_index,
                       const ExecutionContext& context) const ABSL_NO_THREAD_SAFETY_ANALYSIS {
    const PlanNode& node = plan_.node(node_index);
    bool reachable = node.is_start;
    for (const PlanParent& parent : node.parents) {
      if (parent.edge == ParentEdge::kNone) continue;
      const bool marked = context.IsUnreachableAt(parent.parent, node_index);
      if (parent.edge == ParentEdge::kRequired) {
        if (marked) return false;
        reachable = true;
      } else if (!marked) {
        reachable = true;
      }
    }
    return reachable;
  }

  void CleanupLoopResults(const PlanNode& node, uint32_t node_index,
                          ExecutionContext& context) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    for (const executor_internal::PlanLoopPath& path : node.loop_paths) {
      if (context.ResultAt(path.closing_node).data == nullptr || path.cycle.empty()) continue;
      for (uint32_t member : path.cycle) {
        context.ClearUnreachableFrom(
            member, [this, &context](uint32_t target) ABSL_NO_THREAD_SAFETY_ANALYSIS {
              return IsNodeReachable(target, context);
            });
        if (member != node_index) context.RemoveResultAt(member);
      }
    }
  }

  // Ends the execution span: with "output" naming everything collected once every collected text
  // stream has ended. The collector's own replay of each text stream is read on a stream thread, so
  // that the span ends even when the host never reads its copy to the end.
  void EndExecutionSpan(const std::shared_ptr<Execution>& execution,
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
    std::vector<std::shared_ptr<InputStream<std::string>>> replays;
    for (const std::shared_ptr<BaseData>& value : observed) {
      if (auto text_stream = std::dynamic_pointer_cast<DataStream<std::string>>(value)) {
        replays.push_back(text_stream->stream());
      }
    }
    if (replays.empty() || Abandoned(execution->generation)) return;
    const absl::Status submitted =
        stream_threads_.Submit([replays = std::move(replays)](StreamThreadPool::Job& job) {
          for (const auto& replay : replays) {
            while (!job.Stopped()) {
              job.SetBlocked(true);
              const bool more = replay->HasNext() && replay->Read().ok();
              job.SetBlocked(false);
              if (!more) break;
            }
          }
        });
    if (!submitted.ok() && !absl::IsFailedPrecondition(submitted)) {
      LOG(WARNING) << "The span of execution " << execution->id
                   << " stays open: failed to start a stream thread: " << submitted.message();
    }
  }

  const std::unique_ptr<CompiledGraphInterface> graph_;
  const GraphPlan plan_;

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

GraphExecutor::GraphExecutor(std::unique_ptr<CompiledGraphInterface> graph, size_t worker_count,
                             size_t max_stream_threads)
    : worker_count_(std::max<size_t>(worker_count, 1)),
      core_(std::make_shared<Core>(CHECK_NOTNULL(std::move(graph)), max_stream_threads)) {}

GraphExecutor::GraphExecutor(std::unique_ptr<CompiledGraphInterface> graph)
    : GraphExecutor(std::move(graph), DefaultWorkerCount()) {}

GraphExecutor::~GraphExecutor() { Stop(); }

size_t GraphExecutor::max_stream_threads() const { return core_->stream_threads().max_threads(); }

void GraphExecutor::Start() {
  std::lock_guard<std::mutex> lock(workers_mutex_);
  core_->Start();
  core_->stream_threads().Start();
  for (size_t i = 0; i < worker_count_; ++i) {
    workers_.emplace_back([core = core_.get()] { core->WorkerLoop(); });
  }
}

void GraphExecutor::Stop() {
  std::lock_guard<std::mutex> lock(workers_mutex_);
  // Result streams end first, so that hosts reading them go on while the threads are joined.
  core_->Stop();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  core_->WaitForPendingAttempts();
  core_->stream_threads().Stop();
}

std::shared_ptr<ResultStream> GraphExecutor::Execute(std::shared_ptr<BaseData> data,
                                                     const std::string& execution_id) {
  CHECK(data != nullptr) << "Data cannot be null";
  std::shared_ptr<ResultStreamQueue> stream = MakeResultStream();
  std::shared_ptr<Execution> execution = core_->Attach(execution_id, stream);
  if (execution == nullptr)
    return ErrorStream(absl::FailedPreconditionError("Executor is stopped."));
  ExecutionContext& context = execution->context;
  if (context.IsRecording()) context.ExecutionSpan()->SetAttribute("input", data->ToString());
  core_->QueueStartTasks(std::move(execution), std::move(data), /*hand_over=*/true);
  return stream;
}

std::shared_ptr<ResultStream> GraphExecutor::ExecuteStream(
    std::shared_ptr<ResultStream> data_stream, const std::string& execution_id) {
  CHECK(data_stream != nullptr) << "Data stream cannot be null";
  std::shared_ptr<ResultStreamQueue> stream = MakeResultStream();
  std::shared_ptr<Execution> execution = core_->Attach(execution_id, stream);
  if (execution == nullptr)
    return ErrorStream(absl::FailedPreconditionError("Executor is stopped."));
  ExecutionContext& context = execution->context;

  // With a recording span the input is recorded as it is read, so that the span can name it once
  // it has ended. Without one nothing is kept: a streamed execution may run for days.
  std::shared_ptr<ResultStream> items = std::move(data_stream);
  if (context.IsRecording()) {
    std::shared_ptr<BaseData> observed =
        telemetry::RegisterCompletionCallbackForData<ResultItem>(
            {std::make_shared<DataStream<ResultItem>>(std::move(items))},
            [span = context.ExecutionSpan()](const std::vector<std::string_view>& texts) {
              span->SetAttribute("input", texts);
            },
            nullptr)
            .front();
    auto input = std::dynamic_pointer_cast<DataStream<ResultItem>>(observed);
    CHECK(input != nullptr) << "Input stream cannot be null";
    items = input->stream();
  }
  CHECK(items != nullptr) << "Input data stream cannot be null";

  // The reading keeps the pending count taken by `Attach`, so the execution cannot end while inputs
  // may still arrive.
  core_->ReadInput(execution, items);
  return stream;
}

void GraphExecutor::CancelExecution(const std::string& execution_id) {
  std::shared_ptr<Execution> execution = core_->Find(execution_id);
  if (execution == nullptr) return;
  execution->context.Cancel();
  core_->Collect(execution);
}

}  // namespace velkara::graphs
