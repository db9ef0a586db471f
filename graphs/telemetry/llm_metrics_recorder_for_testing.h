#ifndef VELKARA_GRAPHS_TELEMETRY_LLM_METRICS_RECORDER_FOR_TESTING_H_
#define VELKARA_GRAPHS_TELEMETRY_LLM_METRICS_RECORDER_FOR_TESTING_H_

// Records the LLM metrics in memory while it lives, for tests.
//
// Example:
//   LLMMetricsRecorder recorder;
//   ReadGenerationToItsEnd();
//   EXPECT_EQ(recorder.Points("framework_llm_prompt_tokens_total").size(), 1);
//
// Thread-safety: thread-safe; make one at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "graphs/telemetry/llm_metrics_reporter.h"
#include "library/telemetry/exporters/in_memory.h"
#include "library/telemetry/sdk/metrics.h"

namespace velkara::graphs::testing {

class LLMMetricsRecorder {
 public:
  struct Point {
    opentelemetry::common::AttributeList attributes;
    // The sum of a counter, or the sum of a histogram's values.
    uint64_t value = 0;
    // How many values a histogram has recorded (0 for a counter).
    uint64_t count = 0;
  };

  LLMMetricsRecorder() : provider_(MakeProvider(&store_)), scope_(provider_->GetMeter("test")) {}
  ~LLMMetricsRecorder() { provider_->Shutdown(std::chrono::seconds(5)); }

  // The current points of the instrument `name`, one per attribute set.
  std::vector<Point> Points(const std::string& name) const {
    provider_->ForceFlush(std::chrono::seconds(5));
    std::vector<Point> out;
    const auto collections = store_->Get();
    if (collections.empty()) return out;
    for (const auto& scope : collections.back().scope_metrics) {
      for (const auto& metric : scope.metrics) {
        if (metric.name != name) continue;
        for (const auto& point : metric.points) {
          if (const auto* sum = std::get_if<opentelemetry::sdk::metrics::SumPoint>(&point.value)) {
            out.push_back({point.attributes, sum->value, 0});
          } else {
            const auto& histogram =
                std::get<opentelemetry::sdk::metrics::HistogramPoint>(point.value);
            out.push_back({point.attributes, histogram.sum, histogram.count});
          }
        }
      }
    }
    return out;
  }

 private:
  using Store =
      opentelemetry::exporter::InMemoryStore<opentelemetry::sdk::metrics::ResourceMetrics>;

  static std::shared_ptr<opentelemetry::sdk::metrics::MeterProvider> MakeProvider(
      std::shared_ptr<Store>* store) {
    auto exporter = std::make_unique<opentelemetry::exporter::InMemoryMetricExporter>();
    *store = exporter->store();
    auto provider =
        opentelemetry::sdk::metrics::MeterProvider::Create(opentelemetry::sdk::Resource());
    opentelemetry::sdk::metrics::PeriodicExportingMetricReaderOptions options;
    options.export_interval = std::chrono::hours(1);
    provider->AddMetricReader(
        std::make_unique<opentelemetry::sdk::metrics::PeriodicExportingMetricReader>(
            std::move(exporter), options));
    return provider;
  }

  std::shared_ptr<Store> store_;
  const std::shared_ptr<opentelemetry::sdk::metrics::MeterProvider> provider_;
  const ScopedLLMMetricsMeterForTesting scope_;
};

}  // namespace velkara::graphs::testing

#endif  // VELKARA_GRAPHS_TELEMETRY_LLM_METRICS_RECORDER_FOR_TESTING_H_
