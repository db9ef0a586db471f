#ifndef VELKARA_GRAPHS_TELEMETRY_SPAN_RECORDER_FOR_TESTING_H_
#define VELKARA_GRAPHS_TELEMETRY_SPAN_RECORDER_FOR_TESTING_H_

// Records the graph engine's ended spans in memory while it lives, for tests.
//
// Example:
//   SpanRecorder recorder;
//   RunGraph();
//   std::vector<SpanData> spans = recorder.Ended("my_node");
//
// Thread-safety: thread-safe; make one per test, while no graph runs.

#include <memory>
#include <string>
#include <vector>

#include "graphs/telemetry/graph_tracer.h"
#include "library/telemetry/exporters/in_memory.h"
#include "library/telemetry/sdk/trace.h"

namespace velkara::graphs::testing {

using SpanData = opentelemetry::sdk::trace::SpanData;

class SpanRecorder {
 public:
  SpanRecorder()
      : exporter_store_(MakeStore()),
        provider_(opentelemetry::sdk::trace::TracerProvider::Create(
            std::make_unique<opentelemetry::sdk::trace::SimpleSpanProcessor>(TakeExporter()),
            opentelemetry::sdk::Resource::Create({}))),
        scope_(provider_->GetTracer("test", "1.0")) {}

  // Every span ended so far, in order of ending.
  std::vector<SpanData> Ended() const { return exporter_store_->Get(); }
  // The ended spans named `name`.
  std::vector<SpanData> Ended(const std::string& name) const {
    std::vector<SpanData> out;
    for (SpanData& span : Ended()) {
      if (span.name == name) out.push_back(std::move(span));
    }
    return out;
  }

  // The string value of `key` on `span`, or "" when absent or not a string.
  static std::string StringAttribute(const SpanData& span, const std::string& key) {
    const auto* value = span.attributes.Find(key);
    return value != nullptr && value->is_string() ? value->string_value() : "";
  }
  // The string-array value of `key` on `span`, or empty.
  static std::vector<std::string> ArrayAttribute(const SpanData& span, const std::string& key) {
    const auto* value = span.attributes.Find(key);
    if (value == nullptr) return {};
    const auto* array = std::get_if<std::vector<std::string>>(&value->value());
    return array == nullptr ? std::vector<std::string>() : *array;
  }
  static std::vector<std::string> EventNames(const SpanData& span) {
    std::vector<std::string> names;
    for (const auto& event : span.events) names.push_back(event.name);
    return names;
  }

 private:
  using Store = opentelemetry::exporter::InMemoryStore<SpanData>;

  std::shared_ptr<Store> MakeStore() {
    exporter_ = std::make_unique<opentelemetry::exporter::InMemorySpanExporter>();
    return exporter_->store();
  }
  std::unique_ptr<opentelemetry::sdk::trace::SpanExporter> TakeExporter() {
    return std::move(exporter_);
  }

  std::unique_ptr<opentelemetry::exporter::InMemorySpanExporter> exporter_;
  const std::shared_ptr<Store> exporter_store_;
  const std::shared_ptr<opentelemetry::sdk::trace::TracerProvider> provider_;
  telemetry::ScopedGraphTracerForTesting scope_;
};

}  // namespace velkara::graphs::testing

#endif  // VELKARA_GRAPHS_TELEMETRY_SPAN_RECORDER_FOR_TESTING_H_
