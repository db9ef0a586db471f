#ifndef VELKARA_LIBRARY_TELEMETRY_API_METRICS_H_
#define VELKARA_LIBRARY_TELEMETRY_API_METRICS_H_

// The metrics API: meter providers hand out meters, meters create instruments. The library uses
// unsigned 64-bit counters (monotonic sums) and unsigned 64-bit histograms (explicit buckets).
// An instrument stays usable for the whole process, also after its provider was shut down (its
// measurements are then no longer exported).
//
// Example:
//   static auto counter = velkara::GetMeter()->CreateUInt64Counter("requests_total");
//   counter->Add(1, {{"method", "execute"}});
//
// Thread-safety: every method of these classes may be called from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "library/telemetry/api/common.h"

namespace opentelemetry::metrics {

template <typename T>
class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Add(T value, const common::AttributeList& attributes) = 0;
  void Add(T value) { Add(value, common::AttributeList()); }
  void Add(T value, const common::AttributeList& attributes, const context::Context& /*context*/) {
    Add(value, attributes);
  }
};

template <typename T>
class Histogram {
 public:
  virtual ~Histogram() = default;
  virtual void Record(T value, const common::AttributeList& attributes) = 0;
  void Record(T value) { Record(value, common::AttributeList()); }
  void Record(T value, const context::Context& /*context*/) { Record(value); }
  void Record(T value, const common::AttributeList& attributes,
              const context::Context& /*context*/) {
    Record(value, attributes);
  }
};

class Meter {
 public:
  virtual ~Meter() = default;

  virtual std::unique_ptr<Counter<uint64_t>> CreateUInt64Counter(std::string_view name,
                                                                 std::string_view description = "",
                                                                 std::string_view unit = "") = 0;
  virtual std::unique_ptr<Histogram<uint64_t>> CreateUInt64Histogram(
      std::string_view name, std::string_view description = "", std::string_view unit = "") = 0;

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }
  const std::string& schema_url() const { return schema_url_; }

 protected:
  Meter(std::string name, std::string version, std::string schema_url)
      : name_(std::move(name)), version_(std::move(version)), schema_url_(std::move(schema_url)) {}

 private:
  const std::string name_;
  const std::string version_;
  const std::string schema_url_;
};

class MeterProvider {
 public:
  virtual ~MeterProvider() = default;
  virtual std::shared_ptr<Meter> GetMeter(std::string_view name, std::string_view version = "",
                                          std::string_view schema_url = "") = 0;
};

// A meter whose instruments drop every measurement.
class NoopMeter final : public Meter {
 public:
  NoopMeter(std::string name, std::string version, std::string schema_url = "")
      : Meter(std::move(name), std::move(version), std::move(schema_url)) {}
  std::unique_ptr<Counter<uint64_t>> CreateUInt64Counter(std::string_view name,
                                                         std::string_view description,
                                                         std::string_view unit) override;
  std::unique_ptr<Histogram<uint64_t>> CreateUInt64Histogram(std::string_view name,
                                                             std::string_view description,
                                                             std::string_view unit) override;
};

class NoopMeterProvider final : public MeterProvider {
 public:
  std::shared_ptr<Meter> GetMeter(std::string_view name, std::string_view version,
                                  std::string_view schema_url) override;
};

// The process-wide meter provider: a no-op provider until one is installed.
class Provider {
 public:
  static std::shared_ptr<MeterProvider> GetMeterProvider();
  // Installs `provider`; null installs the no-op provider.
  static void SetMeterProvider(std::shared_ptr<MeterProvider> provider);
};

}  // namespace opentelemetry::metrics

#endif  // VELKARA_LIBRARY_TELEMETRY_API_METRICS_H_
