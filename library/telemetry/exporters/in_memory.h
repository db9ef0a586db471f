#ifndef VELKARA_LIBRARY_TELEMETRY_EXPORTERS_IN_MEMORY_H_
#define VELKARA_LIBRARY_TELEMETRY_EXPORTERS_IN_MEMORY_H_

// Exporters that keep what they receive in memory, for tests and benchmarks. Each exporter shares
// its store, so the store stays readable after the exporter has been handed to a processor.
//
// Example:
//   auto exporter = std::make_unique<InMemorySpanExporter>();
//   std::shared_ptr<InMemoryStore<SpanData>> spans = exporter->store();
//   ... (end spans, flush)
//   std::vector<SpanData> ended = spans->Get();
//
// Thread-safety: every method may be called from any thread.

#include <memory>
#include <mutex>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "library/telemetry/sdk/logs.h"
#include "library/telemetry/sdk/metrics.h"
#include "library/telemetry/sdk/trace.h"

namespace opentelemetry::exporter {

template <typename T>
class InMemoryStore {
 public:
  void Add(T item) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(std::move(item));
  }
  // A copy of everything received, in order.
  std::vector<T> Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    items_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<T> items_ ABSL_GUARDED_BY(mu_);
};

// Keeps every record of every batch; `Export` always succeeds (until shut down).
template <typename Exporter, typename Record>
class InMemoryRecordExporter final : public Exporter {
 public:
  sdk::ExportResult Export(const std::vector<std::unique_ptr<Record>>& records) override {
    for (const auto& record : records) store_->Add(*record);
    return sdk::ExportResult::kSuccess;
  }
  const std::shared_ptr<InMemoryStore<Record>>& store() const { return store_; }

 private:
  const std::shared_ptr<InMemoryStore<Record>> store_ = std::make_shared<InMemoryStore<Record>>();
};

using InMemorySpanExporter = InMemoryRecordExporter<sdk::trace::SpanExporter, sdk::trace::SpanData>;
using InMemoryLogRecordExporter =
    InMemoryRecordExporter<sdk::logs::LogRecordExporter, sdk::logs::LogRecordData>;

// Keeps every collection it is handed.
class InMemoryMetricExporter final : public sdk::metrics::MetricExporter {
 public:
  sdk::ExportResult Export(const sdk::metrics::ResourceMetrics& metrics) override {
    store_->Add(metrics);
    return sdk::ExportResult::kSuccess;
  }
  const std::shared_ptr<InMemoryStore<sdk::metrics::ResourceMetrics>>& store() const {
    return store_;
  }

 private:
  const std::shared_ptr<InMemoryStore<sdk::metrics::ResourceMetrics>> store_ =
      std::make_shared<InMemoryStore<sdk::metrics::ResourceMetrics>>();
};

}  // namespace opentelemetry::exporter

#endif  // VELKARA_LIBRARY_TELEMETRY_EXPORTERS_IN_MEMORY_H_
