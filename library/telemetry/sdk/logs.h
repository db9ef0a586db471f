#ifndef VELKARA_LIBRARY_TELEMETRY_SDK_LOGS_H_
#define VELKARA_LIBRARY_TELEMETRY_SDK_LOGS_H_

// The recording logger provider: loggers make `LogRecordData` records; log record processors
// hand them to log record exporters, simply (on the emitting thread) or batched on a worker
// thread with a bounded queue that drops and counts on overflow and never blocks the emitter.
//
// Example:
//   auto provider = LoggerProvider::Create(
//       std::make_unique<BatchLogRecordProcessor>(std::move(exporter), BatchOptions()),
//       Resource::Create({{"service.name", "svc"}}));
//   auto logger = provider->GetLogger("svc", "svc", "1.0");
//
// Thread-safety: every method here may be called from any thread.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "library/telemetry/api/logs.h"
#include "library/telemetry/sdk/common.h"
#include "library/telemetry/sdk/internal/export_pipelines.h"

namespace opentelemetry::sdk::logs {

namespace api = ::opentelemetry::logs;

struct LogRecordData {
  api::Severity severity = api::Severity::kInvalid;
  common::AttributeValue body;
  std::chrono::system_clock::time_point timestamp;
  std::chrono::system_clock::time_point observed_timestamp;
  common::AttributeList attributes;
  std::shared_ptr<const InstrumentationScope> scope;
  std::shared_ptr<const Resource> resource;
};

class LogRecordExporter {
 public:
  virtual ~LogRecordExporter() = default;
  virtual ExportResult Export(const std::vector<std::unique_ptr<LogRecordData>>& records) = 0;
  virtual bool ForceFlush(Timeout /*timeout*/) { return true; }
  // After shutdown, exports fail. Cuts an export in progress short where it can.
  virtual bool Shutdown(Timeout /*timeout*/) { return true; }
};

class LogRecordProcessor {
 public:
  virtual ~LogRecordProcessor() = default;
  virtual void OnEmit(std::unique_ptr<LogRecordData>&& record) = 0;
  virtual bool ForceFlush(Timeout timeout) = 0;
  virtual bool Shutdown(Timeout timeout) = 0;
};

// Exports each record on the emitting thread.
class SimpleLogRecordProcessor final : public LogRecordProcessor {
 public:
  explicit SimpleLogRecordProcessor(std::unique_ptr<LogRecordExporter> exporter)
      : pipeline_(std::move(exporter)) {}
  void OnEmit(std::unique_ptr<LogRecordData>&& record) override {
    pipeline_.Export(std::move(record));
  }
  bool ForceFlush(Timeout timeout) override { return pipeline_.ForceFlush(timeout); }
  bool Shutdown(Timeout timeout) override { return pipeline_.Shutdown(timeout); }

 private:
  internal::SimpleExportPipeline<LogRecordExporter, LogRecordData> pipeline_;
};

using BatchLogRecordProcessorOptions = internal::BatchOptions;

// Queues records and exports them in batches on its own worker thread.
class BatchLogRecordProcessor final : public LogRecordProcessor {
 public:
  BatchLogRecordProcessor(std::unique_ptr<LogRecordExporter> exporter,
                          const BatchLogRecordProcessorOptions& options)
      : pipeline_(std::move(exporter), options) {}
  ~BatchLogRecordProcessor() override { pipeline_.Shutdown(Timeout(0)); }
  void OnEmit(std::unique_ptr<LogRecordData>&& record) override {
    pipeline_.Export(std::move(record));
  }
  bool ForceFlush(Timeout timeout) override { return pipeline_.ForceFlush(timeout); }
  bool Shutdown(Timeout timeout) override { return pipeline_.Shutdown(timeout); }
  // Records dropped because the queue was full.
  uint64_t dropped() const { return pipeline_.dropped(); }

 private:
  internal::BatchExportPipeline<LogRecordExporter, LogRecordData> pipeline_;
};

struct LoggerContext;

class LoggerProvider final : public api::LoggerProvider {
 public:
  static std::shared_ptr<LoggerProvider> Create(std::unique_ptr<LogRecordProcessor> processor,
                                                Resource resource);
  ~LoggerProvider() override;

  std::shared_ptr<api::Logger> GetLogger(std::string_view logger_name,
                                         std::string_view library_name = "",
                                         std::string_view library_version = "",
                                         std::string_view schema_url = "") override;
  bool ForceFlush(Timeout timeout);
  // Records emitted afterwards are dropped. Later calls return false.
  bool Shutdown(Timeout timeout);

 private:
  explicit LoggerProvider(std::shared_ptr<LoggerContext> context);
  const std::shared_ptr<LoggerContext> context_;
};

}  // namespace opentelemetry::sdk::logs

#endif  // VELKARA_LIBRARY_TELEMETRY_SDK_LOGS_H_
