/*
 * Aggregates counter and histogram measurements in memory and hands snapshots of them to readers.
 * A MeterContext is shared by the provider, its meters and the readers' collectors. It maps each
 * scope, then each instrument name, to one InstrumentStorage, which keeps one point per distinct
 * attribute set under its own mutex. Instruments write to their storage on the caller's thread. A
 * collection walks every storage under the context mutex and copies the points into
 * ResourceMetrics. Provider flushes and shutdowns fan out to the added readers outside that lock.
 */
#include "library/telemetry/sdk/metrics.h"

#include <algorithm>
#include <atomic>
#include <map>

namespace opentelemetry::sdk::metrics {

namespace {

// A canonical text of an attribute set, independent of the order of its entries.
std::string AttributeKey(const common::AttributeList& attributes) {
  // Each entry becomes its key, its variant index and its value text, joined by separator bytes;
  // the index keeps two values with equal text but different types apart. Sorting the parts makes
  // {a=1,b=2} and {b=2,a=1} give the same key.
  std::vector<std::string> parts;
  parts.reserve(attributes.size());
  for (const auto& [key, value] : attributes) {
    parts.push_back(key + '\x1f' + std::to_string(value.value().index()) + '\x1f' +
                    value.ToString());
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& part : parts) out += part + '\x1e';
  return out;
}

// The aggregates of one instrument.
class InstrumentStorage {
 public:
  InstrumentStorage(std::string name, std::string description, std::string unit,
                    InstrumentType type)
      : name_(std::move(name)),
        description_(std::move(description)),
        unit_(std::move(unit)),
        type_(type),
        start_time_(std::chrono::system_clock::now()) {}

  void Record(uint64_t value, const common::AttributeList& attributes) {
    // The key is built outside the lock, so the lock covers only the map lookup and the update.
    const std::string key = AttributeKey(attributes);
    std::lock_guard<std::mutex> lock(mu_);
    auto [it, inserted] = points_.try_emplace(key);
    PointData& point = it->second;
    // A new point copies the attributes once. A counter point keeps the default variant, a
    // SumPoint starting at 0. A histogram point starts min and max at the first value; starting
    // them at 0 would pin min at 0.
    if (inserted) {
      point.attributes = attributes;
      if (type_ == InstrumentType::kHistogram) {
        HistogramPoint histogram;
        histogram.boundaries = DefaultHistogramBoundaries();
        histogram.counts.assign(histogram.boundaries.size() + 1, 0);
        histogram.min = value;
        histogram.max = value;
        point.value = std::move(histogram);
      }
    }
    if (auto* sum = std::get_if<SumPoint>(&point.value)) {
      sum->value += value;
      return;
    }
    auto& histogram = std::get<HistogramPoint>(point.value);
    // lower_bound finds the first boundary not below the value, and that position is the bucket
    // index. With the default boundaries, 0 goes to bucket 0, 5 to bucket 1, 6 to bucket 2, and
    // 20000 goes past 10000 to bucket 15, the last of the 16 counts.
    const auto bucket = std::lower_bound(histogram.boundaries.begin(), histogram.boundaries.end(),
                                         static_cast<double>(value));
    ++histogram.counts[bucket - histogram.boundaries.begin()];
    ++histogram.count;
    histogram.sum += value;
    histogram.min = std::min(histogram.min, value);
    histogram.max = std::max(histogram.max, value);
  }

  MetricData Snapshot() const {
    MetricData data;
    data.name = name_;
    data.description = description_;
    data.unit = unit_;
    data.type = type_;
    data.start_time = start_time_;
    // end_time is taken before the lock. The points are then copied, so the snapshot stays fixed
    // while recording goes on.
    data.end_time = std::chrono::system_clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [key, point] : points_) data.points.push_back(point);
    return data;
  }

 private:
  const std::string name_;
  const std::string description_;
  const std::string unit_;
  const InstrumentType type_;
  const std::chrono::system_clock::time_point start_time_;
  mutable std::mutex mu_;
  std::map<std::string, PointData> points_ ABSL_GUARDED_BY(mu_);
};

class SdkCounter final : public api::Counter<uint64_t> {
 public:
  explicit SdkCounter(std::shared_ptr<InstrumentStorage> storage) : storage_(std::move(storage)) {}
  void Add(uint64_t value, const common::AttributeList& attributes) override {
    storage_->Record(value, attributes);
  }
  using api::Counter<uint64_t>::Add;

