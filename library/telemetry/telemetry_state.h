#ifndef VELKARA_LIBRARY_TELEMETRY_TELEMETRY_STATE_H_
#define VELKARA_LIBRARY_TELEMETRY_TELEMETRY_STATE_H_

// The state behind `ConfigureTelemetry`, `GetTracer`, `GetMeter` and `ShutdownTelemetry`: the three
// providers, the tracer, meter and logger, and the log sink. The process uses one instance; tests
// make their own with exporters of their choice.
//
// Thread-safety: every method may be called from any thread; `GetTracer` and `GetMeter` never see
// a half-built or half-torn-down state.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "library/telemetry/api/logs.h"
#include "library/telemetry/exporters/otlp_grpc.h"
#include "library/telemetry/sdk/logs.h"
#include "library/telemetry/sdk/metrics.h"
#include "library/telemetry/sdk/trace.h"
#include "library/telemetry/telemetry_config.h"

namespace velkara::telemetry_internal {

class OpenTelemetryLogSink;

inline constexpr char kMissingApiKeyMessage[] =
    "Telemetry API key not found. Please set either the VELKARA_API_KEY or "
    "VELKARA_TELEMETRY_API_KEY environment variable.";

// The exporters of one configuration. Null members get no pipeline.
struct Exporters {
  std::unique_ptr<opentelemetry::sdk::trace::SpanExporter> span;
  std::unique_ptr<opentelemetry::sdk::metrics::MetricExporter> metric;
  std::unique_ptr<opentelemetry::sdk::logs::LogRecordExporter> log;
};

// Makes the exporters for `type`; `otlp` holds the endpoint and the authorization metadata.
using ExporterFactory = std::function<Exporters(
    ExporterType type, const opentelemetry::exporter::OtlpGrpcExporterOptions& otlp)>;

// Console exporters for `kConsole`, OTLP gRPC exporters for `kRemote`, none for other values.
Exporters MakeDefaultExporters(ExporterType type,
                               const opentelemetry::exporter::OtlpGrpcExporterOptions& otlp);

// The verbose level of the set-up: 2 for `kTrace`, 1 for `kDebug`, else "VERBOSITY" (`env_value`)
// parsed as an integer, 0 when unset or (with a warning) when it holds no number or is too large.
int ResolveTelemetryVerbosity(LoggerConfig::LogLevel level,
                              const std::optional<std::string>& env_value);
// `config.api_key`, else "VELKARA_TELEMETRY_API_KEY" if set, else "VELKARA_API_KEY" if set, else
// "".
std::string ResolveApiKey(const TelemetryConfig& config);
// "VELKARA_TELEMETRY_WORKSPACE", else "TELEMETRY_WORKSPACE", else "default".
std::string ResolveWorkspace();
// The resource attributes, in order.
opentelemetry::common::AttributeList MakeResourceAttributes(const TelemetryConfig& config,
                                                            const std::string& workspace);

class TelemetryState {
 public:
  explicit TelemetryState(ExporterFactory factory = MakeDefaultExporters);
  // Shuts down if still configured.
  ~TelemetryState();

  // Builds and installs the pipelines. FailedPrecondition when this state was configured before
  // (also after shutdown); InvalidArgument with `kMissingApiKeyMessage` for `kRemote` without a
  // key, leaving the state unconfigured.
  absl::Status Configure(const TelemetryConfig& config);
  // Does nothing unless configured.
  void Shutdown();

  std::shared_ptr<opentelemetry::trace::Tracer> GetTracer() const;
  // Counts the changes of what `GetTracer` returns; see `velkara::TracerGeneration`.
  uint64_t tracer_generation() const { return tracer_generation_.load(std::memory_order_acquire); }
  std::shared_ptr<opentelemetry::metrics::Meter> GetMeter() const;
  bool configured() const;
  // The limits chosen at set-up.
  std::chrono::microseconds flush_timeout() const;
  std::chrono::microseconds shutdown_timeout() const;

 private:
  const ExporterFactory factory_;
  // Serialises `Configure` and `Shutdown`; taken before `mu_`.
  std::mutex configure_mu_;
  // Guards what `GetTracer` and `GetMeter` read; never held across a flush or an export.
  mutable std::mutex mu_;
  bool used_ ABSL_GUARDED_BY(mu_) = false;
  bool configured_ ABSL_GUARDED_BY(mu_) = false;
  // `configured_`, written with it under `mu_` and read without the lock: an unconfigured state
  // (the common case, and the one every execution asks about) hands out the no-op tracer and meter
  // without locking. A reader that sees it set still takes `mu_` and checks `configured_`, so a
  // shutdown racing with it hands out either the configured objects (kept alive by the reader's
  // share) or the no-op ones, never a half-torn-down state.
  std::atomic<bool> maybe_configured_{false};
  // Bumped under `mu_` after each change of `tracer_` or `configured_`, so that a reader who sees
  // the new count gets the new tracer.
  std::atomic<uint64_t> tracer_generation_{0};
  std::chrono::microseconds flush_timeout_ ABSL_GUARDED_BY(mu_){1000000};
  std::chrono::microseconds shutdown_timeout_ ABSL_GUARDED_BY(mu_){2000000};
  std::shared_ptr<opentelemetry::trace::Tracer> tracer_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<opentelemetry::logs::Logger> logger_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<opentelemetry::metrics::Meter> meter_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<opentelemetry::sdk::trace::TracerProvider> tracer_provider_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<opentelemetry::sdk::logs::LoggerProvider> logger_provider_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<opentelemetry::sdk::metrics::MeterProvider> meter_provider_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<OpenTelemetryLogSink> log_sink_ ABSL_GUARDED_BY(mu_);
};

// The no-op tracer and meter ("noop", "0.0"), made once per process.
std::shared_ptr<opentelemetry::trace::Tracer> NoopTracer();
std::shared_ptr<opentelemetry::metrics::Meter> NoopMeter();

}  // namespace velkara::telemetry_internal

#endif  // VELKARA_LIBRARY_TELEMETRY_TELEMETRY_STATE_H_
