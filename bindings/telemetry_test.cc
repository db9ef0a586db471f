// Telemetry, events and template rendering as a host uses them. This binary is a process of its
// own: the one test that sets telemetry up does it once, against a real OTLP receiver.
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "bindings/host_for_testing.h"
#include "bindings/velkara.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/primitives/events/event.h"
#include "nlohmann/json.hpp"
#include "tests/support/log_capture.h"
#include "tests/support/otlp_receiver.h"

namespace velkara::bindings {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;

// A config from _new and one from a default builder share the tracer and logger defaults. Only the
// builder fills in service name, version and endpoint.
TEST(TelemetryRecordsTest, NewAndBuilderDefaults) {
  void* config = velkara_TelemetryConfig_new();
  void* builder = velkara_TelemetryConfigBuilder_new();
  void* built = velkara_TelemetryConfigBuilder_Build(builder);
  for (void* c : {config, built}) {
    EXPECT_EQ(velkara_TracerConfig_sampling_rate_get(velkara_TelemetryConfig_tracer_get(c)), 1.0);
    void* logger = velkara_TelemetryConfig_logger_get(c);
    EXPECT_EQ(velkara_LoggerConfig_log_level_get(logger), 2);
    EXPECT_FALSE(velkara_LoggerConfig_sink_absl_logs_get(logger));
    EXPECT_EQ(velkara_TelemetryConfig_exporter_type_get(c), 0);
    EXPECT_EQ(TakeText(velkara_TelemetryConfig_api_key_get(c)), "");
  }
  EXPECT_EQ(TakeText(velkara_TelemetryConfig_service_name_get(config)), "");
  EXPECT_EQ(TakeText(velkara_TelemetryConfig_service_version_get(config)), "");
  EXPECT_EQ(TakeText(velkara_TelemetryConfig_endpoint_get(config)), "");
  EXPECT_EQ(TakeText(velkara_TelemetryConfig_service_name_get(built)), "velkara_framework");
  EXPECT_EQ(TakeText(velkara_TelemetryConfig_service_version_get(built)), "0.1.0");
  // Only checked as non-empty, so the builder's default endpoint can change without breaking this
  // test.
  EXPECT_NE(TakeText(velkara_TelemetryConfig_endpoint_get(built)), "");

  // Setters return the builder; Build copies, so the builder stays usable and independent.
  EXPECT_EQ(velkara_TelemetryConfigBuilder_SetServiceName(builder, "svc"), builder);
  // Each setter returns the same builder handle, so a C host can chain calls.
  EXPECT_EQ(velkara_TelemetryConfigBuilder_SetSamplingRate(builder, 0.25), builder);
  EXPECT_EQ(velkara_TelemetryConfigBuilder_SetLogLevel(builder, 4), builder);
  // A second Build gives an independent config. The config built earlier keeps its defaults, as
  // the last check of this block shows.
  void* second = velkara_TelemetryConfigBuilder_Build(builder);
  EXPECT_EQ(TakeText(velkara_TelemetryConfig_service_name_get(second)), "svc");
  EXPECT_EQ(velkara_TracerConfig_sampling_rate_get(velkara_TelemetryConfig_tracer_get(second)),
            0.25);
  EXPECT_EQ(velkara_LoggerConfig_log_level_get(velkara_TelemetryConfig_logger_get(second)), 4);
  EXPECT_EQ(TakeText(velkara_TelemetryConfig_service_name_get(built)), "velkara_framework");

  // Nested records are copied in; NULL text is empty; a NULL record makes _set do nothing.
  void* logger = velkara_LoggerConfig_new();
  velkara_LoggerConfig_log_level_set(logger, 0);
  // logger_set copies the record: setting the host's logger to 3 afterwards leaves the config's
  // copy at 0.
  velkara_TelemetryConfig_logger_set(config, logger);
  velkara_LoggerConfig_log_level_set(logger, 3);
  EXPECT_EQ(velkara_LoggerConfig_log_level_get(velkara_TelemetryConfig_logger_get(config)), 0);
  velkara_TelemetryConfig_service_name_set(config, "x");
  // Null text replaces the earlier "x" with empty text rather than being ignored.
  velkara_TelemetryConfig_service_name_set(config, nullptr);
  EXPECT_EQ(TakeText(velkara_TelemetryConfig_service_name_get(config)), "");
  // A null record is accepted and nothing happens; the test only needs the call to return.
  velkara_TelemetryConfig_exporter_type_set(nullptr, 1);

  // The logger record stays the host's to free, because _set copied it.
  for (void* c : {config, built, second}) velkara_TelemetryConfig_delete(c);
  velkara_LoggerConfig_delete(logger);
  velkara_TelemetryConfigBuilder_delete(builder);
}

// An Event holds one alternative at a time. Asking for speech or action makes that alternative
// current and lends out a handle to it.
TEST(EventTest, AlternativesAndParameters) {
  void* event = velkara_Event_new();
  void* speech = velkara_Event_speech(event);
  velkara_AgentSpeech_utterance_set(speech, "hello");
  EXPECT_EQ(TakeText(velkara_AgentSpeech_utterance_get(velkara_Event_speech(event))), "hello");

  // Switching to the action drops the speech: an empty action with no parameters.
  void* action = velkara_Event_action(event);
  // The fresh action has an empty name and agent name, and it has no entry even for the empty key.
  EXPECT_EQ(TakeText(velkara_AgentAction_name_get(action)), "");
  EXPECT_EQ(TakeText(velkara_AgentAction_agent_name_get(action)), "");
  EXPECT_FALSE(velkara_AgentAction_contains_parameter(action, ""));
  velkara_AgentAction_set_parameter(action, "k", "first");
  // Setting an existing key overwrites it: one parameter remains, holding "second".
  velkara_AgentAction_set_parameter(action, "k", "second");
  // Reaches through the handle into the C++ Event's variant to count the parameters directly.
  EXPECT_EQ(std::get<AgentAction>(static_cast<Event*>(event)->value).parameters.size(), 1u);
  EXPECT_EQ(TakeText(velkara_AgentAction_get_parameter(action, "k")), "second");
  // A missing key does not become a status. The C++ out_of_range from the map's at passes through
  // the C call, so the test catches it.
  try {
    TakeText(velkara_AgentAction_get_parameter(action, "missing"));
    ADD_FAILURE() << "a missing key was not refused";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "absl::container_internal::raw_hash_map<>::at");
  }

