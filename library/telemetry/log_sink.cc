/*
 * Forwards glog lines to an OpenTelemetry logger as log records. `send` drops lines written on
 * telemetry threads and asks the static `Passes` whether a line clears the sink's level. It then
 * builds a record whose severity comes from `ToSeverity`; the body, file and line come from the
 * call. Both helpers are pure functions of their arguments, and the level and logger are fixed at
 * construction, so concurrent `send` calls share nothing mutable.
 */
#include "library/telemetry/log_sink.h"

#include <string_view>

#include "library/telemetry/sdk/internal/telemetry_thread.h"

namespace velkara::telemetry_internal {

OpenTelemetryLogSink::OpenTelemetryLogSink(LoggerConfig::LogLevel level,
                                           std::shared_ptr<opentelemetry::logs::Logger> logger)
    : level_(level), logger_(std::move(logger)) {
  // Checked here so that a null logger fails at construction rather than at the first forwarded
  // line.
  CHECK(logger_ != nullptr);
}

bool OpenTelemetryLogSink::Passes(LoggerConfig::LogLevel level, google::LogSeverity severity,
                                  int verbose_level) {
  // Verbose lines ignore severity. A trace sink takes every verbose level, a debug sink takes only
  // levels 0 and 1, and any other level takes none; for example, VLOG(2) at kDebug returns false.
  if (verbose_level >= 0) {
    if (level == LoggerConfig::kTrace) return true;
    return level == LoggerConfig::kDebug && verbose_level <= 1;
  }
  switch (level) {
    case LoggerConfig::kTrace:
    case LoggerConfig::kDebug:
    case LoggerConfig::kInfo:
      return severity >= google::GLOG_INFO;
    case LoggerConfig::kWarning:
      return severity >= google::GLOG_WARNING;
    case LoggerConfig::kError:
      return severity >= google::GLOG_ERROR;
  }
  // Reached for values outside the named levels, such as a level cast from 7 or -1, which then
  // forward nothing.
  return false;
}

opentelemetry::logs::Severity OpenTelemetryLogSink::ToSeverity(google::LogSeverity severity,
                                                               int verbose_level) {
  // The verbose level only refines INFO lines: VLOG(0) stays kInfo, VLOG(1) becomes kDebug, and
  // VLOG(2) and above become kTrace.
  switch (severity) {
    case google::GLOG_INFO:
      if (verbose_level >= 2) return opentelemetry::logs::Severity::kTrace;
      if (verbose_level == 1) return opentelemetry::logs::Severity::kDebug;
      return opentelemetry::logs::Severity::kInfo;
    case google::GLOG_WARNING:
      return opentelemetry::logs::Severity::kWarn;
    case google::GLOG_ERROR:
      return opentelemetry::logs::Severity::kError;
    case google::GLOG_FATAL:
      return opentelemetry::logs::Severity::kFatal;
    default:
      return opentelemetry::logs::Severity::kInfo;
  }
}

void OpenTelemetryLogSink::send(google::LogSeverity severity, const char* full_filename,
                                const char* /*base_filename*/, int line,
                                const google::LogMessageTime& /*time*/, const char* message,
                                size_t message_len) {
  // The logging library holds its lock while it calls sinks: nothing below may log.
  if (opentelemetry::sdk::internal::InTelemetryThread()) return;
  const int verbose_level = logging_internal::CurrentVerboseLevel();
  if (!Passes(level_, severity, verbose_level)) return;
  opentelemetry::sdk::internal::ScopedLogSinkCall in_sink;
  // Trailing newlines are cut from the view, so "disk full\n\n" is forwarded as "disk full".
  std::string_view body(message, message_len);
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  std::unique_ptr<opentelemetry::logs::LogRecord> record = logger_->CreateLogRecord();
  record->SetSeverity(ToSeverity(severity, verbose_level));
  record->SetBody(body);
  // The forwarding time is used; glog's message time argument is ignored.
  record->SetTimestamp(std::chrono::system_clock::now());
  record->SetAttribute("file", full_filename == nullptr ? "" : full_filename);
  record->SetAttribute("line", line);
  logger_->EmitLogRecord(std::move(record));
}

}  // namespace velkara::telemetry_internal
