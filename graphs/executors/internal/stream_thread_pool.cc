#include "graphs/executors/internal/stream_thread_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "glog/logging.h"

namespace velkara::graphs::executor_internal {

// Every thread of the map is in one of three states: idle (waiting for a job), running a job, or
// blocked in a stream call inside a job. A thread that `Stop` let go is no longer in the map and
// touches no count.
struct StreamThreadPool::State {
  struct Thread {
    std::thread thread;
    bool blocked = false;
    bool finished = false;
  };

  State(size_t running_cap, size_t threads_cap, std::string pool_name)
      : max_running(running_cap), max_threads(threads_cap), name(std::move(pool_name)) {}

  // Starts a thread that runs `first` (when not empty), then queued jobs. Throws
  // std::system_error when the system refuses the thread; `first` is then left to the caller.
  void StartThread(const std::shared_ptr<State>& self, std::shared_ptr<JobFunction> first)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    const uint64_t id = next_thread_id;
    std::thread thread([self, id, thread_generation = generation, first]() mutable {
      self->Run(self, id, thread_generation, std::move(first));
    });
    ++next_thread_id;
    threads[id].thread = std::move(thread);
    ++running;
    if (first == nullptr) ++starting;
  }

  // Starts a thread for queued jobs when the running ones leave room, logging a refusal.
  void MakeRoom(const std::shared_ptr<State>& self) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    if (jobs.size() <= idle + starting || running >= max_running) return;
    if (threads.size() >= max_threads) {
      WarnCap();
      return;
    }
    try {
      StartThread(self, nullptr);
    } catch (const std::system_error& e) {
      LOG(ERROR) << "Failed to start a thread for the " << name << ": " << e.what()
                 << "; queued work waits for a running one.";
    }
  }

  void WarnCap() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    if (warned) return;
    warned = true;
    LOG(WARNING) << "All " << max_threads << " " << name
                 << " are busy; further work waits for one to come free.";
  }

  // The body of every thread: runs `first`, then queued jobs, until the pool stops (or has stopped
  // since the thread started, when it was let go blocked in a stream), no job came for `kIdleTime`,
  // or more threads than `max_running` are free of stream calls.
  void Run(const std::shared_ptr<State>& self, uint64_t id, uint64_t thread_generation,
           std::shared_ptr<JobFunction> first) {
    std::unique_lock<std::mutex> lock(mutex);
    JobFunction function;
    if (first != nullptr) {
      function = std::move(*first);
      first.reset();
    } else {
      --starting;
    }
    bool idle_too_long = false;
    while (true) {
      if (!function) {
        while (jobs.empty() && generation == thread_generation && !stopped && !idle_too_long) {
          --running;
          ++idle;
          idle_too_long = jobs_cv.wait_for(lock, kIdleTime) == std::cv_status::timeout;
          --idle;
          ++running;
        }
        if (generation != thread_generation || stopped || jobs.empty()) break;
        idle_too_long = false;
        function = std::move(jobs.front());
        jobs.pop_front();
      }
      lock.unlock();
      Job job(self, id, thread_generation);
      try {
        function(job);
      } catch (const std::exception& e) {
        LOG(ERROR) << "A job of the " << name << " failed: " << e.what();
      } catch (...) {
        LOG(ERROR) << "A job of the " << name << " failed with an unknown exception.";
      }
      function = nullptr;  // Released before the thread waits again.
      lock.lock();
      if (!threads.contains(id)) return;  // Let go by `Stop`: nothing here is ours any more.
      // A thread started while the others were in stream calls that returned at once is one too
      // many once they are back: it leaves the work to them.
      if (running + idle > max_running) break;
    }
    --running;
    auto it = threads.find(id);
    if (generation == thread_generation && !stopped) {
      // Idle too long, or one too many: joined by the next `Submit` or `Stop`.
      exited.push_back(std::move(it->second.thread));
      threads.erase(it);
      return;
    }
    it->second.finished = true;
    lock.unlock();
    stop_cv.notify_all();
  }

  const size_t max_running;
  const size_t max_threads;
  const std::string name;
  std::mutex mutex;
  // Signalled when a job is queued and when the pool stops.
  std::condition_variable jobs_cv;
  // Signalled when a thread finishes or marks itself blocked, for `Stop`.
  std::condition_variable stop_cv;
  std::deque<JobFunction> jobs ABSL_GUARDED_BY(mutex);
  size_t idle ABSL_GUARDED_BY(mutex) = 0;
  size_t running ABSL_GUARDED_BY(mutex) = 0;
  // Threads started for queued jobs that have not looked at the queue yet.
  size_t starting ABSL_GUARDED_BY(mutex) = 0;
  bool stopped ABSL_GUARDED_BY(mutex) = false;
  // Counts the stops: a thread let go by one `Stop` never takes a job after a `Start`.
  uint64_t generation ABSL_GUARDED_BY(mutex) = 0;
  absl::flat_hash_map<uint64_t, Thread> threads ABSL_GUARDED_BY(mutex);
  // Threads that ended for want of work, still to be joined.
  std::vector<std::thread> exited ABSL_GUARDED_BY(mutex);
  uint64_t next_thread_id ABSL_GUARDED_BY(mutex) = 0;
  bool warned ABSL_GUARDED_BY(mutex) = false;
};

