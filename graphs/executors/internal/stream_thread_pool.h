#ifndef VELKARA_GRAPHS_EXECUTORS_INTERNAL_STREAM_THREAD_POOL_H_
#define VELKARA_GRAPHS_EXECUTORS_INTERNAL_STREAM_THREAD_POOL_H_

// Threads for jobs that call into streams, where a call may wait: a host's stream, which cannot
// tell when it has something (see `InputStream::NotifyWhenReady`), or a stream that told it has
// something and then waits for its source. At most `max_running` threads run jobs at once; a job
// brackets each stream call with `Job::EnterCall` and `Job::LeaveCall`, and a thread whose call
// waits gives up its place among the running, so that a queued job never waits behind calls that
// wait. A call into a stream that cannot tell (`EnterCall(/*waits=*/true)`) gives up its place at
// once. Any other call gives it up only once it has lasted `kHandOffTime` while jobs wait: while
// jobs are queued and no place is free, one idle thread of the pool watches the calls, and a call
// it finds still running at two looks a tick apart counts as waiting. A call that returns at once,
// the usual case, costs two atomic writes to the thread's own slot: no lock and no wake-up. A
// thread back from a call that waited runs on over the limit until its job ends; a thread with
// nothing to run goes idle and is reused, and only one idle for `kIdleTime` ends. `max_threads`
// bounds all threads as a safety cap, far above any working set, logged once when reached: further
// jobs then wait for a thread to come free.
//
// `Submit` queues the job, waking an idle thread or starting one when a place is free; when the
// system refuses a thread it returns the error and keeps nothing of the job. A job runs with a
// share of what it was submitted to hold (`Job::held`); the pool lets go of it when the job ends.
// `Stop` drops queued jobs, waits for every thread to end its job, and joins them. A thread still
// inside a stream call `kStopGrace` after the stop began is let go: the stop takes the job's held
// share from it (and releases it on the stopping thread), the thread is detached, and its
// `LeaveCall` returns false once the stream returns, after which the job must return at once. A
// job therefore keeps everything it needs besides its stream in what it holds, and holds its
// stream by shared pointer.
//
// Example:
//   StreamThreadPool pool(/*max_running=*/4, /*max_threads=*/4096, "stream threads");
//   absl::Status submitted = pool.Submit(
//       [input](StreamThreadPool::Job& job) {
//         job.EnterCall(/*waits=*/true);
//         const bool more = input->HasNext();
//         if (!job.LeaveCall()) return;  // Let go by a stop: `job.held()` is gone.
//         ...
//       },
//       execution);
//
// Thread-safety: every method is thread-safe; `Start` and `Stop` are not called concurrently. A
// `Job` belongs to the thread that runs it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"

namespace velkara::graphs::executor_internal {

class StreamThreadPool {
 public:
  struct State;
  struct Slot;

  // How long a thread with nothing to do stays before it ends.
  static constexpr std::chrono::seconds kIdleTime{10};
  // How long a stream call that may return at once runs, while jobs wait, before its thread
  // counts as waiting in it.
  static constexpr std::chrono::microseconds kHandOffTime{1000};
  // How long `Stop` waits for threads in stream calls before it lets them go.
  static constexpr std::chrono::milliseconds kStopGrace{500};

  // A running job's view of its thread.
  class Job {
   public:
    Job(std::shared_ptr<State> state, Slot& slot, uint64_t generation)
        : state_(std::move(state)), slot_(slot), generation_(generation) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Marks the start of a call into a stream. A call that `waits` gives up the thread's place
    // among the running at once; any other only once it has lasted `kHandOffTime` while jobs wait.
    void EnterCall(bool waits);
    // Marks the end of the call. Returns false when `Stop` let go of the thread during the call:
    // the job must then return at once, touching nothing but its stream, `held()` being gone.
    bool LeaveCall();
    // True once the pool has been stopped since the job started. No lock: a job may ask per item.
    bool Stopped() const;
    // What the job was submitted to hold, until the job ends or a `LeaveCall` returns false.
    const std::shared_ptr<void>& held() const;
    bool let_go() const { return let_go_; }

   private:
    const std::shared_ptr<State> state_;
    Slot& slot_;
    const uint64_t generation_;
    bool let_go_ = false;
  };

  using JobFunction = std::function<void(Job&)>;

  // What `Submit` does when the system refuses the thread a job needs.
  enum class OnRefusal {
    // Returns the error, keeping nothing of the job.
    kGiveBack,
    // Keeps the job queued for a thread that comes free (or a later start), logging the refusal.
    kWait,
  };

  // A share of the pool that queues jobs, for callers that may outlive its owner: once the pool
  // is stopped (as it is before its owner is destroyed) every job is refused.
  class Handle {
   public:
    explicit Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // As `StreamThreadPool::Submit`.
    absl::Status Submit(JobFunction job, std::shared_ptr<void> held, OnRefusal on_refusal) const;

   private:
    std::shared_ptr<State> state_;
  };

  // `max_running` and `max_threads` of 0 are raised to 1; `max_threads` is at least `max_running`.
  // `name` names the threads in the pool's log lines.
  StreamThreadPool(size_t max_running, size_t max_threads, std::string name);
  StreamThreadPool(const StreamThreadPool&) = delete;
  StreamThreadPool& operator=(const StreamThreadPool&) = delete;
  // Stops the pool.
  ~StreamThreadPool();

  // Runs `job` on a thread, holding `held` for it while it runs. FailedPrecondition "The threads
  // have stopped." while the pool is stopped; Internal with the system's reason when it refuses the
  // thread the job needs and `on_refusal` gives the job back. On an error nothing of the job is
  // kept. An exception that escapes a job
  // is logged and the thread goes on.
  absl::Status Submit(JobFunction job, std::shared_ptr<void> held = nullptr,
                      OnRefusal on_refusal = OnRefusal::kGiveBack) {
    return handle().Submit(std::move(job), std::move(held), on_refusal);
  }
  Handle handle() const { return Handle(state_); }
  // Accepts jobs again after `Stop`.
  void Start();
  // Drops queued jobs and joins every thread; a thread still in a stream call at `let_go_after` is
  // let go instead. `Stop()` lets go after `kStopGrace`.
  void Stop(std::chrono::steady_clock::time_point let_go_after);
  void Stop();

  size_t max_running() const { return max_running_; }
  size_t max_threads() const { return max_threads_; }
  // The threads alive now, not counting those let go.
  size_t thread_count() const;
  // The threads started since the pool was made.
  uint64_t threads_started() const;
  // The threads waiting for a job now.
  size_t idle_threads() const;

 private:
  const size_t max_running_;
  const size_t max_threads_;
  const std::shared_ptr<State> state_;
};

}  // namespace velkara::graphs::executor_internal

#endif  // VELKARA_GRAPHS_EXECUTORS_INTERNAL_STREAM_THREAD_POOL_H_
