#include "library/telemetry/log_sink.h"

#include <thread>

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

// Installs a sink of the given level over a simple processor and an in-memory exporter.
class SinkFixture {
 public:
  explicit SinkFixture(LoggerConfig::LogLevel level,
                       std::unique_ptr<sdk::logs::LogRecordExporter> exporter = nullptr) {
    if (exporter == nullptr) {
      auto in_memory = std::make_unique<opentelemetry::exporter::InMemoryLogRecordExporter>();
      store_ = in_memory->store();
      exporter = std::move(in_memory);
    }
    provider_ = sdk::logs::LoggerProvider::Create(
        std::make_unique<sdk::logs::SimpleLogRecordProcessor>(std::move(exporter)),
        sdk::Resource());
    sink_ = std::make_unique<OpenTelemetryLogSink>(level, provider_->GetLogger("svc", "svc", "1"));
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

TEST(OpenTelemetryLogSinkTest, FiltersBySeverityAndMapsSeverityNumbers) {
  struct Case {
    int level;
    std::vector<Severity> forwarded;  // Of INFO, WARNING, ERROR lines, in that order.
  };
  const Case kCases[] = {
      {LoggerConfig::kTrace, {Severity::kInfo, Severity::kWarn, Severity::kError}},
      {LoggerConfig::kDebug, {Severity::kInfo, Severity::kWarn, Severity::kError}},
      {LoggerConfig::kInfo, {Severity::kInfo, Severity::kWarn, Severity::kError}},
      {LoggerConfig::kWarning, {Severity::kWarn, Severity::kError}},
      {LoggerConfig::kError, {Severity::kError}},
      {7, {}},
  };
  for (const auto& c : kCases) {
    SinkFixture fixture(static_cast<LoggerConfig::LogLevel>(c.level));
    LOG(INFO) << "info line";
    LOG(WARNING) << "warning line";
    LOG(ERROR) << "error line";
    std::vector<Severity> severities;
    for (const auto& record : fixture.Records()) severities.push_back(record.severity);
    EXPECT_EQ(severities, c.forwarded) << "level " << c.level;
  }
  EXPECT_EQ(OpenTelemetryLogSink::ToSeverity(google::GLOG_FATAL), Severity::kFatal);
}

TEST(OpenTelemetryLogSinkTest, ForwardsTheBareMessageWithFileAndLine) {
  SinkFixture fixture(LoggerConfig::kInfo);
  const auto before = std::chrono::system_clock::now();
  LOG(WARNING) << "disk almost full";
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
  EXPECT_EQ(echoing->exported_, 1);
}

}  // namespace
}  // namespace velkara::telemetry_internal
