#ifndef VELKARA_LIBRARY_TELEMETRY_SPAN_METRICS_PROCESSOR_H_
#define VELKARA_LIBRARY_TELEMETRY_SPAN_METRICS_PROCESSOR_H_

// A span processor that turns every ended span into two measurements: +1 on the counter
// "framework_executions_total" and the span's duration in whole milliseconds on the histogram
// "framework_executions_duration", both labelled with the span's "graph_id", "node_id", "service"
// and "method" string attributes (empty when absent or not strings) and its "status" ("Unset",
// "Ok" or "Error"). It exports no span.
//
// Thread-safety: `OnEnd` may run on many threads at once.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <variant>

#include "glog/logging.h"
#include "library/telemetry/api/metrics.h"
#include "library/telemetry/sdk/metrics.h"
#include "library/telemetry/sdk/trace.h"

namespace velkara::telemetry_internal {

class MetricsBatchSpanProcessor final : public opentelemetry::sdk::trace::SpanProcessor {
 public:
  static constexpr char kGraphIdAttr[] = "graph_id";
  static constexpr char kNodeIdAttr[] = "node_id";
  static constexpr char kServiceAttr[] = "service";
  static constexpr char kMethodAttr[] = "method";
  static constexpr char kStatusKeyAttr[] = "status";
  static constexpr char kStatusUnset[] = "Unset";
  static constexpr char kStatusOk[] = "Ok";
  static constexpr char kStatusError[] = "Error";

  // The instruments are created on the first ended span, from the meter named `meter_name` and
  // `meter_version` of `meter_provider`; when that provider is gone by then, measurements go to a
  // no-op meter.
  MetricsBatchSpanProcessor(
      std::weak_ptr<opentelemetry::sdk::metrics::MeterProvider> meter_provider,
      std::string meter_name, std::string meter_version);

  void OnEnd(std::unique_ptr<opentelemetry::sdk::trace::SpanData>&& span) override;
  bool ForceFlush(opentelemetry::sdk::Timeout) override { return true; }
  bool Shutdown(opentelemetry::sdk::Timeout) override { return true; }

  // The attribute `key` of `span` as a `T` (a type an attribute value holds, such as
  // `std::string`). Logs an ERROR and gives no value when the attribute holds another type; no
  // value when it is absent.
  template <typename T>
  static std::optional<T> GetAttributeValue(const opentelemetry::sdk::trace::SpanData& span,
                                            const std::string& key) {
    const opentelemetry::common::AttributeValue* value = span.attributes.Find(key);
    if (value == nullptr) return std::nullopt;
    if (const T* typed = std::get_if<T>(&value->value())) return *typed;
    LOG(ERROR) << "Failed to convert attribute " << key << " to type " << typeid(T).name();
    return std::nullopt;
  }
  static const char* StatusCodeToString(opentelemetry::trace::StatusCode code);

 private:
  void EnsureInstruments();

  const std::weak_ptr<opentelemetry::sdk::metrics::MeterProvider> meter_provider_;
  const std::string meter_name_;
  const std::string meter_version_;
  std::once_flag instruments_once_;
  std::unique_ptr<opentelemetry::metrics::Counter<uint64_t>> counter_;
  std::unique_ptr<opentelemetry::metrics::Histogram<uint64_t>> histogram_;
};

}  // namespace velkara::telemetry_internal

#endif  // VELKARA_LIBRARY_TELEMETRY_SPAN_METRICS_PROCESSOR_H_
