// The process-wide set-up: each scenario runs in a child process of its own, because telemetry is
// configured at most once per process and exit-time behaviour needs a real exit.

#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "glog/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/telemetry/telemetry.h"
#include "tests/support/otlp_receiver.h"

namespace velkara {
namespace {

using ::testing::ExitedWithCode;

// Each scenario below runs its block in a child process and judges it only by the exit code and by
// what the child writes to standard error.
class TelemetryProcessTest : public ::testing::Test {
 protected:
  // The "threadsafe" style re-executes the test binary for the child, so each block starts in a
  // fresh process where telemetry was never configured. The last test relies on this re-execution
  // to pass its receiver's endpoint on.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TelemetryProcessTest, OnlyTheFirstSetUpCountsAndShutdownIsFinal) {
  // The child walks through the whole lifecycle. It gets no-op objects before set-up, and the
  // first service name wins. After shutdown it still gets no-op objects, because the state's
  // `used_` flag never resets. It exits with 0 only if every check held.
  EXPECT_EXIT(
      {
        bool ok = GetTracer()->name() == "noop";
        ConfigureTelemetry(TelemetryConfigBuilder().SetServiceName("first").Build());
        ok = ok && GetTracer()->name() == "first" && GetMeter()->name() == "first";
        ConfigureTelemetry(TelemetryConfigBuilder().SetServiceName("second").Build());
        ok = ok && GetTracer()->name() == "first";
        ShutdownTelemetry();
        ConfigureTelemetry(TelemetryConfigBuilder().SetServiceName("third").Build());
        ok = ok && GetTracer()->name() == "noop" && GetMeter()->name() == "noop";
        ShutdownTelemetry();
        std::exit(ok ? 0 : 1);
      },
      ExitedWithCode(0), "");
}

// Both key variables are unset, so `ResolveApiKey` finds nothing and the `kRemote` overload is
// refused. The tracer stays "noop", and the refusal's ERROR line must appear on standard error.
TEST_F(TelemetryProcessTest, RemoteSetUpWithoutKeyIsRefusedWithTheMessage) {
  EXPECT_EXIT(
      {
        unsetenv("VELKARA_TELEMETRY_API_KEY");
        unsetenv("VELKARA_API_KEY");
        ConfigureTelemetry("svc", "1.0");
        std::exit(GetTracer()->name() == "noop" ? 0 : 1);
      },
      ExitedWithCode(0),
      "Telemetry API key not found. Please set either the VELKARA_API_KEY or "
      "VELKARA_TELEMETRY_API_KEY environment variable.");
}

// The builder's default exporter is `kConsole`, whose span processor exports synchronously on
// `End`. The captured output therefore already holds the span, its attribute and the resource
// name. The child also checks that no OTLP header variable was set.
TEST_F(TelemetryProcessTest, ConsoleSetUpPrintsEndedSpansToStandardOutput) {
  EXPECT_EXIT(
      {
        ::testing::internal::CaptureStdout();
        ConfigureTelemetry(TelemetryConfigBuilder().SetServiceName("console_svc").Build());
        GetTracer()->StartSpan("console_span", {{"graph_id", "g"}})->End();
        const std::string out = ::testing::internal::GetCapturedStdout();
        const bool ok = out.find("console_span") != std::string::npos &&
                        out.find("graph_id: g") != std::string::npos &&
                        out.find("service.name: console_svc") != std::string::npos &&
                        getenv("OTEL_EXPORTER_OTLP_HEADERS") == nullptr;
        std::exit(ok ? 0 : 1);
      },
      ExitedWithCode(0), "");
}

TEST_F(TelemetryProcessTest, ExitWithoutShutdownExportsAndDoesNotCrash) {
  // The child re-runs this test from the start: it finds the parent's receiver in the environment.
  constexpr char kEndpointVar[] = "VELKARA_TEST_EXIT_OTLP_ENDPOINT";
  std::unique_ptr<testing::OtlpReceiver> receiver;
  // In the parent the variable is absent, so the parent starts a receiver and publishes its
  // endpoint. In the re-executed child the variable is present, so the child starts no second
  // receiver and exits inside the block, before `receiver` is ever used.
  if (getenv(kEndpointVar) == nullptr) {
    auto started = testing::OtlpReceiver::Start(VELKARA_NODE, VELKARA_OTLP_RECEIVER_SCRIPT,
                                                VELKARA_OTLP_RECEIVER_PACKAGE);
    ASSERT_TRUE(started.ok()) << started.status();
    receiver = std::move(*started);
    setenv(kEndpointVar, receiver->endpoint().c_str(), 1);
  }
  const std::string endpoint = getenv(kEndpointVar);
  // The child exits without `ShutdownTelemetry`, so only the exit handler flushes the batched
  // span. Exit code 0 also shows that nothing crashed during static destruction.
  EXPECT_EXIT(
      {
        ConfigureTelemetry(TelemetryConfigBuilder()
                               .SetServiceName("exiting")
                               .SetExporterType(ExporterType::kRemote)
                               .SetEndpoint(endpoint)
                               .SetApiKey("k")
                               .SetSinkAbslLogs(true)
                               .Build());
        GetTracer()->StartSpan("pending_at_exit")->End();
        LOG(WARNING) << "logged before exit";
        std::exit(0);
      },
      ExitedWithCode(0), "");
  // Cleared so that any later run in this parent starts its own receiver.
  unsetenv(kEndpointVar);
  // The parent passes only if a trace item naming the span reached the receiver after the child
  // had exited.
  EXPECT_TRUE(receiver->WaitFor([](const std::vector<nlohmann::json>& items) {
    for (const auto& item : items) {
      if (item.value("signal", "") == "trace" &&
          item.dump().find("pending_at_exit") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
}

}  // namespace
}  // namespace velkara
