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
#include "glog/logging.h"

namespace velkara::graphs::executor_internal {

// A thread's slot, shared by the thread, the watcher and `Stop`. Its word says where the thread is:
// free of stream calls, in a call that counts as running, in one that counts as waiting, or let
// go; above those two bits it counts the thread's calls, so that a word names one call and a swap
// from a word seen earlier cannot hit a later call.
struct StreamThreadPool::Slot {
  static constexpr uint64_t kFree = 0;
  static constexpr uint64_t kInCall = 1;
  static constexpr uint64_t kWaiting = 2;
  static constexpr uint64_t kLetGo = 3;
  static constexpr uint64_t kTag = 3;
  // Never a word of a call: the watcher has not seen the thread in one yet.
  static constexpr uint64_t kNotSeen = kFree;

  // Written by the thread alone while it is free, so that a plain store serves; swapped from a call
  // to waiting by the watcher, and to let go by `Stop`, both under the pool's mutex.
  std::atomic<uint64_t> word{kFree};
  // The thread's own count of calls.
  uint64_t calls = 0;
  // The word the watcher saw at its last look, under the pool's mutex.
  uint64_t seen = kNotSeen;
  // The running job's held share: written by the thread while it is free of calls, and taken by
  // `Stop` only from a thread it let go in a call, which never reads it again.
  std::shared_ptr<void> held;
};

// Every thread of the map is idle (waiting for a job), watching (idle, looking at the calls of the
// others while jobs wait without a free place), or running a job, where it may be in a stream call.
// `running` counts the threads running jobs, less those in calls that count as waiting. A thread
// that `Stop` let go is no longer in the map and touches no count.
struct StreamThreadPool::State {
  struct Thread {
    std::thread thread;
    std::shared_ptr<Slot> slot;
    bool finished = false;
  };
  struct QueuedJob {
    JobFunction function;
    std::shared_ptr<void> held;
  };

  State(size_t running_cap, size_t threads_cap, std::string pool_name)
      : max_running(running_cap), max_threads(threads_cap), name(std::move(pool_name)) {}

  // Starts a thread, which takes a queued job or watches. Throws std::system_error when the system
  // refuses it.
  void StartThread(const std::shared_ptr<State>& self) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    const uint64_t id = next_thread_id;
    auto slot = std::make_shared<Slot>();
    std::thread thread([self, id, slot, thread_generation = Generation()] {
      self->Run(self, id, *slot, thread_generation);
    });
    ++next_thread_id;
    threads_started.fetch_add(1, std::memory_order_relaxed);
    Thread& entry = threads[id];
    entry.thread = std::move(thread);
    entry.slot = std::move(slot);
    ++starting;
  }

