#ifndef VELKARA_LIBRARY_TELEMETRY_SDK_INTERNAL_EXPORT_PIPELINES_H_
#define VELKARA_LIBRARY_TELEMETRY_SDK_INTERNAL_EXPORT_PIPELINES_H_

// The two ways a processor hands records to its exporter, shared by the span and log record
// processors: simply (each record exported on the calling thread, exports serialised) or batched
// (queued and exported on a worker thread; see `BatchWorker`).
//
// Thread-safety: all methods may be called from any thread.

#include <memory>
#include <mutex>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "library/telemetry/sdk/common.h"
#include "library/telemetry/sdk/internal/batch_worker.h"

namespace opentelemetry::sdk::internal {

template <typename Exporter, typename Record>
class SimpleExportPipeline {
 public:
  explicit SimpleExportPipeline(std::unique_ptr<Exporter> exporter)
      : exporter_(std::move(exporter)) {}

  void Export(std::unique_ptr<Record>&& record) {
    std::vector<std::unique_ptr<Record>> batch;
    batch.push_back(std::move(record));
    std::lock_guard<std::mutex> lock(mu_);
    if (!shut_down_) exporter_->Export(batch);
  }

  bool ForceFlush(Timeout timeout) { return exporter_->ForceFlush(timeout); }

  // Records exported afterwards are dropped. False when already shut down.
  bool Shutdown(Timeout timeout) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (shut_down_) return false;
      shut_down_ = true;
    }
    return exporter_->Shutdown(timeout);
  }

 private:
  const std::unique_ptr<Exporter> exporter_;
  std::mutex mu_;  // Serialises exports.
  bool shut_down_ ABSL_GUARDED_BY(mu_) = false;
};

template <typename Exporter, typename Record>
class BatchExportPipeline {
 public:
  BatchExportPipeline(std::unique_ptr<Exporter> exporter, const BatchOptions& options)
      : exporter_(std::move(exporter)),
        worker_(options,
                [this](std::vector<std::unique_ptr<Record>>& batch) { exporter_->Export(batch); }) {
  }

  // Queues the record; drops and counts it when the queue is full. Never blocks.
  void Export(std::unique_ptr<Record>&& record) { worker_.Enqueue(std::move(record)); }

  bool ForceFlush(Timeout timeout) {
    return worker_.ForceFlush(timeout) && exporter_->ForceFlush(timeout);
  }

  // Exports what is queued (cutting the export short after `timeout`), joins the worker and shuts
  // the exporter down. False when overdue or already shut down.
  bool Shutdown(Timeout timeout) {
    if (!worker_.Stop(timeout, [this] { exporter_->Shutdown(Timeout(0)); })) return false;
    return exporter_->Shutdown(timeout);
  }

  uint64_t dropped() const { return worker_.dropped(); }

 private:
  const std::unique_ptr<Exporter> exporter_;
  // Last member: its thread uses the exporter, and it is joined before the exporter goes.
  BatchWorker<Record> worker_;
};

}  // namespace opentelemetry::sdk::internal

#endif  // VELKARA_LIBRARY_TELEMETRY_SDK_INTERNAL_EXPORT_PIPELINES_H_
