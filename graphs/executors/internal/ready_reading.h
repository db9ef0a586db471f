#ifndef VELKARA_GRAPHS_EXECUTORS_INTERNAL_READY_READING_H_
#define VELKARA_GRAPHS_EXECUTORS_INTERNAL_READY_READING_H_

// How the executor reads a stream without holding a thread while the stream is silent: a
// `ReadyReading` waits for the stream's wake-up (see `InputStream::NotifyWhenReady`), and
// `ReadWhileReady` reads on a thread of a `StreamThreadPool`, never on an executor worker, as long
// as the stream keeps having something.
//
// The design, step by step: the thread that runs each step, what it may wait for, what waits behind
// it, and what it holds a share of. It serves the inputs of streamed executions and the replays of
// collected text streams that an execution span waits for.
//   arm      `ReadyReading::Arm` asks the stream to wake the reading once it has something.
//            Thread: the host's in `ExecuteStream` (the first arm), the finishing one (a replay),
//            or the pool thread that has just read an item. Waits for: the stream's own lock,
//            briefly. Holds: the wake-up holds the reading alone, and the reading holds the
//            execution and the stream weakly, so a silent stream keeps nothing alive and holds no
//            thread.
//   wake     `Wake` queues the reading's next step on a pool. Thread: whichever wrote, ended or
//            failed the stream, at once. Waits for: the pool's lock, briefly; it never reads.
//            Holds: the execution and the stream for the length of the call, never the scheduler:
//            it queues through a handle of the pool, which refuses every step once the pool has
//            stopped, as it has before the scheduler is destroyed.
//   read     `ReadWhileReady` reads up to `kItemsPerReadStep` items, then queues its next step
//            behind the other readings' steps. Thread: one of the input pool for a stream that can
//            tell, one of the stream pool for one that cannot (a host's). Waits for: the stream,
//            which may wait for its source after telling. Each call is bracketed by
//            `Job::EnterCall` and `Job::LeaveCall`: two atomic writes to the thread's own slot, no
//            lock and no wake-up. A call into a stream that cannot tell gives up the thread's place
//            among the pool's running threads at once; any other only once the pool's watcher, an
//            idle thread of the pool that looks while steps wait without a place, has seen it in
//            the same call for `kHandOffTime`. Behind it: the steps queued on that pool, at most
//            for that time. Holds: its stream and its reading; the execution only as the pool's
//            held share of the job; the scheduler by plain pointer, valid because a pool runs jobs
//            only between its `Start` and `Stop`, and the scheduler stops its pools before it goes.
//   queue    `Scheduler::QueueStartTasks` puts a task per start node into the one first-in
//            first-out `BlockQueue` of tasks. Thread: the reading one (the host's for `Execute`).
//            Waits for: the queue's mutex, held for a slot's assignment, or a new block at most,
//            never a copy of the queue. Behind it: workers taking tasks, and other readings.
//   take     `Scheduler::WorkerLoop` takes the oldest task. Thread: a worker. Waits for: the
//            queue's mutex, and for a task when the queue is empty; never a stream. Behind it:
//            tasks queued later, in queue order, whoever queued them.
//   collect  `Scheduler::Collect` moves an execution's results into its result stream. Thread:
//            whichever made them (a worker; a reading thread for a failed read). Waits for: the
//            execution's collect mutex; the readers' wake-ups run once it is released.
//   span     `Scheduler::EndExecutionSpan` arms one `ReplayReading` per collected text stream,
//            read as the inputs are; the scheduler holds the replay until it is read to its end or
//            the executor stops.
//   stop     `GraphExecutor::Stop` ends every execution and its streams, joins the workers, waits
//            for pending node runs, then stops both pools with one deadline `kStopGrace` ahead. It
//            waits for every pool thread until then, a thread in a stream call included; a thread
//            still in a call at the deadline is let go, the stop taking the job's held share from
//            it first, so it keeps only its stream and its reading. After `~GraphExecutor` no
//            thread of the executor touches the graph, and the graph's nodes are destroyed by the
//            executor's owner.
// At a pool's cap (`max_threads`) a step waits for a thread of that pool to come free: ready
// inputs and replays then wait behind transforming inputs that wait for their sources.
//
// Example:
//   class Reading final : public ReadyReading {
//     void Wake(std::shared_ptr<ReadyReading> self) override { SubmitStep(std::move(self)); }
//   };
//   // In a step, on a thread of the pool:
//   const StepEnd end = ReadWhileReady(reading, *stream, job, /*blocking=*/false, keep_going,
//                                      on_item, hand_on);
//
// Thread-safety: a reading is armed by one thread at a time (the one that runs its step); its
// wake-up may run on any thread.

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "graphs/executors/internal/stream_thread_pool.h"
#include "library/core/stream.h"

namespace velkara::graphs::executor_internal {

class ReadyReading {
 public:
  enum class Armed {
    // The stream has something already: the arming thread reads on, and `Wake` does not run.
    kNow,
    // `Wake` runs once the stream has something.
    kLater,
    // The stream cannot tell: the reader must wait in `HasNext` on a thread that may wait.
    kCannotTell,
  };