  // Threads woken or started that have not looked at the queue yet, and the watcher once called:
  // each takes a job when a place is free, or watches.
  size_t Coming() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    return permits + starting + (watcher_called ? 1 : 0);
  }

  // Calls threads for the queued jobs that no thread is coming for: one per job while places are
  // free, else one to watch the calls of the running threads, when none does. The watcher is called
  // first, then an idle thread; a thread is started only when none is idle. An idle thread is given
  // a permit, its wake-up left in `wakes_due` for the caller to send, after releasing the mutex
  // where it can: a thread woken under the mutex would only wait for it. Returns false when the
  // system refused a thread, its reason in `refusal`.
  bool CallThreads(const std::shared_ptr<State>& self, std::string& refusal)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    while (jobs.size() > Coming()) {
      const bool room = running + Coming() < max_running;
      if (!room && (watching || Coming() > 0)) return true;
      if (room && watching && !watcher_called) {
        watcher_called = true;
        watch_cv.notify_one();
        continue;
      }
      if (idle > permits) {
        ++permits;
        ++wakes_due;
      } else if (threads.size() >= max_threads) {
        WarnCap();
        return true;
      } else {
        try {
          StartThread(self);
        } catch (const std::system_error& e) {
          refusal = e.what();
          return false;
        }
      }
      if (!room) return true;  // One watcher is enough.
    }
    return true;
  }

  // `CallThreads` for jobs already queued, which wait for a running thread when the system refuses
  // a new one.
  void CallThreads(const std::shared_ptr<State>& self) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    std::string refusal;
    if (!CallThreads(self, refusal)) {
      LOG(ERROR) << "Failed to start one of the " << name << ": " << refusal
                 << "; queued work waits for a running one.";
    }
  }

  size_t TakeWakes() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) { return std::exchange(wakes_due, 0); }
  // Wakes idle threads given permits. Safe without the mutex: a thread that checks its permit
  // before the wake-up comes finds it.
  void SendWakes(size_t wakes) {
    for (size_t i = 0; i < wakes; ++i) jobs_cv.notify_one();
  }

  void WarnCap() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    if (warned) return;
    warned = true;
    LOG(WARNING) << "All " << max_threads << " " << name
                 << " are busy; further work waits for one to come free.";
  }

  uint64_t Generation() const { return generation.load(std::memory_order_acquire); }

  // Looks at the calls of the running threads: one in the same call as at the last look, a tick
  // ago, counts as waiting from now on, and leaves its place to a queued job.
  void Watch(const std::shared_ptr<State>& self) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    bool freed = false;
    for (auto& [id, thread] : threads) {
      Slot& slot = *thread.slot;
      uint64_t word = slot.word.load(std::memory_order_acquire);
      if ((word & Slot::kTag) != Slot::kInCall) {
        slot.seen = Slot::kNotSeen;
        continue;
      }
      if (slot.seen != word) {
        slot.seen = word;
        continue;
      }
      // The swap fails when the call has ended meanwhile: the word then names another state.
      if (slot.word.compare_exchange_strong(word, (word & ~Slot::kTag) | Slot::kWaiting,
                                            std::memory_order_acq_rel)) {
        --running;
        freed = true;
      }
      slot.seen = Slot::kNotSeen;
    }
    if (freed) {
      CallThreads(self);
      SendWakes(TakeWakes());  // The watcher goes on under the mutex.
    }
  }

  // Takes a queued job for the calling thread when a place is free, watching or idling until one
  // is. Returns false when the thread should end: the pool stopped since it started, or it was idle
  // for `kIdleTime`.
  bool TakeJob(const std::shared_ptr<State>& self, std::unique_lock<std::mutex>& lock,
               uint64_t thread_generation, QueuedJob& job) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    while (!stopped && Generation() == thread_generation) {
      if (!jobs.empty() && running < max_running) {
        job = std::move(jobs.front());
        jobs.pop_front();
        ++running;
        // The jobs behind it may have lost their watcher (this thread). The caller sends the
        // wake-ups once it has released the mutex.
        CallThreads(self);
        return true;
      }
      if (!jobs.empty() && !watching) {
        watching = true;
        watcher_called = false;
        watch_cv.wait_for(lock, kHandOffTime);
        watching = false;
        if (!watcher_called && !stopped) {
          // Counted as coming for one job while it makes room for the others.
          watcher_called = true;
          Watch(self);
        }
        watcher_called = false;
        continue;
      }
      ++idle;
      const bool woken = jobs_cv.wait_for(lock, kIdleTime, [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
        return permits > 0 || stopped || Generation() != thread_generation;
      });
      --idle;
      if (permits > 0) {
        --permits;
        continue;
      }
      if (!woken) return false;  // Idle too long.
    }
    return false;
  }

  // The body of every thread: takes and runs queued jobs until the pool stops (or has stopped
  // since the thread started, when it was let go in a stream call), or it was idle too long.
  void Run(const std::shared_ptr<State>& self, uint64_t id, Slot& slot,
           uint64_t thread_generation) {
    std::unique_lock<std::mutex> lock(mutex);
    --starting;
    QueuedJob queued;
    while (TakeJob(self, lock, thread_generation, queued)) {
      slot.held = std::move(queued.held);
      const size_t wakes = TakeWakes();
      lock.unlock();
      SendWakes(wakes);
      Job job(self, slot, thread_generation);
      try {
        queued.function(job);
      } catch (const std::exception& e) {
        LOG(ERROR) << "A job of the " << name << " failed: " << e.what();
      } catch (...) {
        LOG(ERROR) << "A job of the " << name << " failed with an unknown exception.";
      }
      queued.function = nullptr;  // Released before the thread waits again.
      // Let go by `Stop` in a stream call: nothing but `self` and the slot is ours any more. A job
      // that left a call by an exception has ended the call here.
      if (job.let_go() || !job.LeaveCall()) return;
      slot.held.reset();
      lock.lock();
      --running;
    }
    auto it = threads.find(id);
    if (!stopped && Generation() == thread_generation) {
      // Idle too long: joined by the next `Submit` or `Stop`.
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
  // Signalled for an idle thread given a permit, and for all when the pool stops.
  std::condition_variable jobs_cv;
  // Signalled for the watcher when a place comes free, and when the pool stops.
  std::condition_variable watch_cv;
  // Signalled when a thread of a stopped pool finishes, for `Stop`.
  std::condition_variable stop_cv;
  std::deque<QueuedJob> jobs ABSL_GUARDED_BY(mutex);
  size_t idle ABSL_GUARDED_BY(mutex) = 0;
  size_t running ABSL_GUARDED_BY(mutex) = 0;
  // Idle threads woken to look at the queue that have not woken yet.
  size_t permits ABSL_GUARDED_BY(mutex) = 0;
  // Wake-ups of permitted threads that `CallThreads` left to its caller.
  size_t wakes_due ABSL_GUARDED_BY(mutex) = 0;
  // Threads started that have not looked at the queue yet.
  size_t starting ABSL_GUARDED_BY(mutex) = 0;
  // Whether an idle thread watches the calls, and whether it has been called to take a job.
  bool watching ABSL_GUARDED_BY(mutex) = false;
  bool watcher_called ABSL_GUARDED_BY(mutex) = false;
  bool stopped ABSL_GUARDED_BY(mutex) = false;
  // Counts the stops: a thread of an earlier generation takes no job after a `Start`. Written under
  // the mutex, read without it by jobs.
  std::atomic<uint64_t> generation{0};
  absl::flat_hash_map<uint64_t, Thread> threads ABSL_GUARDED_BY(mutex);
  // Threads that ended for want of work, still to be joined.
  std::vector<std::thread> exited ABSL_GUARDED_BY(mutex);
  uint64_t next_thread_id ABSL_GUARDED_BY(mutex) = 0;
  std::atomic<uint64_t> threads_started{0};
  bool warned ABSL_GUARDED_BY(mutex) = false;
};

void StreamThreadPool::Job::EnterCall(bool waits) {
  const uint64_t call = ++slot_.calls << 2;
  if (!waits) {
    slot_.word.store(call | Slot::kInCall, std::memory_order_release);
    return;
  }
  State& state = *state_;
  size_t wakes;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    slot_.word.store(call | Slot::kWaiting, std::memory_order_release);
    --state.running;
    state.CallThreads(state_);
    wakes = state.TakeWakes();
  }
  state.SendWakes(wakes);
}

