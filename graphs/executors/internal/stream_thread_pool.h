#ifndef VELKARA_GRAPHS_EXECUTORS_INTERNAL_STREAM_THREAD_POOL_H_
#define VELKARA_GRAPHS_EXECUTORS_INTERNAL_STREAM_THREAD_POOL_H_

// Threads that an executor keeps for work that waits inside streams it does not own: reading the
// input streams of streamed executions, and reading text outputs to their end so that execution
// spans can end. A job runs on an idle kept thread, or on a new thread while fewer than the limit
// exist; beyond the limit it waits for a thread to come free. Threads are kept and reused until
// `Stop`, so their number follows the jobs waiting at once, never the executions run.
//
// A job wraps every call into a foreign stream in `Job::SetBlocked(true)` ... `(false)`. `Stop`
// drops queued jobs and joins every thread, except one blocked in such a call: that one is let go
// (detached) and ends by itself once the stream returns and the job sees `Job::Stopped()`. A job
// therefore holds everything it touches by shared pointer.
//
// Example:
//   StreamThreadPool pool(/*max_threads=*/64);
//   pool.Submit([input](StreamThreadPool::Job& job) {
//     while (!job.Stopped()) {
//       job.SetBlocked(true);
//       const bool more = input->HasNext();
//       job.SetBlocked(false);
//       if (!more) return;
//       ...
//     }
//   });
//
// Thread-safety: every method is thread-safe; `Start` and `Stop` are not called concurrently.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace velkara::graphs::executor_internal {

class StreamThreadPool {
 public:
  struct State;

  // A running job's view of its thread.
  class Job {
   public:
    Job(std::shared_ptr<State> state, uint64_t thread_id, uint64_t generation)
        : state_(std::move(state)), thread_id_(thread_id), generation_(generation) {}

    // Marks the thread as inside (or back from) a call that may block in a foreign stream.
    void SetBlocked(bool blocked);
    // True once the pool has been stopped since the job started.
    bool Stopped() const;

   private:
    const std::shared_ptr<State> state_;
    const uint64_t thread_id_;
    const uint64_t generation_;
  };

  using JobFunction = std::function<void(Job&)>;

  // `max_threads` of 0 is raised to 1.
  explicit StreamThreadPool(size_t max_threads);
  StreamThreadPool(const StreamThreadPool&) = delete;
  StreamThreadPool& operator=(const StreamThreadPool&) = delete;
  // Stops the pool.
  ~StreamThreadPool();

  // Runs `job` on a kept thread. Returns false, dropping the job, while the pool is stopped. An
  // exception that escapes a job is logged and the thread goes on.
  bool Submit(JobFunction job);
  // Accepts jobs again after `Stop`.
  void Start();
  // Drops queued jobs and joins every thread except those blocked in a foreign stream, which are
  // let go.
  void Stop();

  size_t max_threads() const { return max_threads_; }
  // The threads kept now.
  size_t thread_count() const;

 private:
  const size_t max_threads_;
  const std::shared_ptr<State> state_;
};

}  // namespace velkara::graphs::executor_internal

#endif  // VELKARA_GRAPHS_EXECUTORS_INTERNAL_STREAM_THREAD_POOL_H_
