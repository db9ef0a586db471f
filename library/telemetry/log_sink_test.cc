/*
 * Tests the sink through glog's real macros. Each test installs a sink over a logger provider
 * whose simple processor exports into an in-memory store or a given exporter, logs, and then
 * inspects what was stored. The cases cover level filtering and severity mapping, verbose state
 * around nested plain lines, and body, file, line and timestamp. They also cover lines from
 * telemetry threads and an exporter that logs back through the sink.
 */
#include "library/telemetry/log_sink.h"

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/telemetry/exporters/in_memory.h"
#include "library/telemetry/sdk/internal/telemetry_thread.h"
#include "library/telemetry/sdk/logs.h"

namespace velkara::telemetry_internal {
namespace {

namespace sdk = opentelemetry::sdk;
using opentelemetry::logs::Severity;
using sdk::logs::LogRecordData;
using ::testing::ElementsAre;

// Installs a sink of the given level over a simple processor and an in-memory exporter.
class SinkFixture {
 public:
  explicit SinkFixture(LoggerConfig::LogLevel level,
                       std::unique_ptr<sdk::logs::LogRecordExporter> exporter = nullptr) {
    // Without a given exporter, the in-memory store is kept so `Records` can read it; with one,
    // `store_` stays null and `Records` must not be called.
    if (exporter == nullptr) {
      auto in_memory = std::make_unique<opentelemetry::exporter::InMemoryLogRecordExporter>();
      store_ = in_memory->store();
      exporter = std::move(in_memory);
    }
    provider_ = sdk::logs::LoggerProvider::Create(
        std::make_unique<sdk::logs::SimpleLogRecordProcessor>(std::move(exporter)),
        sdk::Resource());
    sink_ = std::make_unique<OpenTelemetryLogSink>(level, provider_->GetLogger("svc", "svc", "1"));
    // The sink is registered globally, so every glog line in the test reaches it until the
    // destructor removes it, which happens before `sink_` is destroyed.
    google::AddLogSink(sink_.get());
  }
  ~SinkFixture() { google::RemoveLogSink(sink_.get()); }

  std::vector<LogRecordData> Records() const { return store_->Get(); }
  OpenTelemetryLogSink* sink() const { return sink_.get(); }

 private:
  std::shared_ptr<opentelemetry::exporter::InMemoryStore<LogRecordData>> store_;
  std::shared_ptr<sdk::logs::LoggerProvider> provider_;
  std::unique_ptr<OpenTelemetryLogSink> sink_;
};

// Sets the verbose level of the logging library for a scope.
class ScopedVerbosity {
 public:
  // The previous value is restored on scope exit so the verbose level does not leak into later
  // tests.
  explicit ScopedVerbosity(int level) : saved_(FLAGS_v) { FLAGS_v = level; }
  ~ScopedVerbosity() { FLAGS_v = saved_; }