bool StreamThreadPool::Job::LeaveCall() {
  const uint64_t was =
      slot_.word.exchange((slot_.calls << 2) | Slot::kFree, std::memory_order_acq_rel);
  switch (was & Slot::kTag) {
    case Slot::kWaiting: {
      std::lock_guard<std::mutex> lock(state_->mutex);
      ++state_->running;
      return true;
    }
    case Slot::kLetGo:
      let_go_ = true;
      return false;
    default:
      return true;
  }
}

bool StreamThreadPool::Job::Stopped() const { return state_->Generation() != generation_; }

const std::shared_ptr<void>& StreamThreadPool::Job::held() const { return slot_.held; }

StreamThreadPool::StreamThreadPool(size_t max_running, size_t max_threads, std::string name)
    : max_running_(std::max<size_t>(max_running, 1)),
      max_threads_(std::max(max_threads, max_running_)),
      state_(std::make_shared<State>(max_running_, max_threads_, std::move(name))) {}

StreamThreadPool::~StreamThreadPool() { Stop(); }

absl::Status StreamThreadPool::Handle::Submit(JobFunction job, std::shared_ptr<void> held,
                                              OnRefusal on_refusal) const {
  // Released outside the lock: a refused job's captures may be the last holds of a stream.
  State::QueuedJob refused;
  std::vector<std::thread> exited;
  std::string refusal;
  size_t wakes;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopped) return absl::FailedPreconditionError("The threads have stopped.");
    exited.swap(state_->exited);
    state_->jobs.push_back({std::move(job), std::move(held)});
    if (!state_->CallThreads(state_, refusal)) {
      if (on_refusal == OnRefusal::kGiveBack) {
        // Given back rather than left to wait for a thread that may never come free.
        refused = std::move(state_->jobs.back());
        state_->jobs.pop_back();
      } else {
        LOG(ERROR) << "Failed to start one of the " << state_->name << ": " << refusal
                   << "; queued work waits for a running one.";
        refusal.clear();
      }
    }
    wakes = state_->TakeWakes();
  }
  state_->SendWakes(wakes);
  for (std::thread& thread : exited) thread.join();
  if (!refusal.empty()) return absl::InternalError(refusal);
  return absl::OkStatus();
}

