#include "library/telemetry/telemetry.h"

#include <cstdlib>
#include <mutex>

#include "glog/logging.h"
#include "library/common/os_utils.h"
#include "library/telemetry/telemetry_state.h"

namespace velkara {
namespace {

// The process state is leaked on purpose: code that runs during static destruction (including
// other libraries' exit handlers) may still call `GetTracer`, and must never find it destroyed.
// The pipelines are torn down by `ShutdownTelemetry` or by the exit handler below.
telemetry_internal::TelemetryState& ProcessState() {
  static auto* const state = new telemetry_internal::TelemetryState();
  return *state;
}

std::mutex& ConfigureMutex() {
  static auto* const mu = new std::mutex();
  return *mu;
}

bool set_up_done = false;  // Guarded by ConfigureMutex().

// Registered after the first set-up, so it runs before the destructors of every static object that
// existed at that time (the logging and gRPC libraries' among them): threads are joined and the
// last data exported while those are still alive.
void ShutdownAtExit() { ShutdownTelemetry(); }

}  // namespace

TelemetryConfigBuilder::TelemetryConfigBuilder() {
  config_.service_name = "velkara_framework";
  config_.service_version = "0.1.0";
  config_.endpoint = GetDefaultEndpoint();
}

TelemetryConfigBuilder& TelemetryConfigBuilder::SetServiceName(const std::string& service_name) {
  config_.service_name = service_name;
  return *this;
}
TelemetryConfigBuilder& TelemetryConfigBuilder::SetServiceVersion(
    const std::string& service_version) {
  config_.service_version = service_version;
  return *this;
}
TelemetryConfigBuilder& TelemetryConfigBuilder::SetExporterType(ExporterType exporter_type) {
  config_.exporter_type = exporter_type;
  return *this;
}
TelemetryConfigBuilder& TelemetryConfigBuilder::SetEndpoint(const std::string& endpoint) {
  config_.endpoint = endpoint;
  return *this;
}
TelemetryConfigBuilder& TelemetryConfigBuilder::SetApiKey(const std::string& api_key) {
  config_.api_key = api_key;
  return *this;
}
TelemetryConfigBuilder& TelemetryConfigBuilder::SetSinkAbslLogs(bool sink_absl_logs) {
  config_.logger.sink_absl_logs = sink_absl_logs;
  return *this;
}
TelemetryConfigBuilder& TelemetryConfigBuilder::SetSamplingRate(double sampling_rate) {
  config_.tracer.sampling_rate = sampling_rate;
  return *this;
}
TelemetryConfigBuilder& TelemetryConfigBuilder::SetLogLevel(LoggerConfig::LogLevel log_level) {
  config_.logger.log_level = log_level;
  return *this;
}
TelemetryConfig TelemetryConfigBuilder::Build() const { return config_; }

std::string TelemetryConfigBuilder::GetDefaultEndpoint() {
  if (auto value = library::GetEnvVar("VELKARA_TELEMETRY_ENDPOINT")) return *value;
  if (auto value = library::GetEnvVar(library::env::kVelkaraEndpoint)) return *value;
  return kDefaultTelemetryEndpoint;
}

void ConfigureTelemetry(const TelemetryConfig& config) {
  std::lock_guard<std::mutex> lock(ConfigureMutex());
  if (set_up_done) return;
  const absl::Status status = ProcessState().Configure(config);
  if (!status.ok()) {
    LOG(ERROR) << status.message();
    return;
  }
  set_up_done = true;
  std::atexit(&ShutdownAtExit);
}

void ConfigureTelemetry(const std::string& service_name, const std::string& service_version) {
  ConfigureTelemetry(TelemetryConfigBuilder()
                         .SetServiceName(service_name)
                         .SetServiceVersion(service_version)
                         .SetExporterType(ExporterType::kRemote)
                         .SetSinkAbslLogs(true)
                         .Build());
}

void ShutdownTelemetry() { ProcessState().Shutdown(); }

std::shared_ptr<opentelemetry::trace::Tracer> GetTracer() { return ProcessState().GetTracer(); }

uint64_t TracerGeneration() { return ProcessState().tracer_generation(); }

std::shared_ptr<opentelemetry::metrics::Meter> GetMeter() { return ProcessState().GetMeter(); }

}  // namespace velkara