 private:
  const std::shared_ptr<InstrumentStorage> storage_;
};

class SdkHistogram final : public api::Histogram<uint64_t> {
 public:
  explicit SdkHistogram(std::shared_ptr<InstrumentStorage> storage)
      : storage_(std::move(storage)) {}
  void Record(uint64_t value, const common::AttributeList& attributes) override {
    storage_->Record(value, attributes);
  }
  using api::Histogram<uint64_t>::Record;

 private:
  const std::shared_ptr<InstrumentStorage> storage_;
};

}  // namespace

struct MeterContext {
  std::shared_ptr<const Resource> resource;
  std::mutex mu;
  // Scope name and version, then instrument name: one storage per instrument identity, so an
  // instrument created twice shares its aggregates.
  std::map<std::pair<std::string, std::string>, InstrumentationScope> scopes ABSL_GUARDED_BY(mu);
  std::map<std::pair<std::string, std::string>,
           std::map<std::string, std::shared_ptr<InstrumentStorage>>>
      storages ABSL_GUARDED_BY(mu);
  std::vector<std::shared_ptr<MetricReader>> readers ABSL_GUARDED_BY(mu);
  bool shut_down ABSL_GUARDED_BY(mu) = false;

  std::shared_ptr<InstrumentStorage> GetStorage(const InstrumentationScope& scope,
                                                std::string_view name, std::string_view description,
                                                std::string_view unit, InstrumentType type) {
    std::lock_guard<std::mutex> lock(mu);
    const auto scope_key = std::make_pair(scope.name, scope.version);
    // Only the first InstrumentationScope seen for a name and version is kept, so a later schema
    // URL for the same pair is not stored.
    scopes.try_emplace(scope_key, scope);
    // The first creation of a name in a scope fixes its description, unit and type; a later
    // creation with that name gets the same storage back, whatever it passes.
    auto& slot = storages[scope_key][std::string(name)];
    if (slot == nullptr) {
      slot = std::make_shared<InstrumentStorage>(std::string(name), std::string(description),
                                                 std::string(unit), type);
    }
    return slot;
  }

  ResourceMetrics Collect() {
    ResourceMetrics out;
    out.resource = resource;
    // Holds the context mutex for the whole walk and takes each storage's mutex inside it. Record
    // takes only the storage mutex, so the locks are taken in the order context, then storage.
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [scope_key, instruments] : storages) {
      ScopeMetrics scope_metrics;
      // at finds the entry here because GetStorage adds to scopes under the same lock whenever it
      // adds to storages.
      scope_metrics.scope = scopes.at(scope_key);
      for (const auto& [name, storage] : instruments) {
        scope_metrics.metrics.push_back(storage->Snapshot());
      }
      out.scope_metrics.push_back(std::move(scope_metrics));
    }
    return out;
  }
};

namespace {

class SdkMeter final : public api::Meter {
 public:
  SdkMeter(std::shared_ptr<MeterContext> context, InstrumentationScope scope)
      : api::Meter(scope.name, scope.version, scope.schema_url),
        context_(std::move(context)),
        scope_(std::move(scope)) {}

  std::unique_ptr<api::Counter<uint64_t>> CreateUInt64Counter(std::string_view name,
                                                              std::string_view description,
                                                              std::string_view unit) override {
    return std::make_unique<SdkCounter>(
        context_->GetStorage(scope_, name, description, unit, InstrumentType::kCounter));
  }

  std::unique_ptr<api::Histogram<uint64_t>> CreateUInt64Histogram(std::string_view name,
                                                                  std::string_view description,
                                                                  std::string_view unit) override {
    return std::make_unique<SdkHistogram>(
        context_->GetStorage(scope_, name, description, unit, InstrumentType::kHistogram));
  }

 private:
  const std::shared_ptr<MeterContext> context_;
  const InstrumentationScope scope_;
};

}  // namespace

// Allocated once and never deleted, so the reference stays valid for the rest of the process,
// including during static destruction.
const std::vector<double>& DefaultHistogramBoundaries() {
  static const auto* const kBoundaries = new std::vector<double>{
      0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};
  return *kBoundaries;
}

void MetricReader::SetCollector(Collector collector) {
  std::lock_guard<std::mutex> lock(mu_);
  collector_ = std::move(collector);
}

