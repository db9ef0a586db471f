#ifndef VELKARA_LIBRARY_TELEMETRY_LOG_SINK_H_
#define VELKARA_LIBRARY_TELEMETRY_LOG_SINK_H_

// A log sink that forwards log lines, filtered by a `LoggerConfig::LogLevel`, to an OpenTelemetry
// logger as log records: severity number, the bare message as body, the forwarding time as
// timestamp, and the attributes "file" (full source path) and "line".
//
// Lines written on telemetry threads (exporter and reader workers) and lines written while a
// forward is in progress on the same thread are not forwarded, so the pipeline never feeds on its
// own output and never recurses. A verbose line is one logged with the library's `VLOG` (see
// "library/common/logging.h"), which tells the sink its level; a `VLOG` of code that includes only
// glog's header reaches the sink as a plain INFO line.
//
// Thread-safety: `send` may run on many threads at once; the sink keeps no mutable state.

#include <memory>

#include "library/common/logging.h"
#include "library/telemetry/api/logs.h"
#include "library/telemetry/telemetry_config.h"

namespace velkara::telemetry_internal {

class OpenTelemetryLogSink final : public google::LogSink {
 public:
  // `logger` must not be null.
  OpenTelemetryLogSink(LoggerConfig::LogLevel level,
                       std::shared_ptr<opentelemetry::logs::Logger> logger);

  void send(google::LogSeverity severity, const char* full_filename, const char* base_filename,
            int line, const google::LogMessageTime& time, const char* message,
            size_t message_len) override;

  // True iff a line of `severity` and `verbose_level` (-1 for a plain line) passes a sink of
  // `level`. Only the two most detailed levels let verbose lines through.
  static bool Passes(LoggerConfig::LogLevel level, google::LogSeverity severity, int verbose_level);
  // The severity number of a line of `severity` and `verbose_level` (-1 for a plain line).
  static opentelemetry::logs::Severity ToSeverity(google::LogSeverity severity, int verbose_level);

 private:
  const LoggerConfig::LogLevel level_;
  const std::shared_ptr<opentelemetry::logs::Logger> logger_;
};

}  // namespace velkara::telemetry_internal

#endif  // VELKARA_LIBRARY_TELEMETRY_LOG_SINK_H_
