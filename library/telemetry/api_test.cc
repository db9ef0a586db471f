/*
 * Tests pin the attribute types and how telemetry behaves when nothing is configured. The
 * attribute cases fix which variant alternative each C++ input lands in and how it prints. The
 * list case fixes entry order under replacement and conversion from a string map. The last two
 * cases drive the tracer, meter and logger obtained without any setup and expect fixed names, no
 * crash and nothing recorded.
 */
#include <map>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/telemetry/api/logs.h"
#include "library/telemetry/api/metrics.h"
#include "library/telemetry/api/trace.h"
#include "library/telemetry/telemetry.h"

namespace {

using ::opentelemetry::common::AttributeList;
using ::opentelemetry::common::AttributeValue;

// Each case gives the variant index the value must hold: 0 bool, 1 integer, 2 double, 3 string, 4
// string list. An unsigned 7 and a plain 42 both land on index 1, and every string form lands on
// 3.
TEST(AttributeValueTest, ConvertsEveryKindItIsGiven) {
  struct Case {
    AttributeValue value;
    size_t index;
    std::string text;
  };
  const std::string owned = "owned";
  const Case kCases[] = {
      {AttributeValue("text"), 3, "text"},
      {AttributeValue(owned), 3, "owned"},
      {AttributeValue(std::string_view("view")), 3, "view"},
      {AttributeValue(42), 1, "42"},
      {AttributeValue(uint64_t{7}), 1, "7"},
      {AttributeValue(true), 0, "true"},
      {AttributeValue(1.5), 2, "1.5"},
      {AttributeValue(std::vector<std::string>{"a", "b"}), 4, "[a, b]"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.value.value().index(), c.index) << c.text;
    EXPECT_EQ(c.value.ToString(), c.text);
  }
}

// Set on an existing key replaces its value in its first position, so "a" stays at entry 0 while
// the new key "c" is appended as entry 2.
TEST(AttributeListTest, KeepsFirstOrderAndReplacesValues) {
  AttributeList list = {{"a", 1}, {"b", "x"}};
  list.Set("a", "replaced");
  list.Set("c", 3);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.entries()[0].first, "a");
  EXPECT_EQ(list.entries()[0].second, AttributeValue("replaced"));
  EXPECT_EQ(list.entries()[2].first, "c");
  EXPECT_EQ(list.Find("missing"), nullptr);

  const std::map<std::string, std::string> map = {{"k1", "v1"}, {"k2", "v2"}};
  const AttributeList from_map = map;
  ASSERT_NE(from_map.Find("k2"), nullptr);
  EXPECT_EQ(from_map.Find("k2")->string_value(), "v2");
}

TEST(NoopTelemetryTest, UnconfiguredTracerAndMeterAreNamedNoopAndRecordNothing) {
  auto tracer = velkara::GetTracer();
  ASSERT_NE(tracer, nullptr);
  EXPECT_EQ(tracer->name(), "noop");
  EXPECT_EQ(tracer->version(), "0.0");
  // Two calls return the same pointer, so the unconfigured tracer is one shared instance.
  EXPECT_EQ(tracer.get(), velkara::GetTracer().get());

  auto span = tracer->StartSpan("s", {{"k", "v"}});
  ASSERT_NE(span, nullptr);
  span->SetAttribute("output", std::vector<std::string>{"a"});
  span->AddEvent("1. Start");
  // The status and attribute setters are fed literal, owned, viewed and Status-message strings, so
  // each overload must compile and be accepted by a span that records nothing.
  span->SetStatus(opentelemetry::trace::StatusCode::kError, "boom");
  span->SetStatus(opentelemetry::trace::StatusCode::kError, std::string("boom"));
  span->SetStatus(opentelemetry::trace::StatusCode::kError, std::string_view("boom"));
  span->SetStatus(opentelemetry::trace::StatusCode::kError, absl::InternalError("boom").message());
  span->SetAttribute("error", absl::InternalError("boom").message());
  span->End();
  EXPECT_FALSE(span->IsRecording());
  EXPECT_FALSE(span->GetContext().IsValid());

  auto meter = velkara::GetMeter();
  EXPECT_EQ(meter->name(), "noop");
  meter->CreateUInt64Counter("c")->Add(1, {{"k", "v"}});
  meter->CreateUInt64Histogram("h", "d", "ms")->Record(3, {}, opentelemetry::context::Context{});
}

TEST(GlobalProviderTest, DefaultsToNoopAndResetsToNoop) {
  EXPECT_NE(opentelemetry::trace::Provider::GetTracerProvider(), nullptr);
  // Setting a null provider must still leave a usable non-null provider behind.
  opentelemetry::metrics::Provider::SetMeterProvider(nullptr);
  EXPECT_NE(opentelemetry::metrics::Provider::GetMeterProvider(), nullptr);
  auto logger = opentelemetry::logs::Provider::GetLoggerProvider()->GetLogger("l");
  logger->EmitLogRecord(logger->CreateLogRecord());
  EXPECT_EQ(logger->name(), "l");
}

}  // namespace
