/*
 * Supplies no-op counters and histograms and the process-wide meter provider accessors backed by
 * the shared slot. Until a provider is installed, meters come from a lazily created no-op provider
 * and every measurement is dropped.
 */
#include "library/telemetry/api/metrics.h"

#include "library/telemetry/api/internal/provider_slot.h"

namespace opentelemetry::metrics {
namespace {

// The `using` declaration is needed because overriding `Add` hides the base's convenience
// overloads, so a call like `Add(1)` on this type would not compile without it.
class NoopCounter final : public Counter<uint64_t> {
 public:
  void Add(uint64_t, const common::AttributeList&) override {}
  using Counter<uint64_t>::Add;
};

class NoopHistogram final : public Histogram<uint64_t> {
 public:
  void Record(uint64_t, const common::AttributeList&) override {}
  using Histogram<uint64_t>::Record;
};

using Slot = ::opentelemetry::internal::ProviderSlot<MeterProvider, NoopMeterProvider>;

}  // namespace

// Name, description and unit are ignored; each call returns a new instrument.
std::unique_ptr<Counter<uint64_t>> NoopMeter::CreateUInt64Counter(std::string_view,
                                                                  std::string_view,
                                                                  std::string_view) {
  return std::make_unique<NoopCounter>();
}

std::unique_ptr<Histogram<uint64_t>> NoopMeter::CreateUInt64Histogram(std::string_view,
                                                                      std::string_view,
                                                                      std::string_view) {
  return std::make_unique<NoopHistogram>();
}

// The meter keeps name, version and schema URL for its accessors.
std::shared_ptr<Meter> NoopMeterProvider::GetMeter(std::string_view name, std::string_view version,
                                                   std::string_view schema_url) {
  return std::make_shared<NoopMeter>(std::string(name), std::string(version),
                                     std::string(schema_url));
}

// Repeated calls return the same provider until `SetMeterProvider` replaces it.
std::shared_ptr<MeterProvider> Provider::GetMeterProvider() { return Slot::Instance().Get(); }

void Provider::SetMeterProvider(std::shared_ptr<MeterProvider> provider) {
  Slot::Instance().Set(std::move(provider));
}

}  // namespace opentelemetry::metrics
