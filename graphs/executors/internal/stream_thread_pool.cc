#include "graphs/executors/internal/stream_thread_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "glog/logging.h"

namespace velkara::graphs::executor_internal {

struct StreamThreadPool::State {
  struct Thread {
    std::thread thread;
    // Inside a call into a stream that the pool does not own, where it may block for good.
    bool blocked = false;
    bool finished = false;
  };

  explicit State(size_t max) : max_threads(max) {}

  // The body of every kept thread: runs jobs until the pool stops (or has stopped since the thread
  // started, when it was let go blocked in a stream).
  void Run(const std::shared_ptr<State>& self, uint64_t id, uint64_t thread_generation) {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      while (jobs.empty() && generation == thread_generation && !stopped) {
        ++idle;
        jobs_cv.wait(lock);
        --idle;
      }
      if (generation != thread_generation || stopped) break;
      JobFunction function = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      Job job(self, id, thread_generation);
      try {
        function(job);
      } catch (const std::exception& e) {
        LOG(ERROR) << "A stream job of the executor failed: " << e.what();
      } catch (...) {
        LOG(ERROR) << "A stream job of the executor failed with an unknown exception.";
      }
      function = nullptr;  // Released before the thread waits again.
      lock.lock();
    }
    auto it = threads.find(id);
    if (it != threads.end()) it->second.finished = true;  // Absent once let go.
    lock.unlock();
    stop_cv.notify_all();
  }

  const size_t max_threads;
  std::mutex mutex;
  // Signalled when a job is queued and when the pool stops.
  std::condition_variable jobs_cv;
  // Signalled when a thread finishes or marks itself blocked, for `Stop`.
  std::condition_variable stop_cv;
  std::deque<JobFunction> jobs ABSL_GUARDED_BY(mutex);
  size_t idle ABSL_GUARDED_BY(mutex) = 0;
  bool stopped ABSL_GUARDED_BY(mutex) = false;
  // Counts the stops: a thread let go by one `Stop` never takes a job after a `Start`.
  uint64_t generation ABSL_GUARDED_BY(mutex) = 0;
  absl::flat_hash_map<uint64_t, Thread> threads ABSL_GUARDED_BY(mutex);
  uint64_t next_thread_id ABSL_GUARDED_BY(mutex) = 0;
  bool warned ABSL_GUARDED_BY(mutex) = false;
};

void StreamThreadPool::Job::SetBlocked(bool blocked) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->threads.find(thread_id_);
    if (it == state_->threads.end()) return;  // Let go by `Stop`.
    it->second.blocked = blocked;
  }
  if (blocked) state_->stop_cv.notify_all();
}

bool StreamThreadPool::Job::Stopped() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->stopped || state_->generation != generation_;
}

StreamThreadPool::StreamThreadPool(size_t max_threads)
    : max_threads_(std::max<size_t>(max_threads, 1)),
      state_(std::make_shared<State>(max_threads_)) {}

StreamThreadPool::~StreamThreadPool() { Stop(); }

bool StreamThreadPool::Submit(JobFunction job) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->stopped) return false;
  state_->jobs.push_back(std::move(job));
  // Each idle thread takes one queued job.
  if (state_->jobs.size() <= state_->idle) {
    state_->jobs_cv.notify_one();
    return true;
  }
  if (state_->threads.size() < max_threads_) {
    const uint64_t id = state_->next_thread_id++;
    state_->threads[id].thread = std::thread([state = state_, id, generation = state_->generation] {
      state->Run(state, id, generation);
    });
    return true;
  }
  if (!state_->warned) {
    state_->warned = true;
    LOG(WARNING) << "All " << max_threads_
                 << " stream threads of the executor are busy; further streamed inputs and "
                    "output spans wait for one to come free.";
  }
  return true;
}

void StreamThreadPool::Start() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->stopped = false;
  state_->warned = false;
}

void StreamThreadPool::Stop() {
  std::deque<JobFunction> dropped;
  std::vector<std::thread> done;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->stopped = true;
    ++state_->generation;
    dropped.swap(state_->jobs);
    state_->jobs_cv.notify_all();
    // Every thread ends at its next step, except one blocked in a stream that may never return.
    state_->stop_cv.wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_->mutex) {
      for (const auto& [id, thread] : state_->threads) {
        if (!thread.finished && !thread.blocked) return false;
      }
      return true;
    });
    for (auto& [id, thread] : state_->threads) {
      if (thread.finished) {
        done.push_back(std::move(thread.thread));
      } else {
        LOG(WARNING)
            << "Executor stopped while a stream thread is blocked in a stream that has not "
               "ended; the thread ends when the stream does.";
        thread.thread.detach();
      }
    }
    state_->threads.clear();
  }
  for (std::thread& thread : done) thread.join();
}

size_t StreamThreadPool::thread_count() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->threads.size();
}

}  // namespace velkara::graphs::executor_internal
