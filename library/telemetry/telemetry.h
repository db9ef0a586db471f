#ifndef VELKARA_LIBRARY_TELEMETRY_TELEMETRY_H_
#define VELKARA_LIBRARY_TELEMETRY_TELEMETRY_H_

// Process-wide telemetry set-up. A host calls `ConfigureTelemetry` once, early; it initialises
// logging, builds the trace, log and metric pipelines for the chosen exporter, optionally forwards
// every log line to OpenTelemetry, and stores a tracer and a meter named after the service.
// `GetTracer` and `GetMeter` return those, or no-op ones while telemetry is not configured, so
// instrumented code never tests whether telemetry is on. `ShutdownTelemetry` flushes and tears
// everything down; telemetry cannot be configured again in that process.
//
// Example:
//   velkara::ConfigureTelemetry(velkara::TelemetryConfigBuilder()
//                                   .SetServiceName("my_agent")
//                                   .SetExporterType(velkara::ExporterType::kRemote)
//                                   .Build());
//   auto span = velkara::GetTracer()->StartSpan("work");
//   ...
//   velkara::ShutdownTelemetry();
//
// Thread-safety: every function here may be called from any thread, also while another thread
// configures or shuts telemetry down.

#include <cstdint>
#include <memory>
#include <string>

#include "library/telemetry/api/metrics.h"
#include "library/telemetry/api/trace.h"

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

class TelemetryConfigBuilder {
 public:
  // Service "velkara_framework", version "0.1.0", endpoint `GetDefaultEndpoint()`.
  TelemetryConfigBuilder();

  TelemetryConfigBuilder& SetServiceName(const std::string& service_name);
  TelemetryConfigBuilder& SetServiceVersion(const std::string& service_version);
  TelemetryConfigBuilder& SetExporterType(ExporterType exporter_type);
  TelemetryConfigBuilder& SetEndpoint(const std::string& endpoint);
  TelemetryConfigBuilder& SetApiKey(const std::string& api_key);
  TelemetryConfigBuilder& SetSinkAbslLogs(bool sink_absl_logs);
  TelemetryConfigBuilder& SetSamplingRate(double sampling_rate);
  TelemetryConfigBuilder& SetLogLevel(LoggerConfig::LogLevel log_level);
  TelemetryConfig Build() const;

  // "VELKARA_TELEMETRY_ENDPOINT" if set, else "VELKARA_ENDPOINT" if set (a set but empty variable
  // yields ""), else the service's default TLS collector endpoint.
  static std::string GetDefaultEndpoint();

 private:
  TelemetryConfig config_;
};

// The service's default collector endpoint.
inline constexpr char kDefaultTelemetryEndpoint[] = "otlp.velkara.ai:443";

// Sets up logging and telemetry. Only the first completed set-up in a process has an effect; later
// calls do nothing. A `kRemote` configuration without an API key is refused with an ERROR log line
// and sets nothing up (a later call may try again).
void ConfigureTelemetry(const TelemetryConfig& config);
// `kRemote` export with the log sink on, to `GetDefaultEndpoint()`.
void ConfigureTelemetry(const std::string& service_name, const std::string& service_version);

// Removes the log sink, flushes and shuts down the providers (joining their threads) and puts
// no-op providers in their place. Does nothing when telemetry is not configured.
void ShutdownTelemetry();

// The process tracer while telemetry is configured, else the no-op tracer named "noop", version
// "0.0". Never null.
std::shared_ptr<opentelemetry::trace::Tracer> GetTracer();
// The process meter while telemetry is configured, else the no-op meter named "noop". Never null.
std::shared_ptr<opentelemetry::metrics::Meter> GetMeter();

}  // namespace velkara

#endif  // VELKARA_LIBRARY_TELEMETRY_TELEMETRY_H_
