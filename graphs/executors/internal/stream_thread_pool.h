#ifndef VELKARA_GRAPHS_EXECUTORS_INTERNAL_STREAM_THREAD_POOL_H_
#define VELKARA_GRAPHS_EXECUTORS_INTERNAL_STREAM_THREAD_POOL_H_

// Threads for jobs that wait inside streams, such as a host's stream, which cannot tell when it has
// something (see `InputStream::NotifyWhenReady`). Below the cap a ready job never waits behind
// blocked ones: a job marks every call that may block in a stream with `Job::SetBlocked(true)` ...
// `(false)`, and while jobs are queued a thread that blocks makes room for a new one. At most
// `max_running` threads run jobs that are not blocked; `max_threads` bounds all threads as a safety
// cap, far above any working set, and is logged once when reached: further jobs then wait for a
// thread to come free, so work that must not wait behind blocked jobs runs elsewhere. Threads idle
// for a while end, so their number follows the jobs at hand.
//
// `Submit` either hands the job to a thread or queues it for one that is running; when the system
// refuses a thread it returns the error and keeps nothing of the job. `Stop` drops queued jobs and
// joins every thread, except one blocked in a stream call: that one is let go (detached) and ends
// by itself once the stream returns and the job sees `Job::Stopped()`. A job therefore holds
// everything it touches by shared pointer.
//
// Example:
//   StreamThreadPool pool(/*max_running=*/4, /*max_threads=*/4096);
//   absl::Status submitted = pool.Submit([input](StreamThreadPool::Job& job) {
//     job.SetBlocked(true);
//     const bool more = input->HasNext();
//     job.SetBlocked(false);
//     ...
//   });
//
// Thread-safety: every method is thread-safe; `Start` and `Stop` are not called concurrently.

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

  // How long a thread with nothing to do stays before it ends.
  static constexpr std::chrono::seconds kIdleTime{10};

  // A running job's view of its thread.
  class Job {
   public:
    Job(std::shared_ptr<State> state, uint64_t thread_id, uint64_t generation)
        : state_(std::move(state)), thread_id_(thread_id), generation_(generation) {}

    // Marks the thread as inside (or back from) a call that may block in a stream.
    void SetBlocked(bool blocked);
    // True once the pool has been stopped since the job started.
    bool Stopped() const;

   private:
    const std::shared_ptr<State> state_;
    const uint64_t thread_id_;
    const uint64_t generation_;
  };

  using JobFunction = std::function<void(Job&)>;

  // `max_running` and `max_threads` of 0 are raised to 1; `max_threads` is at least `max_running`.
  // `name` names the threads in the log line of the cap.
  StreamThreadPool(size_t max_running, size_t max_threads, std::string name);
  StreamThreadPool(const StreamThreadPool&) = delete;
  StreamThreadPool& operator=(const StreamThreadPool&) = delete;
  // Stops the pool.
  ~StreamThreadPool();

  // Runs `job` on a thread. FailedPrecondition "The threads have stopped." while the pool is
  // stopped; Internal with the system's reason when it refuses a new thread. On an error nothing
  // of the job is kept. An exception that escapes a job is logged and the thread goes on.
  absl::Status Submit(JobFunction job);
  // Accepts jobs again after `Stop`.
  void Start();
  // Drops queued jobs and joins every thread except those blocked in a stream, which are let go.
  void Stop();

  size_t max_running() const { return max_running_; }
  size_t max_threads() const { return max_threads_; }
  // The threads alive now.
  size_t thread_count() const;

 private:
  const size_t max_running_;
  const size_t max_threads_;
  const std::shared_ptr<State> state_;
};

}  // namespace velkara::graphs::executor_internal

#endif  // VELKARA_GRAPHS_EXECUTORS_INTERNAL_STREAM_THREAD_POOL_H_
