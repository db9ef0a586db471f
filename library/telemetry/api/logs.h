#ifndef VELKARA_LIBRARY_TELEMETRY_API_LOGS_H_
#define VELKARA_LIBRARY_TELEMETRY_API_LOGS_H_

// The logs API: logger providers hand out loggers; a logger creates log records and emits them.
//
// Example:
//   std::unique_ptr<opentelemetry::logs::LogRecord> record = logger->CreateLogRecord();
//   record->SetSeverity(opentelemetry::logs::Severity::kWarn);
//   record->SetBody("disk almost full");
//   logger->EmitLogRecord(std::move(record));
//
// Thread-safety: `Logger` and `LoggerProvider` methods may be called from any thread; a
// `LogRecord` belongs to one thread until it is emitted.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "library/telemetry/api/common.h"

namespace opentelemetry::logs {

// OpenTelemetry severity numbers.
enum class Severity : int32_t {
  kInvalid = 0,
  kTrace = 1,
  kDebug = 5,
  kInfo = 9,
  kWarn = 13,
  kError = 17,
  kFatal = 21,
};

class LogRecord {
 public:
  virtual ~LogRecord() = default;
  virtual void SetSeverity(Severity severity) = 0;
  virtual void SetBody(const common::AttributeValue& body) = 0;
  virtual void SetTimestamp(std::chrono::system_clock::time_point timestamp) = 0;
  virtual void SetAttribute(std::string_view key, const common::AttributeValue& value) = 0;
};

class Logger {
 public:
  virtual ~Logger() = default;
  // A new record to fill and emit. Never null.
  virtual std::unique_ptr<LogRecord> CreateLogRecord() = 0;
  // Hands the record to the logger's pipeline. A record not made by this logger is dropped.
  virtual void EmitLogRecord(std::unique_ptr<LogRecord>&& record) = 0;

  const std::string& name() const { return name_; }

 protected:
  explicit Logger(std::string name) : name_(std::move(name)) {}

 private:
  const std::string name_;
};

class LoggerProvider {
 public:
  virtual ~LoggerProvider() = default;
  virtual std::shared_ptr<Logger> GetLogger(std::string_view logger_name,
                                            std::string_view library_name = "",
                                            std::string_view library_version = "",
                                            std::string_view schema_url = "") = 0;
};

// A logger that drops every record.
class NoopLogger final : public Logger {
 public:
  explicit NoopLogger(std::string name) : Logger(std::move(name)) {}
  std::unique_ptr<LogRecord> CreateLogRecord() override;
  void EmitLogRecord(std::unique_ptr<LogRecord>&& record) override;
};

class NoopLoggerProvider final : public LoggerProvider {
 public:
  std::shared_ptr<Logger> GetLogger(std::string_view logger_name, std::string_view library_name,
                                    std::string_view library_version,
                                    std::string_view schema_url) override;
};

// The process-wide logger provider: a no-op provider until one is installed.
class Provider {
 public:
  static std::shared_ptr<LoggerProvider> GetLoggerProvider();
  // Installs `provider`; null installs the no-op provider.
  static void SetLoggerProvider(std::shared_ptr<LoggerProvider> provider);
};

}  // namespace opentelemetry::logs

#endif  // VELKARA_LIBRARY_TELEMETRY_API_LOGS_H_