ResourceMetrics MetricReader::Collect() {
  Collector collector;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The collector is copied under the lock and called after the lock is released, so a
    // collection in progress does not block SetCollector.
    collector = collector_;
  }
  // Before SetCollector the collector is empty, and an empty ResourceMetrics is returned.
  return collector ? collector() : ResourceMetrics();
}

// The comma expression hands the export timeout to the exporter before the exporter is moved into
// exporter_. worker_ is declared after exporter_, so it is built next, and its thread may run
// CollectAndExport at once.
PeriodicExportingMetricReader::PeriodicExportingMetricReader(
    std::unique_ptr<MetricExporter> exporter, const PeriodicExportingMetricReaderOptions& options)
    : exporter_((exporter->SetExportTimeout(options.export_timeout), std::move(exporter))),
      worker_(options.export_interval, [this] { CollectAndExport(); }) {}

PeriodicExportingMetricReader::~PeriodicExportingMetricReader() { Shutdown(Timeout(0)); }

void PeriodicExportingMetricReader::CollectAndExport() {
  ResourceMetrics metrics = Collect();
  // Nothing is exported while no instrument exists or before SetCollector; the export result is
  // not checked.
  if (!metrics.scope_metrics.empty()) exporter_->Export(metrics);
}

bool PeriodicExportingMetricReader::ForceFlush(Timeout timeout) { return worker_.Flush(timeout); }

bool PeriodicExportingMetricReader::Shutdown(Timeout timeout) {
  // When the final run is overdue, the exporter is shut down at once to cut that run short, and
  // false is returned. A second call also returns false here. Otherwise the exporter gets its own
  // shutdown with the same timeout, so one call can wait up to about twice timeout.
  if (!worker_.Stop(timeout, [this] { exporter_->Shutdown(Timeout(0)); })) return false;
  return exporter_->Shutdown(timeout);
}

std::shared_ptr<MeterProvider> MeterProvider::Create(Resource resource) {
  auto context = std::make_shared<MeterContext>();
  context->resource = std::make_shared<const Resource>(std::move(resource));
  return std::shared_ptr<MeterProvider>(new MeterProvider(std::move(context)));
}

MeterProvider::MeterProvider(std::shared_ptr<MeterContext> context)
    : context_(std::move(context)) {}

MeterProvider::~MeterProvider() { Shutdown(std::chrono::milliseconds(500)); }

void MeterProvider::AddMetricReader(std::unique_ptr<MetricReader> reader) {
  std::weak_ptr<MeterContext> weak = context_;
  // The context owns the reader; a weak reference keeps it from owning itself through the
  // collector.
  reader->SetCollector([weak] {
    auto context = weak.lock();
    // Once the context has been destroyed, the collector yields empty metrics, which
    // CollectAndExport then skips.
    return context != nullptr ? context->Collect() : ResourceMetrics();
  });
  std::lock_guard<std::mutex> lock(context_->mu);
  context_->readers.push_back(std::move(reader));
}

std::shared_ptr<api::Meter> MeterProvider::GetMeter(std::string_view name, std::string_view version,
                                                    std::string_view schema_url) {
  return std::make_shared<SdkMeter>(
      context_,
      InstrumentationScope{std::string(name), std::string(version), std::string(schema_url)});
}

bool MeterProvider::ForceFlush(Timeout timeout) {
  // The readers are copied under the lock and flushed after it is released. A periodic reader's
  // flush waits for its worker, and the worker's collection takes this same mutex, so holding the
  // mutex would stall that flush until its timeout.
  std::vector<std::shared_ptr<MetricReader>> readers;
  {
    std::lock_guard<std::mutex> lock(context_->mu);
    if (context_->shut_down) return false;
    readers = context_->readers;
  }
  bool ok = true;
  // Putting the call before && makes every reader flush even after one has failed. Each reader
  // gets the full timeout, so the total wait can exceed it.
  for (const auto& reader : readers) ok = reader->ForceFlush(timeout) && ok;
  return ok;
}

bool MeterProvider::Shutdown(Timeout timeout) {
  std::vector<std::shared_ptr<MetricReader>> readers;
  {
    std::lock_guard<std::mutex> lock(context_->mu);
    if (context_->shut_down) return false;
    // Set under the lock, so exactly one caller copies the readers and shuts them down; recording
    // into instruments is not affected.
    context_->shut_down = true;
    readers = context_->readers;
  }
  bool ok = true;
  for (const auto& reader : readers) ok = reader->Shutdown(timeout) && ok;
  return ok;
}

}  // namespace opentelemetry::sdk::metrics
