/*
 * Checks ReportLLMMetrics against an in-memory LLMMetricsRecorder, which each test or case creates
 * before reporting and then queries by instrument name for the points recorded, each with
 * attributes, a value and, for the histogram, a count. Valid metadata must yield exactly one point
 * per instrument, tagged with node and model id, plus one INFO speed line. Metadata without
 * metrics must yield nothing, and malformed metrics one warning and no point. Further tests check
 * that points add up per label set, that a newer recorder takes later reports, and that concurrent
 * reports all count.
 */
#include "graphs/telemetry/llm_metrics_reporter.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "graphs/telemetry/llm_metrics_recorder_for_testing.h"
#include "gtest/gtest.h"
#include "tests/support/log_capture.h"

namespace velkara::graphs {
namespace {

using graphs::testing::LLMMetricsRecorder;
using opentelemetry::common::AttributeList;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Minimal LLM whose only used member is model_properties, which supplies the model_id label; both
// GenerateText overloads fail with UnimplementedError because reporting never generates text.
class NamedLLM : public LLMInterface {
 public:
  explicit NamedLLM(std::string model_id) : model_id_(std::move(model_id)) {}
  ModelProperties model_properties() const override {
    ModelProperties properties;
    properties.model_id = model_id_;
    return properties;
  }
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateText(
      const std::string&, OptionalConfig) const override {
    return absl::UnimplementedError("not used");
  }
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateText(
      const Messages&, OptionalConfig) const override {
    return absl::UnimplementedError("not used");
  }

 private:
  const std::string model_id_;
};

// Builds metadata in the shape the reporter reads, with the four counters as unsigned integers
// under "metrics"; the argument order is prompt, generated, first-token latency, end-to-end
// latency, which differs from the Case field order below.
nlohmann::json Metadata(uint64_t prompt, uint64_t generated, uint64_t first, uint64_t e2e) {
  return {{"metrics",
           {{"num_prompt_tokens", prompt},
            {"num_generated_tokens", generated},
            {"first_token_latency_ms", first},
            {"e2e_generation_latency_ms", e2e}}}};
}

// The label set every measurement is expected to carry, in this order, e.g. Labels("chat",
// "model-a") for node "chat".
AttributeList Labels(const std::string& node_id, const std::string& model_id) {
  return {{"service", "llm"},
          {"method", "generate_text"},
          {"node_id", node_id},
          {"model_id", model_id}};
}

class LLMMetricsReporterTest : public ::testing::Test {
 protected:
  // Verbosity 1 lets through the tokens-per-minute INFO line that the cases expect; TearDown
  // restores 0 for later tests.
  void SetUp() override { FLAGS_v = 1; }
  void TearDown() override { FLAGS_v = 0; }

