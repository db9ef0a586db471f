#ifndef VELKARA_LIBRARY_TELEMETRY_SDK_INTERNAL_BATCH_WORKER_H_
#define VELKARA_LIBRARY_TELEMETRY_SDK_INTERNAL_BATCH_WORKER_H_

// The queue and worker thread behind the batch span and batch log record processors. Producers
// hand records to `Enqueue`, which never blocks and never logs (it may run inside a log sink): a
// full queue drops the record and counts it. The worker exports batches of at most
// `max_export_batch_size` records when a batch is full, when `schedule_delay` has passed, on
// `ForceFlush` and at `Stop`, and reports drops from its own thread.
//
// Thread-safety: all methods may be called from any thread.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "glog/logging.h"
#include "library/telemetry/sdk/common.h"
#include "library/telemetry/sdk/internal/periodic_worker.h"

namespace opentelemetry::sdk::internal {

struct BatchOptions {
  size_t max_queue_size = 2048;
  std::chrono::milliseconds schedule_delay{5000};
  size_t max_export_batch_size = 512;
};

template <typename Record>
class BatchWorker {
 public:
  // Exports one batch; runs on the worker thread only.
  using ExportFn = std::function<void(std::vector<std::unique_ptr<Record>>& batch)>;

  BatchWorker(const BatchOptions& options, ExportFn export_fn)
      : options_(Sanitize(options)),
        export_fn_(std::move(export_fn)),
        worker_(options_.schedule_delay, [this] { ExportQueued(); }) {}

  BatchWorker(const BatchWorker&) = delete;
  BatchWorker& operator=(const BatchWorker&) = delete;

  // Queues a record; false when it was dropped (queue full or stopped).
  bool Enqueue(std::unique_ptr<Record> record) {
    bool batch_full;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return false;
      if (queue_.size() >= options_.max_queue_size) {
        ++dropped_;
        return false;
      }
      queue_.push_back(std::move(record));
      batch_full = queue_.size() == options_.max_export_batch_size;
    }
    if (batch_full) worker_.Wake();
    return true;
  }

  // Exports everything queued before the call; false when that did not finish within `timeout`.
  bool ForceFlush(Timeout timeout) { return worker_.Flush(timeout); }

  // Exports what is queued and joins the worker (see `PeriodicWorker::Stop`).
  bool Stop(Timeout timeout, const std::function<void()>& on_overdue = nullptr) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    return worker_.Stop(timeout, on_overdue);
  }

  uint64_t dropped() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dropped_;
  }

 private:
  static BatchOptions Sanitize(BatchOptions options) {
    options.max_queue_size = std::max<size_t>(options.max_queue_size, 1);
    options.max_export_batch_size =
        std::clamp<size_t>(options.max_export_batch_size, 1, options.max_queue_size);
    return options;
  }

  // Runs on the worker thread: exports the queue in batches, then reports new drops.
  void ExportQueued() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!queue_.empty()) {
      std::vector<std::unique_ptr<Record>> batch;
      const size_t n = std::min(queue_.size(), options_.max_export_batch_size);
      batch.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      lock.unlock();
      export_fn_(batch);
      lock.lock();
    }
    const uint64_t newly_dropped = dropped_ - reported_dropped_;
    reported_dropped_ = dropped_;
    lock.unlock();
    if (newly_dropped > 0) {
      LOG(WARNING) << "Telemetry queue full: dropped " << newly_dropped << " records.";
    }
  }

  const BatchOptions options_;
  const ExportFn export_fn_;
  mutable std::mutex mu_;
  std::deque<std::unique_ptr<Record>> queue_ ABSL_GUARDED_BY(mu_);
  uint64_t dropped_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t reported_dropped_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  // Last member: its thread uses the members above, and it is joined before they go.
  PeriodicWorker worker_;
};

}  // namespace opentelemetry::sdk::internal

#endif  // VELKARA_LIBRARY_TELEMETRY_SDK_INTERNAL_BATCH_WORKER_H_
