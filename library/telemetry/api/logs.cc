/*
 * Supplies the no-op logs pipeline and the process-wide provider accessors, which keep the current
 * provider in the shared slot. With nothing installed, the slot creates a no-op provider on first
 * read.
 */
#include "library/telemetry/api/logs.h"

#include "library/telemetry/api/internal/provider_slot.h"

namespace opentelemetry::logs {
namespace {

class NoopLogRecord final : public LogRecord {
 public:
  void SetSeverity(Severity) override {}
  void SetBody(const common::AttributeValue&) override {}
  void SetTimestamp(std::chrono::system_clock::time_point) override {}
  void SetAttribute(std::string_view, const common::AttributeValue&) override {}
};

using Slot = ::opentelemetry::internal::ProviderSlot<LoggerProvider, NoopLoggerProvider>;

}  // namespace

// A fresh record on each call keeps the never-null contract.
std::unique_ptr<LogRecord> NoopLogger::CreateLogRecord() {
  return std::make_unique<NoopLogRecord>();
}

void NoopLogger::EmitLogRecord(std::unique_ptr<LogRecord>&&) {}

// Only the logger name is kept; library name, version and schema URL are dropped, and each call
// makes a new logger.
std::shared_ptr<Logger> NoopLoggerProvider::GetLogger(std::string_view logger_name,
                                                      std::string_view, std::string_view,
                                                      std::string_view) {
  return std::make_shared<NoopLogger>(std::string(logger_name));
}

std::shared_ptr<LoggerProvider> Provider::GetLoggerProvider() { return Slot::Instance().Get(); }

// The slot turns null into a no-op provider and releases the previous one outside its lock.
void Provider::SetLoggerProvider(std::shared_ptr<LoggerProvider> provider) {
  Slot::Instance().Set(std::move(provider));
}

}  // namespace opentelemetry::logs
