/*
 * Tests the span-metrics processor by feeding it hand-built SpanData records and reading the
 * measurements back through an in-memory metric exporter. The processor holds the meter provider
 * weakly, so the fixture's shared_ptr is what keeps it alive. Points forces a flush and flattens
 * the last collection into pairs of attribute set and value, taking a counter's sum or a
 * histogram's sum. The tests check the five labels, whole-millisecond truncation, the error log
 * for a non-string attribute, status mapping and a processor with no provider.
 */
#include "library/telemetry/span_metrics_processor.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/telemetry/exporters/in_memory.h"
#include "tests/support/log_capture.h"

namespace velkara::telemetry_internal {
namespace {

namespace sdk = opentelemetry::sdk;
using opentelemetry::common::AttributeList;
using opentelemetry::trace::StatusCode;

class SpanMetricsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto exporter = std::make_unique<opentelemetry::exporter::InMemoryMetricExporter>();
    store_ = exporter->store();
    meter_provider_ = sdk::metrics::MeterProvider::Create(sdk::Resource());
    sdk::metrics::PeriodicExportingMetricReaderOptions options;
    // An hour-long interval means only the ForceFlush in Points exports.
    options.export_interval = std::chrono::hours(1);
    meter_provider_->AddMetricReader(std::make_unique<sdk::metrics::PeriodicExportingMetricReader>(
        std::move(exporter), options));
    // Converts to a weak_ptr; meter_provider_ must still be alive at the first OnEnd for
    // measurements to be recorded.
    processor_ = std::make_unique<MetricsBatchSpanProcessor>(meter_provider_, "svc", "1.0");
  }

  // Sets only the fields the processor reads; name, context and start time stay default.
  void EndSpan(AttributeList attributes, StatusCode status, std::chrono::nanoseconds duration) {
    auto span = std::make_unique<sdk::trace::SpanData>();
    span->attributes = std::move(attributes);
    span->status = status;
    span->duration = duration;
    processor_->OnEnd(std::move(span));
  }

  // The exported points of `name`: attributes and value (sum, or histogram sum).
  std::vector<std::pair<AttributeList, uint64_t>> Points(const std::string& name) {
    EXPECT_TRUE(meter_provider_->ForceFlush(std::chrono::seconds(5)));
    std::vector<std::pair<AttributeList, uint64_t>> out;
    const auto collections = store_->Get();
    // Requires at least one collection, which the flush above is expected to produce.
    for (const auto& scope : collections.back().scope_metrics) {
      for (const auto& metric : scope.metrics) {
        if (metric.name != name) continue;
        for (const auto& point : metric.points) {
          // A point is a SumPoint for the counter or a HistogramPoint for the histogram, whose sum
          // is used.
          const auto* sum = std::get_if<sdk::metrics::SumPoint>(&point.value);
          out.emplace_back(point.attributes,
                           sum != nullptr
                               ? sum->value
                               : std::get<sdk::metrics::HistogramPoint>(point.value).sum);
        }
      }
    }
    return out;
  }

  std::shared_ptr<opentelemetry::exporter::InMemoryStore<sdk::metrics::ResourceMetrics>> store_;
  std::shared_ptr<sdk::metrics::MeterProvider> meter_provider_;
  std::unique_ptr<MetricsBatchSpanProcessor> processor_;
};

TEST_F(SpanMetricsFixture, LabelsCountAndWholeMillisecondDurations) {
  struct Case {
    AttributeList span_attributes;
    StatusCode status;
    std::chrono::nanoseconds duration;
    AttributeList labels;
    uint64_t duration_ms;
  };
  // Each case has a distinct label set, so each yields its own point, three per instrument; 400 µs
  // truncates to 0 ms and 1900 µs to 1 ms, not rounded to 2.
  const Case kCases[] = {
      {{},
       StatusCode::kUnset,
       std::chrono::microseconds(400),
       {{"graph_id", ""}, {"node_id", ""}, {"service", ""}, {"method", ""}, {"status", "Unset"}},
       0},
      {{{"graph_id", "g"}, {"node_id", "n"}, {"service", "workflows.Node"}, {"method", "process"}},
       StatusCode::kError,
       std::chrono::microseconds(1900),
       {{"graph_id", "g"},
        {"node_id", "n"},
        {"service", "workflows.Node"},
        {"method", "process"},
        {"status", "Error"}},
       1},
      {{{"graph_id", "g"}, {"service", "workflows.Graph"}},
       StatusCode::kOk,
       std::chrono::milliseconds(12),
       {{"graph_id", "g"},
        {"node_id", ""},
        {"service", "workflows.Graph"},
        {"method", ""},
        {"status", "Ok"}},
       12},
  };
  for (const auto& c : kCases) EndSpan(c.span_attributes, c.status, c.duration);
  const auto counts = Points("framework_executions_total");
  const auto durations = Points("framework_executions_duration");
  ASSERT_EQ(counts.size(), std::size(kCases));
  ASSERT_EQ(durations.size(), std::size(kCases));
  for (const auto& c : kCases) {
    bool counted = false;
    for (const auto& [labels, value] : counts) {
      // The last match decides; with distinct label sets only one point matches.
      if (labels == c.labels) counted = value == 1;
    }
    // On failure, prints the last label, which is the status.
    EXPECT_TRUE(counted) << c.labels.entries().back().second.ToString();
    bool timed = false;
    for (const auto& [labels, value] : durations) {
      if (labels == c.labels) timed = value == c.duration_ms;
    }
    EXPECT_TRUE(timed) << c.duration_ms;
  }
}

TEST_F(SpanMetricsFixture, NonStringAttributeLogsAnErrorAndCountsAnEmptyLabel) {
  testing::LogCapture logs;
  // 7 is an integer, so reading graph_id as a string fails: one ERROR is logged and the label
  // becomes empty.
  EndSpan({{"graph_id", 7}}, StatusCode::kUnset, std::chrono::milliseconds(1));
  EXPECT_THAT(logs.Messages(google::GLOG_ERROR),
              ::testing::ElementsAre(::testing::HasSubstr("Failed to convert attribute graph_id")));
  const auto counts = Points("framework_executions_total");
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].first.Find("graph_id")->string_value(), "");
}

TEST(StatusCodeToStringTest, MapsKnownCodesAndFallsBackToUnset) {
  EXPECT_STREQ(MetricsBatchSpanProcessor::StatusCodeToString(StatusCode::kOk), "Ok");
  EXPECT_STREQ(MetricsBatchSpanProcessor::StatusCodeToString(StatusCode::kError), "Error");
  // A value outside the listed cases falls to the default branch.
  EXPECT_STREQ(MetricsBatchSpanProcessor::StatusCodeToString(static_cast<StatusCode>(9)), "Unset");
}

TEST(MetricsBatchSpanProcessorTest, GoneMeterProviderMeansNoMeasurements) {
  // {} is an empty weak_ptr, so lock fails and the no-op meter is used; the test passes if OnEnd
  // does not crash.
  MetricsBatchSpanProcessor processor({}, "svc", "1.0");
  processor.OnEnd(std::make_unique<sdk::trace::SpanData>());
}

}  // namespace
}  // namespace velkara::telemetry_internal
