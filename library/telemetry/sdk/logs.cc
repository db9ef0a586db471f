/*
 * Implements the SDK side of logging. A provider owns a LoggerContext that holds the one processor
 * and the resource, and every logger it hands out shares that context. The context therefore lives
 * on as long as any logger holds it. A logger creates an SdkLogRecord that wraps fresh
 * LogRecordData; the caller fills it in, and EmitLogRecord moves the data out to the processor.
 * The context's shut_down flag is set once by Shutdown, and after that both emits and ForceFlush
 * are refused.
 */
#include "library/telemetry/sdk/logs.h"

#include <atomic>

namespace opentelemetry::sdk::logs {

// Shared by the provider and all its loggers; shut_down is atomic because emitting threads read it
// without taking any lock.
struct LoggerContext {
  std::unique_ptr<LogRecordProcessor> processor;
  std::shared_ptr<const Resource> resource;
  std::atomic<bool> shut_down{false};
};

namespace {

class SdkLogRecord final : public api::LogRecord {
 public:
  explicit SdkLogRecord(std::unique_ptr<LogRecordData> data) : data_(std::move(data)) {}
  void SetSeverity(api::Severity severity) override { data_->severity = severity; }
  void SetBody(const common::AttributeValue& body) override { data_->body = body; }
  void SetTimestamp(std::chrono::system_clock::time_point timestamp) override {
    data_->timestamp = timestamp;
  }
  void SetAttribute(std::string_view key, const common::AttributeValue& value) override {
    data_->attributes.Set(key, value);
  }
  // Moves the data out and leaves data_ null; EmitLogRecord calls it once for each emitted record.
  std::unique_ptr<LogRecordData> Release() { return std::move(data_); }

 private:
  std::unique_ptr<LogRecordData> data_;
};

class SdkLogger final : public api::Logger {
 public:
  SdkLogger(std::shared_ptr<LoggerContext> context, std::string name,
            std::shared_ptr<const InstrumentationScope> scope)
      : api::Logger(std::move(name)), context_(std::move(context)), scope_(std::move(scope)) {}

  std::unique_ptr<api::LogRecord> CreateLogRecord() override {
    auto data = std::make_unique<LogRecordData>();
    // Both timestamps start at creation time; SetTimestamp can later replace timestamp, while
    // observed_timestamp keeps the creation time.
    data->observed_timestamp = std::chrono::system_clock::now();
    data->timestamp = data->observed_timestamp;
    data->scope = scope_;
    data->resource = context_->resource;
    return std::make_unique<SdkLogRecord>(std::move(data));
  }

  void EmitLogRecord(std::unique_ptr<api::LogRecord>&& record) override {
    // Records of any other LogRecord type are dropped silently, and so is every record once the
    // context is shut down.
    auto* sdk_record = dynamic_cast<SdkLogRecord*>(record.get());
    if (sdk_record == nullptr || context_->shut_down.load(std::memory_order_acquire)) return;
    context_->processor->OnEmit(sdk_record->Release());
  }

 private:
  const std::shared_ptr<LoggerContext> context_;
  const std::shared_ptr<const InstrumentationScope> scope_;
};

}  // namespace

std::shared_ptr<LoggerProvider> LoggerProvider::Create(
    std::unique_ptr<LogRecordProcessor> processor, Resource resource) {
  auto context = std::make_shared<LoggerContext>();
  context->processor = std::move(processor);
  context->resource = std::make_shared<const Resource>(std::move(resource));
  return std::shared_ptr<LoggerProvider>(new LoggerProvider(std::move(context)));
}

LoggerProvider::LoggerProvider(std::shared_ptr<LoggerContext> context)
    : context_(std::move(context)) {}

LoggerProvider::~LoggerProvider() { Shutdown(std::chrono::milliseconds(500)); }

std::shared_ptr<api::Logger> LoggerProvider::GetLogger(std::string_view logger_name,
                                                       std::string_view library_name,
                                                       std::string_view library_version,
                                                       std::string_view schema_url) {
  // Each call builds a new scope and a new logger and caches nothing, so two calls with the same
  // names give distinct loggers that share one processor.
  auto scope = std::make_shared<const InstrumentationScope>(InstrumentationScope{
      std::string(library_name), std::string(library_version), std::string(schema_url)});
  return std::make_shared<SdkLogger>(context_, std::string(logger_name), std::move(scope));
}

bool LoggerProvider::ForceFlush(Timeout timeout) {
  if (context_->shut_down.load()) return false;
  return context_->processor->ForceFlush(timeout);
}

bool LoggerProvider::Shutdown(Timeout timeout) {
  // The exchange lets only the first caller reach the processor; later or concurrent callers read
  // true and return false.
  if (context_->shut_down.exchange(true)) return false;
  return context_->processor->Shutdown(timeout);
}

}  // namespace opentelemetry::sdk::logs
