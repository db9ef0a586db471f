#ifndef VELKARA_LIBRARY_TELEMETRY_TELEMETRY_CONFIG_H_
#define VELKARA_LIBRARY_TELEMETRY_TELEMETRY_CONFIG_H_

// The settings of the process-wide telemetry (see "library/telemetry/telemetry.h"), apart from the
// set-up so that the parts it configures (the log sink, the state) read them without including it.

#include <cstdint>
#include <string>

namespace velkara {

struct TracerConfig {
  // Carried through; every span is sampled whatever this says.
  double sampling_rate = 1.0;
};

struct LoggerConfig {
  // Most verbose first.
  enum LogLevel : int32_t {
    kTrace = 0,
    kDebug = 1,
    kInfo = 2,
    kWarning = 3,
    kError = 4,
  };

  // Chooses the verbose logging level at set-up and the filter of the forwarding log sink.
  LogLevel log_level = kInfo;
  // When true, every log line that passes the filter is forwarded as a log record.
  bool sink_absl_logs = false;
};

enum class ExporterType : int32_t {
  kConsole = 0,  // Standard-output exporters.
  kRemote = 1,   // OTLP over gRPC to `endpoint`, authorised by the API key.
};

struct TelemetryConfig {
  TracerConfig tracer;
  LoggerConfig logger;
  int64_t metric_export_interval_ms = 10000;
  int64_t metric_export_timeout_ms = 5000;
  std::string service_name;
  std::string service_version;
  // "host:port" of the OTLP collector. TLS is used unless the host is a loopback address or the
  // endpoint starts with "http://"; "https://" always means TLS.
  std::string endpoint;
  // When empty, "VELKARA_TELEMETRY_API_KEY", then "VELKARA_API_KEY" supply it.
  std::string api_key;
  ExporterType exporter_type = ExporterType::kConsole;
  // Below 1 means 1000.
  int64_t flush_timeout_ms = 1000;
  // Below 1 means 2000.
  int64_t shutdown_timeout_ms = 2000;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_TELEMETRY_TELEMETRY_CONFIG_H_