  ReadyReading() = default;
  ReadyReading(const ReadyReading&) = delete;
  ReadyReading& operator=(const ReadyReading&) = delete;
  virtual ~ReadyReading() = default;

  // Asks `stream` to wake `self` when it has something. The wake-up holds `self` only, so `self`
  // must hold no share of the stream or of its owner. Whether the wake-up comes while the stream is
  // still being asked (on this thread, or on a writer's) or after, exactly one of this thread and
  // `Wake` goes on with the reading.
  template <typename T>
  static Armed Arm(const std::shared_ptr<ReadyReading>& self, InputStream<T>& stream) {
    self->state_.store(kArming, std::memory_order_relaxed);
    const bool told = stream.NotifyWhenReady([self] {
      int expected = kArming;
      if (self->state_.compare_exchange_strong(expected, kWokenWhileArming,
                                               std::memory_order_acq_rel)) {
        return;  // The arming thread reads on.
      }
      self->Wake(self);
    });
    if (!told) return Armed::kCannotTell;
    int expected = kArming;
    if (self->state_.compare_exchange_strong(expected, kArmed, std::memory_order_acq_rel)) {
      return Armed::kLater;
    }
    return Armed::kNow;
  }

 protected:
  // Goes on with the reading once the stream has something, on the thread that made it so: it
  // should only hand the reading to a thread.
  virtual void Wake(std::shared_ptr<ReadyReading> self) = 0;

 private:
  static constexpr int kArming = 0;
  static constexpr int kWokenWhileArming = 1;
  static constexpr int kArmed = 2;

  std::atomic<int> state_{kArmed};
};

// Starts reading `stream` from a thread that must not read it (a host's, or one finishing an
// execution): arms it, and hands a first step to `submit(blocking)` when the stream has something
// already (`blocking` false) or cannot tell (`blocking` true); otherwise the wake-up will.
template <typename T, typename Submit>
void StartReading(const std::shared_ptr<ReadyReading>& reading, InputStream<T>& stream,
                  Submit&& submit) {
  switch (ReadyReading::Arm(reading, stream)) {
    case ReadyReading::Armed::kLater:
      return;
    case ReadyReading::Armed::kNow:
      submit(/*blocking=*/false);
      return;
    case ReadyReading::Armed::kCannotTell:
      submit(/*blocking=*/true);
      return;
  }
}

// Most items one step reads before it makes way for the steps of other readings: a burst on one
// stream then holds no thread of the pool for long.
inline constexpr int kItemsPerReadStep = 64;

// Where a reading went from a step.
enum class StepEnd {
  // The reading ended here: the stream ended, failed or was given up.
  kEnded,
  // It goes on elsewhere: with `Wake`, or in a step that `hand_on` queued.
  kGoesOn,
  // The pool let go of the thread in a stream call: the step must return at once.
  kLetGo,
};

// Reads `stream` on `job`'s thread while `keep_going()` holds and the stream keeps telling it has
// something, handing each item (or failed read, a thrown exception among them) to `on_item`, which
// returns false to end the reading. `blocking` is set on a thread of the pool for streams that
// cannot tell (a host's): there the reading goes on in `HasNext` when the stream cannot tell.
// Otherwise `hand_on(true)` hands it to such a thread, and after `kItemsPerReadStep` items
// `hand_on(false)` queues its next step behind the other readings' steps.
template <typename T, typename KeepGoing, typename OnItem, typename HandOn>
StepEnd ReadWhileReady(const std::shared_ptr<ReadyReading>& reading, InputStream<T>& stream,
                       StreamThreadPool::Job& job, bool blocking, KeepGoing&& keep_going,
                       OnItem&& on_item, HandOn&& hand_on) {
  for (int read = 0; keep_going(); ++read) {
    if (!blocking && read == kItemsPerReadStep) {
      hand_on(false);
      return StepEnd::kGoesOn;
    }
    bool ended = false;
    absl::StatusOr<T> item;
    job.EnterCall(/*waits=*/blocking);
    // A host stream that throws ends the reading like a failing read, rather than the process.
    try {
      ended = !stream.HasNext();
      if (!ended) item = stream.Read();
    } catch (const std::exception& e) {
      item = absl::InternalError(absl::StrCat("Error reading the input stream: ", e.what()));
    } catch (...) {
      item = absl::InternalError("Error reading the input stream: unknown exception");
    }
    if (!job.LeaveCall()) return StepEnd::kLetGo;
    if (ended || !on_item(std::move(item))) return StepEnd::kEnded;
    switch (ReadyReading::Arm(reading, stream)) {
      case ReadyReading::Armed::kNow:
        break;
      case ReadyReading::Armed::kLater:
        return StepEnd::kGoesOn;
      case ReadyReading::Armed::kCannotTell:
        if (blocking) break;
        hand_on(true);
        return StepEnd::kGoesOn;
    }
  }
  return StepEnd::kEnded;
}

}  // namespace velkara::graphs::executor_internal

#endif  // VELKARA_GRAPHS_EXECUTORS_INTERNAL_READY_READING_H_
