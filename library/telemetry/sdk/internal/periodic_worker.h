#ifndef VELKARA_LIBRARY_TELEMETRY_SDK_INTERNAL_PERIODIC_WORKER_H_
#define VELKARA_LIBRARY_TELEMETRY_SDK_INTERNAL_PERIODIC_WORKER_H_

// A thread that runs one unit of work every `interval`, earlier when woken, on `Flush`, and a last
// time at `Stop`, which joins it. It runs marked as a telemetry thread. The batch processors and
// the periodic metric reader are built on it.
//
// Thread-safety: all methods may be called from any thread, but not from within `work`.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "library/telemetry/sdk/common.h"
#include "library/telemetry/sdk/internal/telemetry_thread.h"

namespace opentelemetry::sdk::internal {

class PeriodicWorker {
 public:
  PeriodicWorker(std::chrono::milliseconds interval, std::function<void()> work)
      : interval_(interval), work_(std::move(work)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~PeriodicWorker() { Stop(Timeout(0)); }

  PeriodicWorker(const PeriodicWorker&) = delete;
  PeriodicWorker& operator=(const PeriodicWorker&) = delete;

  // Starts a run now (no wait).
  void Wake() {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
    wake_.notify_one();
  }

  // Waits until a run that started after this call has finished; false after `timeout` or when
  // stopped.
  bool Flush(Timeout timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (stopping_) return false;
    const uint64_t ticket = ++flush_requested_;
    wake_.notify_one();
    return done_.wait_for(lock, timeout, [&] { return flush_done_ >= ticket || exited_; }) &&
           flush_done_ >= ticket;
  }

  // Runs the work a last time and joins the thread. Waits at most `timeout` for that run; when it
  // is still going, `on_overdue` (if set) runs to cut it short, and the join follows. False when
  // overdue or when already stopped.
  bool Stop(Timeout timeout, const std::function<void()>& on_overdue = nullptr) {
    bool in_time;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (stopping_) return false;
      stopping_ = true;
      wake_.notify_one();
      in_time = done_.wait_for(lock, timeout, [&] { return exited_; });
    }
    if (!in_time && on_overdue) on_overdue();
    if (thread_.joinable()) thread_.join();
    return in_time;
  }

 private:
  void Run() {
    ScopedTelemetryThread telemetry_thread;
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      wake_.wait_for(lock, interval_,
                     [&] { return stopping_ || woken_ || flush_requested_ > flush_done_; });
      woken_ = false;
      const uint64_t ticket = flush_requested_;
      lock.unlock();
      work_();
      lock.lock();
      flush_done_ = ticket;
      done_.notify_all();
      if (stopping_) break;
    }
    exited_ = true;
    done_.notify_all();
  }

  const std::chrono::milliseconds interval_;
  const std::function<void()> work_;
  std::mutex mu_;
  std::condition_variable wake_;  // Wakes the thread.
  std::condition_variable done_;  // Wakes flushers and the stopper.
  uint64_t flush_requested_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t flush_done_ ABSL_GUARDED_BY(mu_) = 0;
  bool woken_ ABSL_GUARDED_BY(mu_) = false;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool exited_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace opentelemetry::sdk::internal

#endif  // VELKARA_LIBRARY_TELEMETRY_SDK_INTERNAL_PERIODIC_WORKER_H_
