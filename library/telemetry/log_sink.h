#ifndef VELKARA_LIBRARY_TELEMETRY_LOG_SINK_H_
#define VELKARA_LIBRARY_TELEMETRY_LOG_SINK_H_

// A log sink that forwards log lines, filtered by a `LoggerConfig::LogLevel`, to an OpenTelemetry
// logger as log records: severity number, the bare message as body, the forwarding time as
// timestamp, and the attributes "file" (full source path) and "line".
//
// Lines written on telemetry threads (exporter and reader workers) and lines written while a
// forward is in progress on the same thread are not forwarded, so the pipeline never feeds on its
// own output and never recurses. The logging library cannot tell a verbose line from a plain INFO
// line; verbose lines are filtered and forwarded as INFO lines.
//
// Thread-safety: `send` may run on many threads at once; the sink keeps no mutable state.

#include <memory>

#include "glog/logging.h"
#include "library/telemetry/api/logs.h"
#include "library/telemetry/telemetry.h"

namespace velkara::telemetry_internal {

class OpenTelemetryLogSink final : public google::LogSink {
 public:
  // `logger` must not be null.
  OpenTelemetryLogSink(LoggerConfig::LogLevel level,
                       std::shared_ptr<opentelemetry::logs::Logger> logger);

  void send(google::LogSeverity severity, const char* full_filename, const char* base_filename,
            int line, const google::LogMessageTime& time, const char* message,
            size_t message_len) override;

  // True iff a plain line of `severity` passes a sink of `level`.
  static bool Passes(LoggerConfig::LogLevel level, google::LogSeverity severity);
  static opentelemetry::logs::Severity ToSeverity(google::LogSeverity severity);

 private:
  const LoggerConfig::LogLevel level_;
  const std::shared_ptr<opentelemetry::logs::Logger> logger_;
};

}  // namespace velkara::telemetry_internal

#endif  // VELKARA_LIBRARY_TELEMETRY_LOG_SINK_H_
