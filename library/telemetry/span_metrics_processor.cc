/*
 * Implements the span processor that turns each ended span into a counter increment and a
 * millisecond histogram record. The instruments are created lazily, once, on the first OnEnd, so
 * the meter provider is looked up only when spans end. After that, OnEnd builds the five labels
 * from the span and writes to the shared instruments.
 */
#include "library/telemetry/span_metrics_processor.h"

namespace velkara::telemetry_internal {

namespace trace_sdk = opentelemetry::sdk::trace;

MetricsBatchSpanProcessor::MetricsBatchSpanProcessor(
    std::weak_ptr<opentelemetry::sdk::metrics::MeterProvider> meter_provider,
    std::string meter_name, std::string meter_version)
    : meter_provider_(std::move(meter_provider)),
      meter_name_(std::move(meter_name)),
      meter_version_(std::move(meter_version)) {}

void MetricsBatchSpanProcessor::EnsureInstruments() {
  // call_once creates the instruments exactly once even when the first OnEnd runs on several
  // threads, and the other callers wait until counter_ and histogram_ are set.
  std::call_once(instruments_once_, [this] {
    std::shared_ptr<opentelemetry::metrics::Meter> meter;
    // The provider is held weakly; if it is gone, a NoopMeter still gives non-null counter_ and
    // histogram_, so OnEnd needs no checks.
    if (auto provider = meter_provider_.lock()) {
      meter = provider->GetMeter(meter_name_, meter_version_);
    } else {
      meter = std::make_shared<opentelemetry::metrics::NoopMeter>("noop", "0.0");
    }
    counter_ = meter->CreateUInt64Counter("framework_executions_total");
    histogram_ = meter->CreateUInt64Histogram("framework_executions_duration",
                                              "Duration of framework executions", "ms");
  });
}

const char* MetricsBatchSpanProcessor::StatusCodeToString(opentelemetry::trace::StatusCode code) {
  switch (code) {
    case opentelemetry::trace::StatusCode::kOk:
      return kStatusOk;
    case opentelemetry::trace::StatusCode::kError:
      return kStatusError;
    // Any other value, including kUnset or one outside the enum's named codes, maps to "Unset".
    default:
      return kStatusUnset;
  }
}

void MetricsBatchSpanProcessor::OnEnd(std::unique_ptr<trace_sdk::SpanData>&& span) {
  CHECK(span != nullptr) << "Recordable cannot be null";
  EnsureInstruments();
  // Missing or non-string attributes become empty labels, so every measurement carries the same
  // five keys.
  const opentelemetry::common::AttributeList attributes = {
      {kGraphIdAttr, GetAttributeValue<std::string>(*span, kGraphIdAttr).value_or("")},
      {kNodeIdAttr, GetAttributeValue<std::string>(*span, kNodeIdAttr).value_or("")},
      {kServiceAttr, GetAttributeValue<std::string>(*span, kServiceAttr).value_or("")},
      {kMethodAttr, GetAttributeValue<std::string>(*span, kMethodAttr).value_or("")},
      {kStatusKeyAttr, StatusCodeToString(span->status)},
  };
  counter_->Add(1, attributes);
  // duration_cast truncates toward zero: 1900 µs records 1 ms and 400 µs records 0.
  histogram_->Record(
      static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(span->duration).count()),
      attributes);
}

}  // namespace velkara::telemetry_internal
