#ifndef VELKARA_LIBRARY_TELEMETRY_SDK_METRICS_H_
#define VELKARA_LIBRARY_TELEMETRY_SDK_METRICS_H_

// The recording meter provider: unsigned 64-bit counters (cumulative monotonic sums) and unsigned
// 64-bit histograms (cumulative, explicit bucket boundaries), aggregated per attribute set. Metric
// readers collect the aggregates and hand them to metric exporters; the periodic reader does so
// every `export_interval` on its own thread, which `Shutdown` joins.
//
// Example:
//   auto provider = MeterProvider::Create(Resource::Create({{"service.name", "svc"}}));
//   provider->AddMetricReader(std::make_unique<PeriodicExportingMetricReader>(
//       std::make_unique<InMemoryMetricExporter>(), PeriodicExportingMetricReaderOptions()));
//   provider->GetMeter("svc")->CreateUInt64Counter("requests_total")->Add(1);
//   provider->Shutdown(std::chrono::seconds(1));
//
// Thread-safety: every method here may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "library/telemetry/api/metrics.h"
#include "library/telemetry/sdk/common.h"
#include "library/telemetry/sdk/internal/periodic_worker.h"

namespace opentelemetry::sdk::metrics {

namespace api = ::opentelemetry::metrics;

enum class InstrumentType { kCounter, kHistogram };

// The boundaries of a histogram's buckets: bucket i counts values in (b[i-1], b[i]], the last
// bucket the values above the last boundary.
const std::vector<double>& DefaultHistogramBoundaries();

struct SumPoint {
  uint64_t value = 0;
};

struct HistogramPoint {
  std::vector<double> boundaries;
  std::vector<uint64_t> counts;  // boundaries.size() + 1 buckets.
  uint64_t count = 0;
  uint64_t sum = 0;
  uint64_t min = 0;
  uint64_t max = 0;
};

struct PointData {
  common::AttributeList attributes;
  std::variant<SumPoint, HistogramPoint> value;
};

struct MetricData {
  std::string name;
  std::string description;
  std::string unit;
  InstrumentType type = InstrumentType::kCounter;
  std::chrono::system_clock::time_point start_time;
  std::chrono::system_clock::time_point end_time;
  std::vector<PointData> points;
};

struct ScopeMetrics {
  InstrumentationScope scope;
  std::vector<MetricData> metrics;
};

struct ResourceMetrics {
  std::shared_ptr<const Resource> resource;
  std::vector<ScopeMetrics> scope_metrics;
};

class MetricExporter {
 public:
  virtual ~MetricExporter() = default;
  virtual ExportResult Export(const ResourceMetrics& metrics) = 0;
  // Bounds every later export; set by the reader that owns the exporter.
  virtual void SetExportTimeout(std::chrono::milliseconds /*timeout*/) {}
  virtual bool ForceFlush(Timeout /*timeout*/) { return true; }
  // After shutdown, exports fail. Cuts an export in progress short where it can.
  virtual bool Shutdown(Timeout /*timeout*/) { return true; }
};

class MetricReader {
 public:
  using Collector = std::function<ResourceMetrics()>;
  virtual ~MetricReader() = default;
  // Called once by the provider the reader is added to.
  void SetCollector(Collector collector);
  virtual bool ForceFlush(Timeout timeout) = 0;
  virtual bool Shutdown(Timeout timeout) = 0;

 protected:
  // The provider's current aggregates; empty before `SetCollector`.
  ResourceMetrics Collect();

 private:
  std::mutex mu_;
  Collector collector_ ABSL_GUARDED_BY(mu_);
};

struct PeriodicExportingMetricReaderOptions {
  std::chrono::milliseconds export_interval{60000};
  std::chrono::milliseconds export_timeout{30000};
};

// Collects and exports every `export_interval` on its own thread, each export bounded by
// `export_timeout`; `ForceFlush` exports at once;
// `Shutdown` exports one last time and joins the thread (each waits at most its timeout, then the
// exporter is told to cut the export short).
class PeriodicExportingMetricReader final : public MetricReader {
 public:
  PeriodicExportingMetricReader(std::unique_ptr<MetricExporter> exporter,
                                const PeriodicExportingMetricReaderOptions& options);
  ~PeriodicExportingMetricReader() override;
  bool ForceFlush(Timeout timeout) override;
  bool Shutdown(Timeout timeout) override;

 private:
  // Runs on the worker thread.
  void CollectAndExport();

  const std::unique_ptr<MetricExporter> exporter_;
  // Last member: its thread uses the exporter, and it is joined before the exporter goes.
  internal::PeriodicWorker worker_;
};

struct MeterContext;

class MeterProvider final : public api::MeterProvider {
 public:
  static std::shared_ptr<MeterProvider> Create(Resource resource);
  // Shuts down if that has not happened yet (with a short timeout).
  ~MeterProvider() override;

  void AddMetricReader(std::unique_ptr<MetricReader> reader);
  std::shared_ptr<api::Meter> GetMeter(std::string_view name, std::string_view version = "",
                                       std::string_view schema_url = "") override;
  bool ForceFlush(Timeout timeout);
  // Shuts the readers down (final export, threads joined). Instruments stay usable; their
  // measurements are no longer exported. Later calls return false.
  bool Shutdown(Timeout timeout);

 private:
  explicit MeterProvider(std::shared_ptr<MeterContext> context);
  // Shared with every meter and instrument.
  const std::shared_ptr<MeterContext> context_;
};

}  // namespace opentelemetry::sdk::metrics

#endif  // VELKARA_LIBRARY_TELEMETRY_SDK_METRICS_H_
