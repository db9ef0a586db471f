/*
 * Sends feedback spans to a local OTLP receiver and checks what arrives. Telemetry is configured
 * once in this process. A call made before configuration must leave no trace, and after
 * `ShutdownTelemetry` the receiver must hold exactly the two later spans. Each of those spans must
 * have one "feedback" event whose attributes match the span's, including all-empty values.
 */
#include "graphs/telemetry/feedback_recorder.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "library/telemetry/telemetry.h"
#include "nlohmann/json.hpp"
#include "tests/support/otlp_receiver.h"

namespace velkara::graphs {
namespace {

using nlohmann::json;

// Walks the OTLP JSON of each received item: `data`, then `resourceSpans`, `scopeSpans` and
// `spans`, keeping spans named "player_feedback". `value` with an empty-array default lets items
// that lack one of these keys pass without throwing.
std::vector<json> FeedbackSpans(const std::vector<json>& items) {
  std::vector<json> spans;
  for (const json& item : items) {
    for (const json& resource : item["data"].value("resourceSpans", json::array())) {
      for (const json& scope : resource.value("scopeSpans", json::array())) {
        for (const json& span : scope.value("spans", json::array())) {
          if (span.value("name", "") == "player_feedback") spans.push_back(span);
        }
      }
    }
  }
  return spans;
}

// This binary is a process of its own: telemetry is configured once here and shut down at the end.
TEST(FeedbackRecorderTest, RecordsASpanWithItsEventOnceTelemetryIsConfigured) {
  // Without telemetry the call does nothing (and must not fail).
  FeedbackRecorder::RecordFeedback("before", "e0", "1", "unseen");

  auto receiver = testing::OtlpReceiver::Start(VELKARA_NODE, VELKARA_OTLP_RECEIVER_SCRIPT,
                                               VELKARA_OTLP_RECEIVER_PACKAGE);
  ASSERT_TRUE(receiver.ok()) << receiver.status();
  ConfigureTelemetry(TelemetryConfigBuilder()
                         .SetServiceName("feedback_recorder_test")
                         .SetExporterType(ExporterType::kRemote)
                         .SetEndpoint((*receiver)->endpoint())
                         .SetApiKey("test-telemetry-key")
                         .Build());
  FeedbackRecorder::RecordFeedback("graph", "e1", "5", "Great answer");
  FeedbackRecorder::RecordFeedback("empty", "", "", "");
  // Shutdown comes before the wait, so that the spans recorded above are flushed to the receiver.
  ShutdownTelemetry();

  std::vector<json> spans;
  ASSERT_TRUE((*receiver)->WaitFor([&](const std::vector<json>& items) {
    std::vector<json> traces;
    for (const json& item : items) {
      if (item.value("signal", "") == "trace") traces.push_back(item);
    }
    spans = FeedbackSpans(traces);
    // The predicate reruns on everything received so far and succeeds at two spans; on timeout the
    // failure message shows at most 3000 characters of the traces received.
    return spans.size() >= 2;
  })) << json((*receiver)->Received("trace")).dump().substr(0, 3000);
  ASSERT_EQ(spans.size(), 2u);
  for (const json& span : spans) {
    ASSERT_EQ(span["events"].size(), 1u) << span.dump();
    const json& event = span["events"][0];
    EXPECT_EQ(event["name"], "feedback");
    const std::string graph = span["attributes"]["graph_id"];
    // Together with the count of exactly two, this shows that the call made before configuration
    // produced no span.
    ASSERT_NE(graph, "before");
    const bool empty = graph == "empty";
    for (const json* attributes : {&span["attributes"], &event["attributes"]}) {
      EXPECT_EQ((*attributes)["graph_id"], graph);
      EXPECT_EQ((*attributes)["execution_id"], empty ? "" : "e1");
      EXPECT_EQ((*attributes)["rating"], empty ? "" : "5");
      EXPECT_EQ((*attributes)["feedback_text"], empty ? "" : "Great answer");
    }
  }
}

}  // namespace
}  // namespace velkara::graphs
