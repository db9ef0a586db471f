/*
 * Tests TelemetryState together with the config builder and the helpers that work out the
 * workspace, endpoint, API key and verbosity from config and environment. Each TelemetryState is
 * built with an exporter factory. The fixture's factory records the exporter type and OTLP options
 * it was called with, and returns in-memory exporters whose stores the tests then read. Helpers
 * that depend on the environment run inside ScopedEnv, which sets or clears variables for one
 * table row and restores them afterwards. The lifecycle tests rely on three rules: Configure
 * succeeds at most once, Shutdown cannot be undone, and the getters fall back to no-op objects
 * outside that window.
 */
#include "library/telemetry/telemetry_state.h"

#include <stdlib.h>

#include <atomic>
#include <optional>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/telemetry/exporters/in_memory.h"
#include "library/telemetry/telemetry.h"
#include "tests/support/log_capture.h"

namespace velkara::telemetry_internal {
namespace {

namespace sdk = opentelemetry::sdk;
using opentelemetry::exporter::InMemoryStore;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sets (or, with no value, unsets) environment variables for the length of a scope.
class ScopedEnv {
 public:
  // Saves each variable's current value before applying the new one, so the destructor can put
  // back what was there. A value that is set but empty is saved as an empty string, not as unset.
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = getenv(name);
      saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
      Apply(name, value);
    }
  }
  // Restores every saved name, and unsets the ones that were absent before the scope began.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) Apply(name.c_str(), value);
  }

 private:
  // nullopt means unset rather than set to empty, which the table rows need to tell apart. The
  // overwrite flag of 1 replaces any existing value.
  static void Apply(const char* name, const std::optional<std::string>& value) {
    if (value.has_value()) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Owns copies of the names alongside their earlier values, in the order they were applied.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// What the exporter factory was given, and the stores of the in-memory exporters it made.
struct Captured {
  // Stays empty until the factory runs, so a test can tell whether Configure got as far as
  // building exporters.
  std::optional<ExporterType> type;
  // A copy of the OTLP options, so tests can check the endpoint, SSL and metadata without a
  // network exporter.
  opentelemetry::exporter::OtlpGrpcExporterOptions otlp;
  // Held by shared pointer, so the tests can still read the store after shutdown has released the
  // exporter.
  std::shared_ptr<InMemoryStore<sdk::trace::SpanData>> spans;
  std::shared_ptr<InMemoryStore<sdk::metrics::ResourceMetrics>> metrics;
  std::shared_ptr<InMemoryStore<sdk::logs::LogRecordData>> logs;
};

// Each call overwrites the captured fields, so the stores always belong to the latest exporters
// built. The lambda holds the shared Captured, which keeps it alive as long as the factory.
ExporterFactory InMemoryFactory(std::shared_ptr<Captured> captured) {
  return
      [captured](ExporterType type, const opentelemetry::exporter::OtlpGrpcExporterOptions& otlp) {
        captured->type = type;
        captured->otlp = otlp;
        // In-memory exporters are made whatever the type, so console and remote configurations
        // both end up in readable stores.
        auto span = std::make_unique<opentelemetry::exporter::InMemorySpanExporter>();
        auto metric = std::make_unique<opentelemetry::exporter::InMemoryMetricExporter>();
        auto log = std::make_unique<opentelemetry::exporter::InMemoryLogRecordExporter>();
        captured->spans = span->store();
        captured->metrics = metric->store();
        captured->logs = log->store();
        return Exporters{std::move(span), std::move(metric), std::move(log)};
      };
}

// Other fields keep their defaults, and those include the console exporter type, as the span test
// checks.
TelemetryConfig ConsoleConfig(const std::string& name = "svc") {
  TelemetryConfig config;
  config.service_name = name;
  config.service_version = "1.0";
  return config;
}

class TelemetryStateTest : public ::testing::Test {
 protected:
  // Declared before state_ so that it is built first; the factory for state_ captures it, and
  // members are initialised in declaration order.
  std::shared_ptr<Captured> captured_ = std::make_shared<Captured>();
  TelemetryState state_{InMemoryFactory(captured_)};
};

// The tracer generation changes exactly when the tracer does.
TEST_F(TelemetryStateTest, TracerAndMeterAreNoopUntilConfiguredAndAfterShutdown) {
  // Before Configure, both getters return objects named "noop" rather than null, so callers can
  // use them without checking.
  EXPECT_EQ(state_.GetTracer()->name(), "noop");
  EXPECT_EQ(state_.GetMeter()->name(), "noop");
  const uint64_t unconfigured = state_.tracer_generation();
  ASSERT_TRUE(state_.Configure(ConsoleConfig("first")).ok());
  EXPECT_EQ(state_.GetTracer()->name(), "first");
  EXPECT_EQ(state_.GetTracer()->version(), "1.0");
  EXPECT_EQ(state_.GetMeter()->name(), "first");
  const uint64_t configured = state_.tracer_generation();
  EXPECT_NE(configured, unconfigured);

  // The refused second Configure changes nothing: the first service name and the same generation
  // remain.
  EXPECT_EQ(state_.Configure(ConsoleConfig("second")).code(),
            absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(state_.GetTracer()->name(), "first");
  EXPECT_EQ(state_.tracer_generation(), configured);

  // Taken before Shutdown to show that a span handle outliving its provider can still be ended.
  auto span = state_.GetTracer()->StartSpan("kept");
  state_.Shutdown();
  EXPECT_EQ(state_.GetTracer()->name(), "noop");
  EXPECT_EQ(state_.GetMeter()->name(), "noop");
  // Shutdown gives a third, distinct generation; it does not return to the unconfigured value.
  const uint64_t shut_down = state_.tracer_generation();
  EXPECT_NE(shut_down, configured);
  EXPECT_NE(shut_down, unconfigured);
  span->End();  // Still a valid object; its provider is shut down.
  // Shutdown is final: Configure fails after it and configured() stays false.
  EXPECT_EQ(state_.Configure(ConsoleConfig("third")).code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_FALSE(state_.configured());
  // A repeated Shutdown does nothing, so the generation stays where it was.
  state_.Shutdown();
  EXPECT_EQ(state_.tracer_generation(), shut_down);
}

TEST_F(TelemetryStateTest, SpansReachTheExporterAndBecomeSpanMetrics) {
  ASSERT_TRUE(state_.Configure(ConsoleConfig()).ok());
  // The default config reaches the factory as the console exporter type.
  EXPECT_EQ(captured_->type, ExporterType::kConsole);
  auto span = state_.GetTracer()->StartSpan(
      "graph", {{"graph_id", "g"}, {"service", "workflows.Graph"}, {"method", "execute"}});
  span->SetStatus(opentelemetry::trace::StatusCode::kOk);
  span->End();
  ASSERT_EQ(captured_->spans->Get().size(), 1u);  // Console spans are exported as they end.
  // The resource carries exactly these five keys, compared in the map's iteration order.
  const auto resource = captured_->spans->Get()[0].resource->attributes();
  std::vector<std::string> keys;
  for (const auto& [key, value] : resource) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("app.name", "app.version", "service.name", "service.version",
                                "velkara.workspace"));

  state_.Shutdown();  // The final metric export happens at shutdown.
  bool counted = false;
  // Scans every exported collection for the counter made from ended spans. Its first point has to
  // carry the span's graph_id and an Ok status.
  for (const auto& collection : captured_->metrics->Get()) {
    for (const auto& scope : collection.scope_metrics) {
      for (const auto& metric : scope.metrics) {
        if (metric.name != "framework_executions_total") continue;
        const auto& point = metric.points.at(0);
        counted = point.attributes.Find("graph_id")->string_value() == "g" &&
                  point.attributes.Find("status")->string_value() == "Ok";
      }
    }
  }
  EXPECT_TRUE(counted);
}

TEST_F(TelemetryStateTest, ResourceWorkspaceComesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> workspace;
    std::optional<std::string> legacy;
    std::string expected;
  };
  // The first variable wins whenever it is set, even to an empty string. The second is used only
  // when the first is unset, and "default" only when both are unset.
  const Case kCases[] = {
      {std::nullopt, std::nullopt, "default"},
      {"w1", "w2", "w1"},
      {std::nullopt, "w2", "w2"},
      {"", "w2", ""},
  };
  for (const auto& c : kCases) {
    ScopedEnv env(
        {{"VELKARA_TELEMETRY_WORKSPACE", c.workspace}, {"TELEMETRY_WORKSPACE", c.legacy}});
    // ResolveWorkspace reads the environment when called, so it has to run inside the row's
    // ScopedEnv.
    const auto attributes = MakeResourceAttributes(ConsoleConfig("n"), ResolveWorkspace());
    EXPECT_EQ(attributes.Find("velkara.workspace")->string_value(), c.expected);
    EXPECT_EQ(attributes.Find("app.name")->string_value(), "n");
    EXPECT_EQ(attributes.Find("service.version")->string_value(), "1.0");
  }
}

TEST(TelemetryConfigBuilderTest, DefaultsSettersAndEndpointLookup) {
  struct Case {
    std::optional<std::string> telemetry_endpoint;
    std::optional<std::string> endpoint;
    std::string expected;
  };
  // Same lookup order as the workspace: the telemetry-specific variable wins when set, even to
  // empty; then the general variable; then kDefaultTelemetryEndpoint.
  const Case kCases[] = {
      {"t:1", "e:2", "t:1"},
      {std::nullopt, "e:2", "e:2"},
      {"", "e:2", ""},
      {std::nullopt, std::nullopt, kDefaultTelemetryEndpoint},
  };
  for (const auto& c : kCases) {
    ScopedEnv env(
        {{"VELKARA_TELEMETRY_ENDPOINT", c.telemetry_endpoint}, {"VELKARA_ENDPOINT", c.endpoint}});
    EXPECT_EQ(TelemetryConfigBuilder::GetDefaultEndpoint(), c.expected);
    // Build() with no setters picks up the same endpoint from the environment.
    const TelemetryConfig defaults = TelemetryConfigBuilder().Build();
    EXPECT_EQ(defaults.endpoint, c.expected);
    EXPECT_EQ(defaults.service_name, "velkara_framework");
    EXPECT_EQ(defaults.service_version, "0.1.0");
    EXPECT_EQ(defaults.exporter_type, ExporterType::kConsole);
    EXPECT_EQ(defaults.api_key, "");
  }
  const TelemetryConfig config = TelemetryConfigBuilder()
                                     .SetServiceName("s")
                                     .SetServiceVersion("v")
                                     .SetExporterType(ExporterType::kRemote)
                                     .SetEndpoint("h:1")
                                     .SetApiKey("k")
                                     .SetSinkAbslLogs(true)
                                     .SetSamplingRate(0.5)
                                     .SetLogLevel(LoggerConfig::kError)
                                     .Build();
  EXPECT_EQ(config.service_name, "s");
  EXPECT_EQ(config.service_version, "v");
  EXPECT_EQ(config.exporter_type, ExporterType::kRemote);
  EXPECT_EQ(config.endpoint, "h:1");
  EXPECT_EQ(config.api_key, "k");
  EXPECT_TRUE(config.logger.sink_absl_logs);
  EXPECT_EQ(config.tracer.sampling_rate, 0.5);
  EXPECT_EQ(config.logger.log_level, LoggerConfig::kError);
  // Timing fields that no setter touches keep these millisecond defaults. The flush and shutdown
  // values match the fallbacks used when a configured timeout is below one.
  EXPECT_EQ(config.metric_export_interval_ms, 10000);
  EXPECT_EQ(config.metric_export_timeout_ms, 5000);
  EXPECT_EQ(config.flush_timeout_ms, 1000);
  EXPECT_EQ(config.shutdown_timeout_ms, 2000);
}

TEST(ResolveApiKeyTest, ConfigThenTelemetryVariableThenGeneralVariable) {
  struct Case {
    std::string config_key;
    std::optional<std::string> telemetry_key;
    std::optional<std::string> general_key;
    std::string expected;
  };
  // The config's own key wins when it is non-empty. Next comes the telemetry variable, then the
  // general one.
  const Case kCases[] = {
      {"cfg", "t", "g", "cfg"},
      {"", "t", "g", "t"},
      {"", "", "g", ""},  // Set but empty hides the next one.
      {"", std::nullopt, "g", "g"},
      {"", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : kCases) {
    ScopedEnv env(
        {{"VELKARA_TELEMETRY_API_KEY", c.telemetry_key}, {"VELKARA_API_KEY", c.general_key}});
    TelemetryConfig config;
    config.api_key = c.config_key;
    EXPECT_EQ(ResolveApiKey(config), c.expected);
  }
}

TEST_F(TelemetryStateTest, RemoteWithoutKeyIsRefusedAndLeavesTelemetryOff) {
  // Both key variables are cleared, so the refusal depends only on the empty key in the config.
  ScopedEnv env({{"VELKARA_TELEMETRY_API_KEY", std::nullopt}, {"VELKARA_API_KEY", std::nullopt}});
  TelemetryConfig config = ConsoleConfig();
  config.exporter_type = ExporterType::kRemote;
  const absl::Status status = state_.Configure(config);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(),
            "Telemetry API key not found. Please set either the VELKARA_API_KEY or "
            "VELKARA_TELEMETRY_API_KEY environment variable.");
  // The factory was never called, so the key is checked before any exporter is built, and the
  // tracer stays no-op.
  EXPECT_FALSE(captured_->type.has_value());
  EXPECT_EQ(state_.GetTracer()->name(), "noop");
  // A refused Configure does not use up the single allowed configuration: the same state accepts
  // the corrected config.
  config.api_key = "k";
  EXPECT_TRUE(state_.Configure(config).ok());
}

TEST_F(TelemetryStateTest, ApiKeyTravelsAsMetadataNeverThroughTheEnvironmentOrLogs) {
  // Cleared first, so the later null check shows that Configure did not set this variable.
  ScopedEnv env({{"OTEL_EXPORTER_OTLP_HEADERS", std::nullopt}});
  // Captures log messages for the rest of the test, including Shutdown, so they can be searched
  // for the key.
  testing::LogCapture logs;
  TelemetryConfig config = ConsoleConfig();
  config.exporter_type = ExporterType::kRemote;
  config.endpoint = "collector.example:443";
  config.api_key = "s3cret";
  ASSERT_TRUE(state_.Configure(config).ok());
  EXPECT_EQ(captured_->otlp.endpoint, "collector.example:443");
  // A remote exporter gets SSL credentials and receives the key as an authorization metadata pair.
  EXPECT_TRUE(captured_->otlp.use_ssl_credentials);
  EXPECT_THAT(captured_->otlp.metadata, ElementsAre(std::make_pair(std::string("authorization"),
                                                                   std::string("Basic s3cret"))));
  EXPECT_EQ(getenv("OTEL_EXPORTER_OTLP_HEADERS"), nullptr);
  state_.Shutdown();
  for (auto severity : {google::GLOG_INFO, google::GLOG_WARNING, google::GLOG_ERROR}) {
    for (const auto& message : logs.Messages(severity)) {
      EXPECT_THAT(message, ::testing::Not(HasSubstr("s3cret")));
    }
  }
}

TEST_F(TelemetryStateTest, TimeoutsBelowOneMeanTheDefaults) {
  TelemetryConfig config = ConsoleConfig();
  // Zero and negative values both count as below one. They fall back to a 1 s flush timeout and a
  // 2 s shutdown timeout.
  config.flush_timeout_ms = 0;
  config.shutdown_timeout_ms = -5;
  ASSERT_TRUE(state_.Configure(config).ok());
  EXPECT_EQ(state_.flush_timeout(), std::chrono::seconds(1));
  EXPECT_EQ(state_.shutdown_timeout(), std::chrono::seconds(2));

  // A second state is needed because state_ is already configured and would refuse another
  // Configure.
  TelemetryState other(InMemoryFactory(std::make_shared<Captured>()));
  config.flush_timeout_ms = 250;
  config.shutdown_timeout_ms = 300;
  ASSERT_TRUE(other.Configure(config).ok());
  EXPECT_EQ(other.flush_timeout(), std::chrono::milliseconds(250));
  EXPECT_EQ(other.shutdown_timeout(), std::chrono::milliseconds(300));
}

TEST(ResolveTelemetryVerbosityTest, LevelsAndEnvironment) {
  struct Case {
    LoggerConfig::LogLevel level;
    std::optional<std::string> env;
    int expected;
    std::string warning;
  };
  // Trace gives 2 and debug gives 1, whatever the variable says. Otherwise the variable is parsed
  // with leading spaces skipped and trailing text ignored, so "  3abc" gives 3. Text that cannot
  // be parsed, or that is out of range, logs one warning and gives 0.
  const Case kCases[] = {
      {LoggerConfig::kTrace, "0", 2, ""},
      {LoggerConfig::kDebug, "5", 1, ""},
      {LoggerConfig::kInfo, std::nullopt, 0, ""},
      {LoggerConfig::kInfo, "  3abc", 3, ""},
      {LoggerConfig::kWarning, "abc", 0,
       "Invalid verbosity level in environment variable: 'abc'. Using default value 0."},
      {LoggerConfig::kInfo, "99999999999", 0,
       "Verbosity level out of range in environment variable: '99999999999'. Using default value "
       "0."},
  };
  for (const auto& c : kCases) {
    // A fresh capture for each row, so warnings from one row are not counted against the next.
    testing::LogCapture logs;
    EXPECT_EQ(ResolveTelemetryVerbosity(c.level, c.env), c.expected);
    if (c.warning.empty()) {
      EXPECT_THAT(logs.Messages(google::GLOG_WARNING), ::testing::IsEmpty());
    } else {
      EXPECT_THAT(logs.Messages(google::GLOG_WARNING), ElementsAre(c.warning));
    }
  }
}

TEST_F(TelemetryStateTest, LogSinkForwardsUntilShutdown) {
  TelemetryConfig config = ConsoleConfig();
  config.logger.sink_absl_logs = true;
  // With the threshold at warning, the INFO line is filtered out and only the WARNING line is
  // forwarded. The line logged after Shutdown does not reach the exporter either.
  config.logger.log_level = LoggerConfig::kWarning;
  ASSERT_TRUE(state_.Configure(config).ok());
  LOG(INFO) << "filtered";
  LOG(WARNING) << "forwarded";
  state_.Shutdown();
  LOG(WARNING) << "after shutdown";
  const auto records = captured_->logs->Get();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].body.ToString(), "forwarded");
  // Log records carry the service name as their instrumentation scope.
  EXPECT_EQ(records[0].scope->name, "svc");
}

