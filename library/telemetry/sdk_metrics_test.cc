/*
 * Tests the metrics SDK end to end: measurements go through a meter from a MeterProvider, a
 * PeriodicExportingMetricReader collects them into an InMemoryMetricExporter, and each test reads
 * the last exported collection back. The fixture sets an hour-long export interval, so only
 * ForceFlush or Shutdown exports, which keeps each collection tied to the test's own measurements.
 * LastMetric picks one metric by name out of that latest collection. A separate test uses a short
 * interval to check export on the reader's own timer.
 */
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/telemetry/exporters/in_memory.h"
#include "library/telemetry/sdk/metrics.h"

namespace {

namespace sdk = opentelemetry::sdk;
using opentelemetry::exporter::InMemoryMetricExporter;
using sdk::metrics::HistogramPoint;
using sdk::metrics::MetricData;
using sdk::metrics::SumPoint;

// The metric named `name` in the last collection of `store`; fails the test when absent.
MetricData LastMetric(const InMemoryMetricExporter& exporter, const std::string& name) {
  // Only the latest collection is searched; with the fixture's interval it is the one produced by
  // the test's own flush or shutdown.
  const auto collections = exporter.store()->Get();
  if (collections.empty()) {
    ADD_FAILURE() << "nothing exported";
    return {};
  }
  for (const auto& scope : collections.back().scope_metrics) {
    for (const auto& metric : scope.metrics) {
      if (metric.name == name) return metric;
    }
  }
  // ADD_FAILURE lets the test keep running, so the caller gets an empty MetricData back.
  ADD_FAILURE() << name << " not exported";
  return {};
}

class MeterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto exporter = std::make_unique<InMemoryMetricExporter>();
    // Raw pointer taken before the exporter is moved into the reader, which then owns it.
    exporter_ = exporter.get();
    provider_ = sdk::metrics::MeterProvider::Create(sdk::Resource::Create({{"service.name", "s"}}));
    sdk::metrics::PeriodicExportingMetricReaderOptions options;
    options.export_interval = std::chrono::hours(1);  // Only flushes export.
    provider_->AddMetricReader(std::make_unique<sdk::metrics::PeriodicExportingMetricReader>(
        std::move(exporter), options));
    meter_ = provider_->GetMeter("svc", "1.0");
  }

  InMemoryMetricExporter* exporter_ = nullptr;
  std::shared_ptr<sdk::metrics::MeterProvider> provider_;
  std::shared_ptr<opentelemetry::metrics::Meter> meter_;
};

TEST_F(MeterFixture, CounterSumsPerAttributeSetWhateverTheOrder) {
  auto counter = meter_->CreateUInt64Counter("requests_total");
  // The first two adds carry the same attributes in different orders and must land on one point, 2
  // + 3 = 5; the "other" set gets 5 here and 1 below, making 6.
  counter->Add(2, {{"a", "1"}, {"b", "2"}});
  counter->Add(3, {{"b", "2"}, {"a", "1"}});
  counter->Add(5, {{"a", "other"}});
  // A second instrument of the same name shares the aggregates.
  meter_->CreateUInt64Counter("requests_total")->Add(1, {{"a", "other"}});
  ASSERT_TRUE(provider_->ForceFlush(std::chrono::seconds(5)));
  const MetricData metric = LastMetric(*exporter_, "requests_total");
  // Two distinct attribute sets, so two points.
  ASSERT_EQ(metric.points.size(), 2u);
  std::vector<uint64_t> sums;
  for (const auto& point : metric.points) sums.push_back(std::get<SumPoint>(point.value).value);
  EXPECT_THAT(sums, ::testing::UnorderedElementsAre(5u, 6u));
  // The scope name comes from the name passed to GetMeter.
  EXPECT_EQ(exporter_->store()->Get().back().scope_metrics[0].scope.name, "svc");
}

TEST_F(MeterFixture, HistogramCountsExplicitBuckets) {
  auto histogram = meter_->CreateUInt64Histogram("duration", "Duration", "ms");
  // 0 falls in the first bucket because a bucket includes its upper bound, 5 in (0, 5], 6 in (5,
  // 10] and 20000 beyond the highest boundary; the sum is 0 + 5 + 6 + 20000 = 20011.
  for (uint64_t value : {0u, 5u, 6u, 20000u}) histogram->Record(value, {{"k", "v"}});
  ASSERT_TRUE(provider_->ForceFlush(std::chrono::seconds(5)));
  const MetricData metric = LastMetric(*exporter_, "duration");
  EXPECT_EQ(metric.description, "Duration");
  EXPECT_EQ(metric.unit, "ms");
  ASSERT_EQ(metric.points.size(), 1u);
  const auto& point = std::get<HistogramPoint>(metric.points[0].value);
  EXPECT_EQ(point.count, 4u);
  EXPECT_EQ(point.sum, 20011u);
  EXPECT_EQ(point.min, 0u);
  EXPECT_EQ(point.max, 20000u);
  // One more bucket than boundaries: the last holds values above the highest boundary.
  ASSERT_EQ(point.counts.size(), point.boundaries.size() + 1);
  EXPECT_EQ(point.counts[0], 1u);      // (-inf, 0]
  EXPECT_EQ(point.counts[1], 1u);      // (0, 5]
  EXPECT_EQ(point.counts[2], 1u);      // (5, 10]
  EXPECT_EQ(point.counts.back(), 1u);  // above 10000
}

TEST_F(MeterFixture, InstrumentsOutliveTheProviderAndShutdownExportsOnce) {
  auto counter = meter_->CreateUInt64Counter("c");
  std::vector<std::thread> threads;
  // Four threads add 1 to the same attribute set 250 times each; the single point must total 4 *
  // 250 = 1000, so no concurrent Add may be lost.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) counter->Add(1, {{"t", "x"}});
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(provider_->Shutdown(std::chrono::seconds(5)));
  // A second Shutdown returns false.
  EXPECT_FALSE(provider_->Shutdown(std::chrono::seconds(5)));
  EXPECT_EQ(std::get<SumPoint>(LastMetric(*exporter_, "c").points[0].value).value, 1000u);
  // The provider is dropped while the counter is still held; the Add below must not crash.
  provider_.reset();
  counter->Add(1);  // Recorded nowhere, harmlessly.
}

// The 5 ms interval makes the reader export on its own timer; the loop waits for at least three
// collections with no ForceFlush.
TEST(PeriodicExportingMetricReaderTest, ExportsEveryInterval) {
  auto exporter = std::make_unique<InMemoryMetricExporter>();
  auto store = exporter->store();
  auto provider = sdk::metrics::MeterProvider::Create(sdk::Resource());
  sdk::metrics::PeriodicExportingMetricReaderOptions options;
  options.export_interval = std::chrono::milliseconds(5);
  provider->AddMetricReader(
      std::make_unique<sdk::metrics::PeriodicExportingMetricReader>(std::move(exporter), options));
  provider->GetMeter("m")->CreateUInt64Counter("c")->Add(1);
  while (store->Get().size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(provider->Shutdown(std::chrono::seconds(5)));
}

}  // namespace