  // Parts lent out by the event are not the host's to free: left alone, with one ERROR each.
  {
    velkara::testing::LogCapture logs;
    // Each delete of a lent part only logs an ERROR and leaves the part in place. That is why the
    // event still works afterwards.
    velkara_AgentAction_delete(action);
    velkara_AgentSpeech_delete(velkara_Event_speech(event));
    EXPECT_EQ(logs.Messages(google::GLOG_ERROR).size(), 2u);
  }
  velkara_AgentSpeech_utterance_set(velkara_Event_speech(event), "still alive");
  EXPECT_EQ(TakeText(velkara_AgentSpeech_utterance_get(velkara_Event_speech(event))),
            "still alive");
  // Deleting the event frees the parts it lent out.
  velkara_Event_delete(event);
}

// The template is checked before the arguments are parsed. A null or empty template therefore
// gives the empty-template error even when the JSON is bad or null.
TEST(RenderJinjaTest, TemplateChecksFirstThenJsonThenRender) {
  struct Case {
    const char* template_text;
    const char* arguments;
    bool ok;
    std::string text;  // The rendered text, or the status text.
  };
  // The first two cases pair a bad template with bad or null arguments to show that the template
  // error wins.
  const Case kCases[] = {
      {nullptr, "not json", false, "INVALID_ARGUMENT: Prompt template is empty!"},
      {"", nullptr, false, "INVALID_ARGUMENT: Prompt template is empty!"},
      {"plain", "{}", true, "plain"},
      {"Hi {{ name }}", R"({"name": "Ada"})", true, "Hi Ada"},
  };
  for (const Case& c : kCases) {
    void* box = velkara_RenderJinja(c.template_text, c.arguments);
    ASSERT_EQ(velkara_StatusOr_string_ok(box), c.ok) << c.text;
    // c.ok selects which text is compared: the rendered output or the failure's status string.
    EXPECT_EQ(TakeText(c.ok ? velkara_StatusOr_string_value(box)
                            : velkara_Status_ToString(velkara_StatusOr_string_status(box))),
              c.text);
    velkara_StatusOr_string_delete(box);
  }
  // Argument text that is not JSON fails in the box, with the parser's message.
  for (const char* arguments : {"not json", "", static_cast<const char*>(nullptr)}) {
    void* box = velkara_RenderJinja("plain", arguments);
    ASSERT_FALSE(velkara_StatusOr_string_ok(box));
    EXPECT_THAT(TakeText(velkara_Status_ToString(velkara_StatusOr_string_status(box))),
                HasSubstr("INVALID_ARGUMENT: [json.exception.parse_error.101]"));
    velkara_StatusOr_string_delete(box);
  }
}