void StreamThreadPool::Job::SetBlocked(bool blocked) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->threads.find(thread_id_);
    if (it == state_->threads.end() || it->second.blocked == blocked) return;  // Let go by `Stop`.
    it->second.blocked = blocked;
    if (!blocked) {
      ++state_->running;
      return;
    }
    --state_->running;
    // Work queued behind this thread gets a thread of its own.
    state_->MakeRoom(state_);
  }
  state_->stop_cv.notify_all();
}

bool StreamThreadPool::Job::Stopped() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->stopped || state_->generation != generation_;
}

StreamThreadPool::StreamThreadPool(size_t max_running, size_t max_threads, std::string name)
    : max_running_(std::max<size_t>(max_running, 1)),
      max_threads_(std::max(max_threads, max_running_)),
      state_(std::make_shared<State>(max_running_, max_threads_, std::move(name))) {}

StreamThreadPool::~StreamThreadPool() { Stop(); }

absl::Status StreamThreadPool::Submit(JobFunction job) {
  // Released outside the lock: a refused job's captures may be the last holds of a stream.
  std::shared_ptr<JobFunction> refused;
  std::vector<std::thread> exited;
  absl::Status status;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopped) return absl::FailedPreconditionError("The threads have stopped.");
    exited.swap(state_->exited);
    State& s = *state_;
    if (s.jobs.size() < s.idle + s.starting) {
      // Each idle or starting thread takes one queued job.
      s.jobs.push_back(std::move(job));
      s.jobs_cv.notify_one();
    } else if (s.running < max_running_ && s.threads.size() < max_threads_) {
      auto first = std::make_shared<JobFunction>(std::move(job));
      try {
        s.StartThread(state_, first);
      } catch (const std::system_error& e) {
        refused = std::move(first);
        status = absl::InternalError(e.what());
      }
    } else {
      if (s.threads.size() >= max_threads_) s.WarnCap();
      s.jobs.push_back(std::move(job));
    }
  }
  for (std::thread& thread : exited) thread.join();
  return status;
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
        LOG(WARNING) << "The " << state_->name
                     << " stopped while one is blocked in a stream that has not ended; the thread "
                        "ends when the stream does.";
        thread.thread.detach();
      }
    }
    state_->threads.clear();
    state_->running = 0;
    state_->starting = 0;
    for (std::thread& thread : state_->exited) done.push_back(std::move(thread));
    state_->exited.clear();
  }
  for (std::thread& thread : done) thread.join();
}

size_t StreamThreadPool::thread_count() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->threads.size();
}

}  // namespace velkara::graphs::executor_internal
