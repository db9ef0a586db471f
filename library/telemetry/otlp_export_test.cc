/*
 * Tests the OTLP gRPC export path. A table test pins down how `ResolveOtlpTarget` turns an
 * endpoint into a gRPC target and a TLS choice. An end-to-end test starts a receiver with
 * `OtlpReceiver::Start` and configures `TelemetryState` for remote export to it. It emits a parent
 * and child span, a forwarded log line and the metrics those produce, then shuts down. It checks
 * the JSON the receiver decoded per signal and the request metadata, with `Records` flattening
 * that JSON so assertions do not depend on batching.
 */
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/telemetry/exporters/otlp_grpc.h"
#include "library/telemetry/telemetry_state.h"
#include "tests/support/otlp_receiver.h"

namespace velkara::telemetry_internal {
namespace {

using nlohmann::json;
using testing::OtlpReceiver;

// Reports a failed start as a non-fatal failure with its status and returns null, since ASSERT
// cannot be used in a function returning a value; the caller's ASSERT_NE then stops the test.
std::unique_ptr<OtlpReceiver> StartReceiver() {
  auto receiver = OtlpReceiver::Start(VELKARA_NODE, VELKARA_OTLP_RECEIVER_SCRIPT,
                                      VELKARA_OTLP_RECEIVER_PACKAGE);
  EXPECT_TRUE(receiver.ok()) << receiver.status();
  return receiver.ok() ? std::move(*receiver) : nullptr;
}

// Every element of `items` (receiver outputs of one signal) flattened to the records under
// `resource_key` / `scope_key` / `record_key`, each paired with its resource attributes.
std::vector<std::pair<json, json>> Records(const std::vector<json>& items,
                                           const std::string& resource_key,
                                           const std::string& scope_key,
                                           const std::string& record_key) {
  std::vector<std::pair<json, json>> out;
  for (const auto& item : items) {
    // `value` with an empty-array default lets a missing level contribute nothing, so an export
    // without scopes or records adds no pairs instead of throwing.
    for (const auto& resource : item["data"].value(resource_key, json::array())) {
      for (const auto& scope : resource.value(scope_key, json::array())) {
        for (const auto& record : scope.value(record_key, json::array())) {
          // Each record is paired with its resource attributes so resource checks can use any
          // record.
          out.emplace_back(resource["resource"]["attributes"], record);
        }
      }
    }
  }
  return out;
}

TEST(ResolveOtlpTargetTest, TlsUnlessLoopbackOrExplicitPlaintext) {
  struct Case {
    std::string endpoint;
    bool use_ssl_credentials;
    std::string target;
    bool use_tls;
  };
  const Case kCases[] = {
      {"collector.example:443", true, "collector.example:443", true},
      {"127.0.0.1:4317", true, "127.0.0.1:4317", false},
      {"localhost:4317", true, "localhost:4317", false},
      {"[::1]:4317", true, "[::1]:4317", false},
      {"http://collector.example:4317", true, "collector.example:4317", false},
      {"https://127.0.0.1:4317/", true, "127.0.0.1:4317", true},
      {"collector.example:4317", false, "collector.example:4317", false},
      {"127.evil.example:443", true, "127.evil.example:443", true},
      {"127.0.0.9:4317", true, "127.0.0.9:4317", false},
  };
  for (const auto& c : kCases) {
    const auto target =
        opentelemetry::exporter::ResolveOtlpTarget(c.endpoint, c.use_ssl_credentials);
    EXPECT_EQ(target.target, c.target) << c.endpoint;
    EXPECT_EQ(target.use_tls, c.use_tls) << c.endpoint;
  }
}

TEST(OtlpExportTest, SpansMetricsAndLogsArriveDecodedAtARealReceiver) {
  std::unique_ptr<OtlpReceiver> receiver = StartReceiver();
  ASSERT_NE(receiver, nullptr);

  TelemetryState state;
  TelemetryConfig config;
  config.service_name = "otlp_test";
  config.service_version = "2.0";
  config.exporter_type = ExporterType::kRemote;
  config.endpoint = receiver->endpoint();
  // The last check of the test expects every request to carry this key as "Basic test-key" in its
  // authorization metadata.
  config.api_key = "test-key";
  // Enables forwarding of glog lines, which the LOG(WARNING) below relies on.
  config.logger.sink_absl_logs = true;
  config.metric_export_interval_ms = 200;
  ASSERT_TRUE(state.Configure(config).ok());

  auto tracer = state.GetTracer();
  auto root = tracer->StartSpan("my_graph", {{"graph_id", "my_graph"},
                                             {"execution_id", "e1"},
                                             {"service", "workflows.Graph"},
                                             {"method", "execute"}});
  opentelemetry::trace::StartSpanOptions options;
  options.parent = root->GetContext();
  // The node is a child of the root and also links to it with a "node_id" attribute; both show up
  // later as parentSpanId and links[0].spanId.
  auto node = tracer->StartSpan("n1", {{"node_id", "n1"}, {"service", "workflows.Node"}},
                                {{root->GetContext(), {{"node_id", "n1"}}}}, options);
  node->AddEvent("1. Start");
  node->SetAttribute("output", std::vector<std::string>{"a", "b"});
  // Host texts with broken UTF-8: the collector takes the batch, each bad sequence as U+FFFD.
  node->SetAttribute("host_text",
                     "ok \xff then \xe2\x82 cut, \xed\xa0\x80 surrogate, \xc3\xa9 kept");
  node->SetAttribute("host_list", std::vector<std::string>{"\xc0\xaf", "\xf0\x9f\x98\x80"});
  node->SetStatus(opentelemetry::trace::StatusCode::kError, "node failed");
  node->End();
  root->SetStatus(opentelemetry::trace::StatusCode::kOk);
  root->End();
  LOG(WARNING) << "forwarded to the collector";
  // Telemetry is ended before the receiver is polled; the wait below then expects trace, metric
  // and log exports to have arrived.
  state.Shutdown();

  // Waits until at least one item of each signal has arrived; on failure the message reports the
  // count per signal.
  ASSERT_TRUE(receiver->WaitFor([](const std::vector<json>& items) {
    bool trace = false, metrics = false, logs = false;
    for (const auto& item : items) {
      const std::string signal = item.value("signal", "");
      trace |= signal == "trace";
      metrics |= signal == "metrics";
      logs |= signal == "logs";
    }
    return trace && metrics && logs;
  })) << "received: "
      << receiver->Received("trace").size() << " trace, " << receiver->Received("metrics").size()
      << " metrics, " << receiver->Received("logs").size() << " logs";

  const auto spans = Records(receiver->Received("trace"), "resourceSpans", "scopeSpans", "spans");
  // The two spans may arrive in either order, so the node and root are picked by name below.
  ASSERT_EQ(spans.size(), 2u);
  const json& resource = spans[0].first;
  EXPECT_EQ(resource["app.name"], "otlp_test");
  EXPECT_EQ(resource["app.version"], "2.0");
  EXPECT_EQ(resource["service.name"], "otlp_test");
  EXPECT_EQ(resource["service.version"], "2.0");
  EXPECT_TRUE(resource.contains("velkara.workspace"));
  const json& node_span = spans[0].second["name"] == "n1" ? spans[0].second : spans[1].second;
  const json& root_span = spans[0].second["name"] == "n1" ? spans[1].second : spans[0].second;
  EXPECT_EQ(root_span["name"], "my_graph");
  EXPECT_EQ(root_span["attributes"]["execution_id"], "e1");
  EXPECT_EQ(node_span["attributes"]["output"], json::array({"a", "b"}));
  EXPECT_EQ(node_span["attributes"]["host_text"],
            "ok \uFFFD then \uFFFD cut, \uFFFD\uFFFD\uFFFD surrogate, \u00e9 kept");
  EXPECT_EQ(node_span["attributes"]["host_list"], json::array({"\uFFFD\uFFFD", "\U0001F600"}));
  EXPECT_EQ(node_span["parentSpanId"], root_span["spanId"]);
  EXPECT_EQ(node_span["traceId"], root_span["traceId"]);
  EXPECT_EQ(node_span["events"][0]["name"], "1. Start");
  EXPECT_EQ(node_span["links"][0]["spanId"], root_span["spanId"]);
  EXPECT_EQ(node_span["status"]["message"], "node failed");

  bool counted = false;
  for (const auto& [res, metric] :
       Records(receiver->Received("metrics"), "resourceMetrics", "scopeMetrics", "metrics")) {
    // Other metrics and data points are skipped; one matching point in any export is enough.
    if (metric["name"] != "framework_executions_total") continue;
    for (const auto& point : metric["sum"]["dataPoints"]) {
      if (point["attributes"]["node_id"] == "n1" && point["attributes"]["status"] == "Error") {
        counted = true;
      }
    }
  }
  EXPECT_TRUE(counted) << json(receiver->Received("metrics")).dump();

  bool logged = false;
  for (const auto& [res, record] :
       Records(receiver->Received("logs"), "resourceLogs", "scopeLogs", "logRecords")) {
    if (record["body"] == "forwarded to the collector") {
      logged = true;
      // 13 is the OTLP severity number for WARN, to which a glog WARNING maps.
      EXPECT_EQ(record["severityNumber"], 13);
      // The attribute holds the full source path, so only its end is compared.
      EXPECT_THAT(record["attributes"]["file"].get<std::string>(),
                  ::testing::EndsWith("otlp_export_test.cc"));
    }
  }
  EXPECT_TRUE(logged) << json(receiver->Received("logs")).dump();

  // Every item the receiver filed under "request" must carry the header built from `api_key`,
  // whatever signal the call exported.
  const auto requests = receiver->Received("request");
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) EXPECT_EQ(request["authorization"], "Basic test-key");
}

}  // namespace
}  // namespace velkara::telemetry_internal