// Walks received OTLP items whose signal is "trace", through resourceSpans, scopeSpans and spans.
// Each span gets its resource attached so checks can read service data per span.
std::vector<json> Spans(const std::vector<json>& items) {
  std::vector<json> spans;
  for (const json& item : items) {
    if (item.value("signal", "") != "trace") continue;
    for (const json& resource : item["data"].value("resourceSpans", json::array())) {
      for (const json& scope : resource.value("scopeSpans", json::array())) {
        // Taken by value, so adding the resource changes a copy and not the received items.
        for (json span : scope.value("spans", json::array())) {
          span["resource"] = resource.value("resource", json::object());
          spans.push_back(span);
        }
      }
    }
  }
  return spans;
}

// Returns the first span with that name, or null. The pointer points into spans and is valid only
// while that vector is unchanged.
const json* Named(const std::vector<json>& spans, const std::string& name) {
  for (const json& span : spans) {
    if (span.value("name", "") == name) return &span;
  }
  return nullptr;
}

// Runs the telemetry lifecycle in one order. A span is made before set-up, a keyless set-up is
// refused, a real set-up follows and a second one is ignored. Spans and feedback are then sent,
// and shutdown comes last.
TEST(TelemetrySetUpTest, SpansAndFeedbackReachTheCollectorOfTheFirstSetUp) {
  // Both variables are cleared so the keyless set-up below has no key to find, and the only key is
  // the one the builder is given.
  unsetenv("VELKARA_API_KEY");
  unsetenv("VELKARA_TELEMETRY_API_KEY");

  // Before the set-up: a usable span whose operations do nothing.
  void* early = velkara_StartSpan_rcstd_string("early");
  // These calls must work even though telemetry is not set up. Later, the span named "early" must
  // not reach the receiver.
  velkara_Span_SetAttribute_rcstd_string_rcstd_string(early, "k", "v");
  velkara_Span_SetError(early, "ignored");
  velkara_Span_End(early);
  velkara_Span_delete(early);

  // Starts an external OTLP receiver. Its endpoint is what the builder points the exporter at.
  auto receiver = velkara::testing::OtlpReceiver::Start(VELKARA_NODE, VELKARA_OTLP_RECEIVER_SCRIPT,
                                                        VELKARA_OTLP_RECEIVER_PACKAGE);
  ASSERT_TRUE(receiver.ok()) << receiver.status();
  void* builder = velkara_TelemetryConfigBuilder_new();
  velkara_TelemetryConfigBuilder_SetServiceName(builder, "c_host");
  velkara_TelemetryConfigBuilder_SetExporterType(builder, 1);
  velkara_TelemetryConfigBuilder_SetEndpoint(builder, (*receiver)->endpoint().c_str());
  {
    // No API key anywhere: refused loudly, and a later set-up may still succeed.
    velkara::testing::LogCapture logs;
    void* keyless = velkara_TelemetryConfigBuilder_Build(builder);
    // The refusal is only logged because the call returns nothing, so the log capture is how the
    // test sees it.
    velkara_ConfigureTelemetry_rcvelkara_TelemetryConfig(keyless);
    velkara_TelemetryConfig_delete(keyless);
    EXPECT_THAT(logs.Messages(google::GLOG_ERROR),
                Contains(HasSubstr("Telemetry API key not found.")));
  }
  velkara_TelemetryConfigBuilder_SetApiKey(builder, "host-key");
  void* config = velkara_TelemetryConfigBuilder_Build(builder);
  // This is the set-up the spans below are expected to reach, with service name c_host and
  // exporter 1.
  velkara_ConfigureTelemetry_rcvelkara_TelemetryConfig(config);
  // A second set-up with another configuration changes nothing.
  velkara_TelemetryConfigBuilder_SetServiceName(builder, "other");
  velkara_TelemetryConfigBuilder_SetExporterType(builder, 0);
  void* other = velkara_TelemetryConfigBuilder_Build(builder);
  // Its service name "other" must appear in no exported resource, which shows this set-up changed
  // nothing.
  velkara_ConfigureTelemetry_rcvelkara_TelemetryConfig(other);

  // A parent, a span linked to it whose handle is dropped before another handle ends it.
  void* parent = velkara_StartSpan_rcstd_string("parent");
  // The attribute map and the link list stay the host's. They are freed only at the end, with the
  // other host containers.
  void* attributes = velkara_map_string_string_new();
  velkara_map_string_string_set(attributes, "turn", "3");
  void* links = velkara_vector_TelemetrySpan_new();
  velkara_vector_TelemetrySpan_push_back(links, parent);
  // Starts child with an attribute, a link to parent, and parent as its parent span. The receiver
  // checks then find parentSpanId and links[0] both equal to the parent's spanId.
  void* child =
      velkara_StartSpan_rcstd_string_rstd_map_Sl_std_string_Sc_std_string_Sg__rcstd_vector_Sl_velkara_telemetry_Span_Sg__rcvelkara_telemetry_Span(
          "child", attributes, links, parent);
  void* same_child = velkara_vector_TelemetrySpan_new();
  velkara_vector_TelemetrySpan_push_back(same_child, child);
  velkara_Span_delete(child);  // Does not end it: the vector's copy still refers to it.
  void* list = velkara_vector_string_new();
  velkara_vector_string_push_back(list, "a");
  // This element carries a byte that is not valid UTF-8. The receiver must see it as U+FFFD.
  velkara_vector_string_push_back(list, "b\xff");
  // Returns a handle to the span copy held in the vector, which still refers to the child whose
  // first handle was deleted.
  void* child_again = velkara_vector_TelemetrySpan_get(same_child, 0);
  velkara_Span_SetAttribute_rcstd_string_rcstd_vector_Sl_std_string_Sg_(child_again, "list", list);
  velkara_Span_SetOK(child_again);
  // Ending through this second handle ends the span that the deleted handle started.
  velkara_Span_End(child_again);
  velkara_Span_End(parent);
  // Feedback becomes its own span named player_feedback. Its malformed UTF-8 text must arrive with
  // U+FFFD in place of the bad byte.
  velkara_FeedbackRecorder_RecordFeedback("graph", "execution-1", "5", "fine \xc3\x28 text");
  // The receiver is polled only after shutdown.
  velkara_ShutdownTelemetry();

  std::vector<json> spans;
  // Polls until all three span names are present. If that never happens, the failure message shows
  // up to 3000 characters of the received trace items.
  ASSERT_TRUE((*receiver)->WaitFor([&](const std::vector<json>& items) {
    spans = Spans(items);
    return Named(spans, "child") && Named(spans, "parent") && Named(spans, "player_feedback");
  })) << json((*receiver)->Received("trace")).dump().substr(0, 3000);
  EXPECT_EQ(Named(spans, "early"), nullptr);
  // No span's resource text contains "other", so the second configuration's service name never
  // took effect.
  for (const json& span : spans)
    EXPECT_EQ(span["resource"].dump().find("other"), std::string::npos);

  const json& child_span = *Named(spans, "child");
  const json& parent_span = *Named(spans, "parent");
  EXPECT_EQ(child_span["parentSpanId"], parent_span["spanId"]);
  EXPECT_EQ(child_span["links"][0]["spanId"], parent_span["spanId"]);
  EXPECT_EQ(child_span["attributes"]["turn"], "3");
  EXPECT_EQ(child_span["attributes"]["list"], json::array({"a", "b\uFFFD"}));

  const json& feedback = *Named(spans, "player_feedback");
  EXPECT_EQ(feedback["attributes"]["graph_id"], "graph");
  EXPECT_EQ(feedback["attributes"]["execution_id"], "execution-1");
  EXPECT_EQ(feedback["attributes"]["rating"], "5");
  EXPECT_EQ(feedback["attributes"]["feedback_text"], "fine \uFFFD( text");
  // The feedback values arrive as string attributes, the rating included, together with one event
  // named feedback.
  EXPECT_EQ(feedback["events"][0]["name"], "feedback");

  for (void* c : {config, other}) velkara_TelemetryConfig_delete(c);
  velkara_TelemetryConfigBuilder_delete(builder);
  velkara_map_string_string_delete(attributes);
  velkara_vector_TelemetrySpan_delete(links);
  velkara_vector_TelemetrySpan_delete(same_child);
  velkara_vector_string_delete(list);
  // The parent's handle is freed last, after the span was ended and exported.
  velkara_Span_delete(parent);
}

}  // namespace
}  // namespace velkara::bindings