void StreamThreadPool::Start() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->stopped = false;
  state_->warned = false;
}

void StreamThreadPool::Stop() { Stop(std::chrono::steady_clock::now() + kStopGrace); }

void StreamThreadPool::Stop(std::chrono::steady_clock::time_point let_go_after) {
  std::deque<State::QueuedJob> dropped;
  std::vector<std::thread> done;
  std::vector<std::shared_ptr<void>> taken;
  {
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.stopped = true;
    s.generation.fetch_add(1, std::memory_order_acq_rel);
    dropped.swap(s.jobs);
    s.permits = 0;
    s.jobs_cv.notify_all();
    s.watch_cv.notify_all();
    // Every thread ends once its job does. One still in a stream call at `let_go_after` may never
    // come back: it is let go.
    while (true) {
      const bool all_finished =
          std::all_of(s.threads.begin(), s.threads.end(),
                      [](const auto& entry) { return entry.second.finished; });
      if (all_finished) break;
      if (std::chrono::steady_clock::now() < let_go_after) {
        s.stop_cv.wait_until(lock, let_go_after);
        continue;
      }
      std::vector<uint64_t> let_go;
      for (auto& [id, thread] : s.threads) {
        if (thread.finished) continue;
        Slot& slot = *thread.slot;
        uint64_t word = slot.word.load(std::memory_order_acquire);
        const uint64_t tag = word & Slot::kTag;
        if (tag != Slot::kInCall && tag != Slot::kWaiting) continue;
        if (!slot.word.compare_exchange_strong(word, (word & ~Slot::kTag) | Slot::kLetGo,
                                               std::memory_order_acq_rel)) {
          continue;
        }
        taken.push_back(std::move(slot.held));
        thread.thread.detach();
        let_go.push_back(id);
      }
      for (uint64_t id : let_go) s.threads.erase(id);
      if (!let_go.empty()) {
        LOG(WARNING) << "The " << s.name << " stopped while " << let_go.size()
                     << " of them were in streams that had not returned; each ends when its "
                        "stream does.";
      }
      // A thread free of calls ends its job soon; one that enters a call meanwhile is let go at
      // the next look.
      s.stop_cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    for (auto& [id, thread] : s.threads) done.push_back(std::move(thread.thread));
    s.threads.clear();
    s.running = 0;
    s.starting = 0;
    s.watcher_called = false;
    for (std::thread& thread : s.exited) done.push_back(std::move(thread));
    s.exited.clear();
  }
  for (std::thread& thread : done) thread.join();
}

size_t StreamThreadPool::thread_count() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->threads.size();
}

size_t StreamThreadPool::idle_threads() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->idle;
}

uint64_t StreamThreadPool::threads_started() const {
  return state_->threads_started.load(std::memory_order_relaxed);
}

}  // namespace velkara::graphs::executor_internal