TEST_F(TelemetryStateTest, UnknownExporterTypeStillGivesUsableObjects) {
  TelemetryState state;  // The default exporters: none for an unknown type.
  TelemetryConfig config = ConsoleConfig();
  // A value outside the enum's named members makes the default factory log an error and build no
  // exporters.
  config.exporter_type = static_cast<ExporterType>(9);
  config.logger.sink_absl_logs = true;
  testing::LogCapture logs;
  ASSERT_TRUE(state.Configure(config).ok());
  EXPECT_THAT(logs.Messages(google::GLOG_ERROR),
              ::testing::Contains(HasSubstr("Unknown telemetry exporter type 9")));
  // Spans, counters and a forwarded log line all still work, and Shutdown completes, with no
  // exporters behind them.
  state.GetTracer()->StartSpan("s")->End();
  state.GetMeter()->CreateUInt64Counter("c")->Add(1);
  LOG(INFO) << "dropped";
  state.Shutdown();
}

// Executor-like threads start and end spans and record metrics while the state shuts down.
TEST_F(TelemetryStateTest, SpansDuringShutdownAreRaceFree) {
  ASSERT_TRUE(state_.Configure(ConsoleConfig()).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> workers;
  // Six workers repeat the same loop: start a root span, start a child inside its scope, add to a
  // counter, end both spans, then count the finished iteration.
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&] {
      while (!stop.load()) {
        auto root = state_.GetTracer()->StartSpan("graph", {{"graph_id", "g"}});
        // Makes root the active span, so the child is started under it; this exercises the context
        // stack while shutdown runs.
        opentelemetry::trace::Scope scope(root);
        auto child = state_.GetTracer()->StartSpan("node", {{"node_id", "n"}});
        child->SetAttribute("output", std::vector<std::string>{"x"});
        child->End();
        state_.GetMeter()->CreateUInt64Counter("c")->Add(1);
        root->End();
        started.fetch_add(1);
      }
    });
  }
  while (started.load() < 100) std::this_thread::yield();
  state_.Shutdown();
  const int at_shutdown = started.load();
  while (started.load() < at_shutdown + 100) std::this_thread::yield();
  stop.store(true);
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(state_.GetTracer()->name(), "noop");
}

}  // namespace
}  // namespace velkara::telemetry_internal
