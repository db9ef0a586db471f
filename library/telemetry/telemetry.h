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
#include "library/telemetry/telemetry_config.h"

namespace velkara {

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
// A number that changes whenever `GetTracer` starts returning another tracer (on configuration and
// on shutdown), so that a caller keeping a tracer can tell with one load whether it is still the
// one to use. Read before `GetTracer`: a tracer got after reading a value is at least that new.
uint64_t TracerGeneration();
// The process meter while telemetry is configured, else the no-op meter named "noop". Never null.
std::shared_ptr<opentelemetry::metrics::Meter> GetMeter();

}  // namespace velkara

#endif  // VELKARA_LIBRARY_TELEMETRY_TELEMETRY_H_