 private:
  const int saved_;
};

TEST(OpenTelemetryLogSinkTest, FiltersByLevelAndMapsSeverityNumbers) {
  using Forwarded = std::vector<std::pair<std::string, Severity>>;
  struct Case {
    int level;
    Forwarded forwarded;
  };
  // Each level lists, in logging order, the lines it forwards and their severities; 7 and -1 lie
  // outside the named levels and forward nothing.
  const Case kCases[] = {
      {LoggerConfig::kTrace,
       {{"v0", Severity::kInfo},
        {"v1", Severity::kDebug},
        {"v2", Severity::kTrace},
        {"v3", Severity::kTrace},
        {"info", Severity::kInfo},
        {"warning", Severity::kWarn},
        {"error", Severity::kError}}},
      {LoggerConfig::kDebug,
       {{"v0", Severity::kInfo},
        {"v1", Severity::kDebug},
        {"info", Severity::kInfo},
        {"warning", Severity::kWarn},
        {"error", Severity::kError}}},
      {LoggerConfig::kInfo,
       {{"info", Severity::kInfo}, {"warning", Severity::kWarn}, {"error", Severity::kError}}},
      {LoggerConfig::kWarning, {{"warning", Severity::kWarn}, {"error", Severity::kError}}},
      {LoggerConfig::kError, {{"error", Severity::kError}}},
      {7, {}},
      {-1, {}},
  };
  // Level 3 lets glog emit v0 to v3, so any filtering of those lines seen here is done by the sink
  // itself.
  ScopedVerbosity verbosity(3);
  for (const auto& c : kCases) {
    SinkFixture fixture(static_cast<LoggerConfig::LogLevel>(c.level));
    VLOG(0) << "v0";
    VLOG(1) << "v1";
    VLOG(2) << "v2";
    // Checks that the conditional macro also hands its verbose level to the sink.
    VLOG_IF(3, true) << "v3";
    VLOG(4) << "v4";  // Above the verbose level: never logged.
    LOG(INFO) << "info";
    LOG(WARNING) << "warning";
    LOG(ERROR) << "error";
    Forwarded forwarded;
    for (const auto& record : fixture.Records()) {
      forwarded.emplace_back(record.body.ToString(), record.severity);
    }
    // Comparing the whole vector checks both order and that no other line was forwarded.
    EXPECT_EQ(forwarded, c.forwarded) << "level " << c.level;
  }
  // A FATAL line would abort the test, so its mapping is checked on the static function instead.
  EXPECT_EQ(OpenTelemetryLogSink::ToSeverity(google::GLOG_FATAL, -1), Severity::kFatal);
}

// A plain line logged while a verbose line is being built keeps its own severity.
TEST(OpenTelemetryLogSinkTest, LinesLoggedWhileAVerboseLineIsBuiltArePlain) {
  ScopedVerbosity verbosity(1);
  SinkFixture fixture(LoggerConfig::kDebug);
  // The warning is logged while the VLOG(1) message is being built, so it reaches the sink first
  // and must keep kWarn rather than take the verbose level.
  const auto describe = [] {
    LOG(WARNING) << "inner";
    return "outer";
  };
  VLOG(1) << describe();
  // Logged after the verbose line, this shows the verbose level was cleared: it forwards as kInfo.
  LOG(INFO) << "after";
  std::vector<std::pair<std::string, Severity>> forwarded;
  for (const auto& record : fixture.Records()) {
    forwarded.emplace_back(record.body.ToString(), record.severity);
  }
  EXPECT_THAT(forwarded, ElementsAre(std::pair<std::string, Severity>("inner", Severity::kWarn),
                                     std::pair<std::string, Severity>("outer", Severity::kDebug),
                                     std::pair<std::string, Severity>("after", Severity::kInfo)));
}

TEST(OpenTelemetryLogSinkTest, ForwardsTheBareMessageWithFileAndLine) {
  SinkFixture fixture(LoggerConfig::kInfo);
  // Taken before logging so the timestamp can be checked to be the forwarding time and not
  // earlier.
  const auto before = std::chrono::system_clock::now();
  LOG(WARNING) << "disk almost full";
  // The LOG line just above, which the "line" attribute must equal.
  const int line = __LINE__ - 1;
  const std::vector<LogRecordData> records = fixture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].body.ToString(), "disk almost full");
  EXPECT_EQ(records[0].attributes.Find("file")->string_value(), __FILE__);
  EXPECT_EQ(*records[0].attributes.Find("line"), opentelemetry::common::AttributeValue(line));
  EXPECT_GE(records[0].timestamp, before);
}

TEST(OpenTelemetryLogSinkTest, LinesOfTelemetryThreadsAreNotForwarded) {
  SinkFixture fixture(LoggerConfig::kInfo);
  std::thread worker([] {
    // Marks the worker as a telemetry thread, so its warning is dropped even though kInfo would
    // otherwise pass it.
    opentelemetry::sdk::internal::ScopedTelemetryThread telemetry_thread;
    LOG(WARNING) << "exporter complaint";
  });
  worker.join();
  LOG(WARNING) << "host line";
  const auto records = fixture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].body.ToString(), "host line");
}

// An exporter that forwards again through the sink from inside its export, as a pipeline would
// that logs about its own work on the logging thread.
class EchoingExporter final : public sdk::logs::LogRecordExporter {
 public:
  // Calls `send` from inside the export, which the simple processor runs on the thread that is
  // already forwarding.
  sdk::ExportResult Export(const std::vector<std::unique_ptr<LogRecordData>>& records) override {
    exported_ += records.size();
    const std::string echo = "echo";
    sink_->send(google::GLOG_WARNING, __FILE__, "log_sink_test.cc", __LINE__,
                google::LogMessageTime(), echo.data(), echo.size());
    return sdk::ExportResult::kSuccess;
  }
  OpenTelemetryLogSink* sink_ = nullptr;
  int exported_ = 0;
};

TEST(OpenTelemetryLogSinkTest, ForwardingDoesNotRecurse) {
  auto exporter = std::make_unique<EchoingExporter>();
  EchoingExporter* echoing = exporter.get();
  SinkFixture fixture(LoggerConfig::kInfo, std::move(exporter));
  echoing->sink_ = fixture.sink();
  LOG(WARNING) << "one line";
  // Exactly one export means the echo sent from inside it was not forwarded.
  EXPECT_EQ(echoing->exported_, 1);
}

}  // namespace
}  // namespace velkara::telemetry_internal