  std::shared_ptr<const LLMInterface> llm_ = std::make_shared<NamedLLM>("model-a");
};

TEST_F(LLMMetricsReporterTest, RecordsTheFourMeasurementsAndLogsTheSpeed) {
  struct Case {
    const char* name;
    nlohmann::json metadata;
    uint64_t duration, generated, prompt, first_token;
    const char* log;
  };
  // The speed is generated tokens per minute of end-to-end latency: 30 tokens in 1500 ms gives 30
  // * 60000 / 1500 = 1200, 2 tokens in 60000 ms gives 2, and a zero duration gives 0 rather than a
  // division by zero.
  const Case kCases[] = {
      {"typical", Metadata(12, 30, 250, 1500), 1500, 30, 12, 250,
       "Generated tokens per minute: 1200"},
      {"zero duration", Metadata(4, 7, 0, 0), 0, 7, 4, 0, "Generated tokens per minute: 0"},
      {"other members ignored",
       [] {
         nlohmann::json m = Metadata(1, 2, 3, 60000);
         // An extra member beside "metrics" must not change what is recorded.
         m["attempts"] = nlohmann::json::array({{{"model_id", "x"}, {"status", "OK"}}});
         return m;
       }(),
       60000, 2, 1, 3, "Generated tokens per minute: 2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder and log capture per case keep the points and lines of earlier cases out of
    // the checks.
    LLMMetricsRecorder recorder;
    velkara::testing::LogCapture logs;
    LLMMetricsReporter::ReportLLMMetrics(c.metadata, "chat", llm_);
    const AttributeList labels = Labels("chat", "model-a");
    // Each instrument must hold exactly one point with the full label set and the case's value.
    auto expect_one = [&](const char* name, uint64_t value) {
      std::vector<LLMMetricsRecorder::Point> points = recorder.Points(name);
      ASSERT_EQ(points.size(), 1u) << name;
      EXPECT_EQ(points[0].attributes, labels) << name;
      EXPECT_EQ(points[0].value, value) << name;
    };
    expect_one("framework_llm_duration_total", c.duration);
    expect_one("framework_llm_generation_tokens_total", c.generated);
    expect_one("framework_llm_prompt_tokens_total", c.prompt);
    expect_one("framework_time_to_first_token", c.first_token);
    // One report adds exactly one sample to the histogram.
    EXPECT_EQ(recorder.Points("framework_time_to_first_token")[0].count, 1u);
    EXPECT_THAT(logs.Messages(google::GLOG_INFO), ElementsAre(c.log));
  }
}

TEST_F(LLMMetricsReporterTest, MetadataWithoutMetricsRecordsAndLogsNothing) {
  // Non-objects and objects lacking "metrics" stay silent: no point and neither an INFO nor a
  // WARNING line.
  const nlohmann::json kCases[] = {
      nullptr, "text", nlohmann::json::array({1}), nlohmann::json::object(), {{"attempts", 1}}};
  for (const nlohmann::json& metadata : kCases) {
    SCOPED_TRACE(metadata.dump());
    LLMMetricsRecorder recorder;
    velkara::testing::LogCapture logs;
    LLMMetricsReporter::ReportLLMMetrics(metadata, "chat", llm_);
    EXPECT_THAT(recorder.Points("framework_llm_duration_total"), IsEmpty());
    EXPECT_THAT(logs.Messages(google::GLOG_INFO), IsEmpty());
    EXPECT_THAT(logs.Messages(google::GLOG_WARNING), IsEmpty());
  }
}

TEST_F(LLMMetricsReporterTest, MalformedMetricsAreSkippedWithAWarning) {
  // Copies valid metadata and replaces one counter; a discarded value means the key is removed
  // instead.
  auto with = [](const char* key, nlohmann::json value) {
    nlohmann::json m = Metadata(1, 2, 3, 4);
    if (value.is_discarded()) {
      m["metrics"].erase(key);
    } else {
      m["metrics"][key] = std::move(value);
    }
    return m;
  };
  const nlohmann::json discarded = nlohmann::json::value_t::discarded;
  // Each case breaks exactly one thing: metrics not an object, a missing counter, or a counter
  // that is a string, negative, fractional or null.
  const nlohmann::json kCases[] = {
      {{"metrics", "12 tokens"}},           {{"metrics", nlohmann::json::array({1, 2, 3, 4})}},
      with("num_prompt_tokens", discarded), with("num_generated_tokens", "30"),
      with("first_token_latency_ms", -1),   with("e2e_generation_latency_ms", 1.5),
      with("num_prompt_tokens", nullptr),
  };
  for (const nlohmann::json& metadata : kCases) {
    SCOPED_TRACE(metadata.dump());
    LLMMetricsRecorder recorder;
    velkara::testing::LogCapture logs;
    LLMMetricsReporter::ReportLLMMetrics(metadata, "chat", llm_);
    // Skipping is all or nothing: even the three valid counters of a case record no point.
    for (const char* name :
         {"framework_llm_duration_total", "framework_llm_generation_tokens_total",
          "framework_llm_prompt_tokens_total", "framework_time_to_first_token"}) {
      EXPECT_THAT(recorder.Points(name), IsEmpty()) << name;
    }
    // Exactly one warning, naming the node.
    EXPECT_THAT(logs.Messages(google::GLOG_WARNING),
                ElementsAre(::testing::StartsWith(
                    "LLMMetricsReporter::ReportLLMMetrics: Skipped the metrics of node chat")));
  }
}

TEST_F(LLMMetricsReporterTest, NodesAndModelsGetTheirOwnPoints) {
  LLMMetricsRecorder recorder;
  auto other = std::make_shared<NamedLLM>("model-b");
  // Points add up per label set: the two "first"/model-a reports give 10 + 20 = 30, while "second"
  // splits by model into 30 and 40.
  LLMMetricsReporter::ReportLLMMetrics(Metadata(1, 10, 5, 100), "first", llm_);
  LLMMetricsReporter::ReportLLMMetrics(Metadata(2, 20, 5, 200), "first", llm_);
  LLMMetricsReporter::ReportLLMMetrics(Metadata(3, 30, 5, 300), "second", llm_);
  LLMMetricsReporter::ReportLLMMetrics(Metadata(4, 40, 5, 400), "second", other);
  std::vector<std::pair<AttributeList, uint64_t>> points;
  for (const auto& point : recorder.Points("framework_llm_generation_tokens_total")) {
    points.emplace_back(point.attributes, point.value);
  }
  EXPECT_THAT(points,
              ::testing::UnorderedElementsAre(std::make_pair(Labels("first", "model-a"), 30u),
                                              std::make_pair(Labels("second", "model-a"), 30u),
                                              std::make_pair(Labels("second", "model-b"), 40u)));
}

// Reports made while one meter is in force must not bind the instruments for good: once the meter
// changes (telemetry configured after the first report), later reports reach the new one.
TEST_F(LLMMetricsReporterTest, FollowsTheMeterInForce) {
  // The process meter (no-op while telemetry is not configured) takes the first report.
  LLMMetricsReporter::ReportLLMMetrics(Metadata(1, 1, 1, 1), "early", llm_);
  {
    // This report, with prompt 1, must reach first and not the meter that took the early report.
    LLMMetricsRecorder first;
    LLMMetricsReporter::ReportLLMMetrics(Metadata(1, 2, 3, 4), "chat", llm_);
    LLMMetricsRecorder second;  // The meter changes again.
    LLMMetricsReporter::ReportLLMMetrics(Metadata(10, 20, 30, 40), "chat", llm_);
    // second, created later, takes this report while first is still alive: prompt 10.
    ASSERT_EQ(second.Points("framework_llm_prompt_tokens_total").size(), 1u);
    EXPECT_EQ(second.Points("framework_llm_prompt_tokens_total")[0].value, 10u);
    // The first meter's instruments saw only the report made while it was in force.
    ASSERT_EQ(first.Points("framework_llm_prompt_tokens_total").size(), 1u);
    EXPECT_EQ(first.Points("framework_llm_prompt_tokens_total")[0].value, 1u);
  }
}

TEST_F(LLMMetricsReporterTest, ConcurrentReportsAllCount) {
  // No speed line is checked here, so verbosity drops back to 0.
  FLAGS_v = 0;
  LLMMetricsRecorder recorder;
  constexpr int kThreads = 8;
  constexpr int kReports = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < kReports; ++i) {
        LLMMetricsReporter::ReportLLMMetrics(Metadata(1, 2, 3, 4), "chat", llm_);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<LLMMetricsRecorder::Point> points =
      recorder.Points("framework_llm_generation_tokens_total");
  ASSERT_EQ(points.size(), 1u);
  // Concurrent adds lose nothing: 8 threads * 200 reports * 2 tokens = 3200, all on one point.
  EXPECT_EQ(points[0].value, 2u * kThreads * kReports);
}

}  // namespace
}  // namespace velkara::graphs
