/*
 * Builds, publishes and tears down the process telemetry pipelines. `Configure` sets up logging,
 * resolves the timeouts and API key and gets exporters from the factory. It then builds the meter
 * provider, then the tracer provider feeding span metrics into it, then the logger provider, and
 * installs all three as global providers. Only then does it publish everything under `mu_` in one
 * step and attach the log sink. `Shutdown` detaches everything under `mu_` first, so the getters
 * switch to the no-op objects, and then flushes and shuts the providers down outside that lock.
 * Both run under `configure_mu_`, while the getters touch only `mu_` and an atomic flag.
 */
#include "library/telemetry/telemetry_state.h"

#include <stdexcept>

#include "glog/logging.h"
#include "library/common/logging.h"
#include "library/common/os_utils.h"
#include "library/telemetry/exporters/console.h"
#include "library/telemetry/log_sink.h"
#include "library/telemetry/span_metrics_processor.h"

namespace velkara::telemetry_internal {

namespace sdk = opentelemetry::sdk;
using opentelemetry::exporter::OtlpGrpcExporterOptions;

namespace {

// Queue and batch sizes of the batching processors.
sdk::internal::BatchOptions DefaultBatchOptions() {
  // Shared by the remote span and log batching. A batch is exported after 5 s or as soon as 512
  // items are waiting, whichever comes first.
  sdk::internal::BatchOptions options;
  options.max_queue_size = 2048;
  options.schedule_delay = std::chrono::milliseconds(5000);
  options.max_export_batch_size = 512;
  return options;
}

// Zero and negative values fall back. For example, (0, 1000) gives 1000 ms, (-5, 2000) gives 2000
// ms and (250, 1000) gives 250 ms.
std::chrono::milliseconds PositiveOr(int64_t value_ms, int64_t fallback_ms) {
  return std::chrono::milliseconds(value_ms >= 1 ? value_ms : fallback_ms);
}

// The log exporter of a configuration without a log pipeline.
class DroppingLogRecordExporter final : public sdk::logs::LogRecordExporter {
 public:
  // Discards each batch and reports success. This gives the logger provider a processor even when
  // the factory supplied no log exporter.
  sdk::ExportResult Export(const std::vector<std::unique_ptr<sdk::logs::LogRecordData>>&) override {
    return sdk::ExportResult::kSuccess;
  }
};

}  // namespace

// Allocated once and never freed, so the tracer can still be handed out during static destruction.
// Every call returns a share of the same tracer.
std::shared_ptr<opentelemetry::trace::Tracer> NoopTracer() {
  static const auto* const kTracer = new std::shared_ptr<opentelemetry::trace::Tracer>(
      opentelemetry::trace::NoopTracerProvider().GetTracer("noop", "0.0", ""));
  return *kTracer;
}

// Same scheme as `NoopTracer`, for the meter.
std::shared_ptr<opentelemetry::metrics::Meter> NoopMeter() {
  static const auto* const kMeter = new std::shared_ptr<opentelemetry::metrics::Meter>(
      opentelemetry::metrics::NoopMeterProvider().GetMeter("noop", "0.0", ""));
  return *kMeter;
}

Exporters MakeDefaultExporters(ExporterType type, const OtlpGrpcExporterOptions& otlp) {
  Exporters exporters;
  switch (type) {
    case ExporterType::kConsole:
      exporters.span = std::make_unique<opentelemetry::exporter::ConsoleSpanExporter>();
      exporters.metric = std::make_unique<opentelemetry::exporter::ConsoleMetricExporter>();
      exporters.log = std::make_unique<opentelemetry::exporter::ConsoleLogRecordExporter>();
      break;
    case ExporterType::kRemote:
      exporters.span = std::make_unique<opentelemetry::exporter::OtlpGrpcSpanExporter>(otlp);
      exporters.metric = std::make_unique<opentelemetry::exporter::OtlpGrpcMetricExporter>(otlp);
      exporters.log = std::make_unique<opentelemetry::exporter::OtlpGrpcLogRecordExporter>(otlp);
      break;
    // A value outside the enum leaves every member null. `Configure` still installs providers, but
    // without any exporting pipeline.
    default:
      LOG(ERROR) << "Unknown telemetry exporter type " << static_cast<int>(type)
                 << ": telemetry is recorded but not exported.";
  }
  return exporters;
}

// An explicit `kTrace` or `kDebug` wins over the environment; for `kInfo` and above, the variable
// decides. For example, "3" gives 3, "abc" makes `std::stoi` throw `invalid_argument` and gives 0,
// and "99999999999" throws `out_of_range` and gives 0. A leading number is accepted, so "2x" gives
// 2.
int ResolveTelemetryVerbosity(LoggerConfig::LogLevel level,
                              const std::optional<std::string>& env_value) {
  if (level == LoggerConfig::kTrace) return 2;
  if (level == LoggerConfig::kDebug) return 1;
  if (!env_value.has_value()) return 0;
  try {
    return std::stoi(*env_value);
  } catch (const std::out_of_range&) {
    LOG(WARNING) << "Verbosity level out of range in environment variable: '" << *env_value
                 << "'. Using default value 0.";
  } catch (const std::exception&) {
    LOG(WARNING) << "Invalid verbosity level in environment variable: '" << *env_value
                 << "'. Using default value 0.";
  }
  return 0;
}

std::string ResolveApiKey(const TelemetryConfig& config) {
  // An explicit key wins even when both variables are set.
  if (!config.api_key.empty()) return config.api_key;
  if (auto key = library::GetEnvVar(library::env::kTelemetryApiKey)) return *key;
  if (auto key = library::GetEnvVar(library::env::kVelkaraApiKey)) return *key;
  return "";
}

std::string ResolveWorkspace() {
  if (auto value = library::GetEnvVar(library::env::kTelemetryWorkspace)) return *value;
  if (auto value = library::GetEnvVar(library::env::kLegacyTelemetryWorkspace)) return *value;
  return "default";
}

opentelemetry::common::AttributeList MakeResourceAttributes(const TelemetryConfig& config,
                                                            const std::string& workspace) {
  // The service name and version appear twice, under "app." and under "service.".
  return {
      {"app.name", config.service_name},     {"app.version", config.service_version},
      {"service.name", config.service_name}, {"service.version", config.service_version},
      {"velkara.workspace", workspace},
  };
}

TelemetryState::TelemetryState(ExporterFactory factory) : factory_(std::move(factory)) {}

TelemetryState::~TelemetryState() { Shutdown(); }

absl::Status TelemetryState::Configure(const TelemetryConfig& config) {
  // Held for the whole build so that a concurrent `Shutdown` or second `Configure` cannot
  // interleave. `mu_` is taken only briefly, so the getters never wait for providers being built.
  std::lock_guard<std::mutex> configure_lock(configure_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // `used_` is never cleared, so a state that was shut down cannot be configured again.
    if (used_) return absl::FailedPreconditionError("Telemetry is already configured.");
  }
  // Runs before the key check, so logging is initialised even by a refused call, and again by each
  // retry.
  InitLogging(ResolveTelemetryVerbosity(config.logger.log_level,
                                        library::GetEnvVar(library::env::kVerbosity)));
  // `PositiveOr` yields milliseconds, which convert implicitly. For example, 1000 ms becomes
  // 1000000 µs, the same as the member's default.
  const std::chrono::microseconds flush_timeout = PositiveOr(config.flush_timeout_ms, 1000);
  const std::chrono::microseconds shutdown_timeout = PositiveOr(config.shutdown_timeout_ms, 2000);
  const std::string api_key = ResolveApiKey(config);
  // Refused before any exporter or provider exists, with `used_` still false, so a later call that
  // has a key can succeed. A console configuration without a key goes ahead.
  if (config.exporter_type == ExporterType::kRemote && api_key.empty()) {
    return absl::InvalidArgumentError(kMissingApiKeyMessage);
  }

  // The key travels as call metadata of our own exporters only: never through the environment,
  // where child processes would inherit it, and never into a log line.
  OtlpGrpcExporterOptions otlp;
  otlp.endpoint = config.endpoint;
  otlp.use_ssl_credentials = true;
  // The key is sent after a "Basic " prefix, unchanged.
  if (!api_key.empty()) otlp.metadata.emplace_back("authorization", "Basic " + api_key);
  // A custom factory may leave members null; each null member just skips its pipeline below.
  Exporters exporters = factory_(config.exporter_type, otlp);

  const sdk::Resource resource =
      sdk::Resource::Create(MakeResourceAttributes(config, ResolveWorkspace()));
  const bool remote = config.exporter_type == ExporterType::kRemote;

  // Metrics first: the span metrics processor refers to the meter provider.
  auto meter_provider = sdk::metrics::MeterProvider::Create(resource);
  // Without a metric exporter the provider gets no reader. Span metrics are still recorded, but
  // never exported.
  if (exporters.metric != nullptr) {
    sdk::metrics::PeriodicExportingMetricReaderOptions options;
    // Remote export uses the configured values, 10 s and 5 s by default. Console export ignores
    // them and uses 1 s with a 0.5 s timeout.
    options.export_interval = remote ? PositiveOr(config.metric_export_interval_ms, 10000)
                                     : std::chrono::milliseconds(1000);
    options.export_timeout =
        remote ? PositiveOr(config.metric_export_timeout_ms, 5000) : std::chrono::milliseconds(500);
    meter_provider->AddMetricReader(std::make_unique<sdk::metrics::PeriodicExportingMetricReader>(
        std::move(exporters.metric), options));
  }

  std::vector<std::unique_ptr<sdk::trace::SpanProcessor>> span_processors;
  if (exporters.span != nullptr) {
    // Remote spans are batched so that `End` never waits on the network. Console spans are
    // exported synchronously, so the output appears at `End`.
    if (remote) {
      span_processors.push_back(std::make_unique<sdk::trace::BatchSpanProcessor>(
          std::move(exporters.span), DefaultBatchOptions()));
    } else {
      span_processors.push_back(
          std::make_unique<sdk::trace::SimpleSpanProcessor>(std::move(exporters.span)));
    }
  }
  // Added whether or not a span exporter exists, so span metrics are produced in every
  // configuration.
  span_processors.push_back(std::make_unique<MetricsBatchSpanProcessor>(
      meter_provider, config.service_name, config.service_version));
  auto tracer_provider = sdk::trace::TracerProvider::Create(
      std::make_unique<sdk::trace::MultiSpanProcessor>(std::move(span_processors)), resource);

  // Remote log export batches: a log line must never wait for the network.
  std::unique_ptr<sdk::logs::LogRecordProcessor> log_processor;
  if (exporters.log != nullptr && remote) {
    log_processor = std::make_unique<sdk::logs::BatchLogRecordProcessor>(std::move(exporters.log),
                                                                         DefaultBatchOptions());
  } else if (exporters.log != nullptr) {
    log_processor = std::make_unique<sdk::logs::SimpleLogRecordProcessor>(std::move(exporters.log));
  } else {
    log_processor = std::make_unique<sdk::logs::SimpleLogRecordProcessor>(
        std::make_unique<DroppingLogRecordExporter>());
  }
  auto logger_provider = sdk::logs::LoggerProvider::Create(std::move(log_processor), resource);

  // The global providers are installed before the state is published, so global-API users see them
  // first.
  opentelemetry::trace::Provider::SetTracerProvider(tracer_provider);
  opentelemetry::logs::Provider::SetLoggerProvider(logger_provider);
  opentelemetry::metrics::Provider::SetMeterProvider(meter_provider);

  // The service name serves as both the logger name and its library name.
  auto logger = logger_provider->GetLogger(config.service_name, config.service_name,
                                           config.service_version, "");
  std::shared_ptr<OpenTelemetryLogSink> sink;
  if (config.logger.sink_absl_logs) {
    sink = std::make_shared<OpenTelemetryLogSink>(config.logger.log_level, logger);
  }
  auto tracer = tracer_provider->GetTracer(config.service_name, config.service_version, "");
  auto meter = meter_provider->GetMeter(config.service_name, config.service_version, "");

  {
    // Everything is published in one critical section, so a getter sees either none of it or all
    // of it.
    std::lock_guard<std::mutex> lock(mu_);
    used_ = true;
    configured_ = true;
    maybe_configured_.store(true, std::memory_order_release);
    flush_timeout_ = flush_timeout;
    shutdown_timeout_ = shutdown_timeout;
    tracer_ = std::move(tracer);
    logger_ = std::move(logger);
    meter_ = std::move(meter);
    tracer_provider_ = std::move(tracer_provider);
    logger_provider_ = std::move(logger_provider);
    meter_provider_ = std::move(meter_provider);
    log_sink_ = sink;
    // Bumped last, still under the lock. A reader that reads the new count and then calls
    // `GetTracer` gets this tracer or a newer state.
    tracer_generation_.fetch_add(1, std::memory_order_release);
  }
  // Attached only once the state is published, so the first forwarded line already finds its
  // logger's provider installed.
  if (sink != nullptr) google::AddLogSink(sink.get());
  return absl::OkStatus();
}

void TelemetryState::Shutdown() {
  std::lock_guard<std::mutex> configure_lock(configure_mu_);
  std::shared_ptr<OpenTelemetryLogSink> sink;
  std::shared_ptr<sdk::trace::TracerProvider> tracer_provider;
  std::shared_ptr<sdk::logs::LoggerProvider> logger_provider;
  std::shared_ptr<sdk::metrics::MeterProvider> meter_provider;
  std::chrono::microseconds flush_timeout, shutdown_timeout;
  {
    // From here on `GetTracer` and `GetMeter` hand out the no-op objects.
    std::lock_guard<std::mutex> lock(mu_);
    // Returns early when never configured, after a refused `Configure`, or on a repeat. For
    // example, an explicit shutdown followed by the exit handler or the destructor does nothing
    // the second time.
    if (!configured_) return;
    configured_ = false;
    maybe_configured_.store(false, std::memory_order_release);
    // Moving the pointers out empties the members, so the state holds no provider from here on.
    sink = std::move(log_sink_);
    tracer_provider = std::move(tracer_provider_);
    logger_provider = std::move(logger_provider_);
    meter_provider = std::move(meter_provider_);
    tracer_.reset();
    logger_.reset();
    meter_.reset();
    tracer_generation_.fetch_add(1, std::memory_order_release);
    flush_timeout = flush_timeout_;
    shutdown_timeout = shutdown_timeout_;
  }
  // Removing the sink waits for forwards in progress, so none runs against a shut-down logger.
  if (sink != nullptr) google::RemoveLogSink(sink.get());
  // The providers are non-null here because `configured_` was true. Each step is bounded by the
  // timeouts chosen at set-up. The meter provider comes last because the span metrics processor
  // refers to it.
  tracer_provider->ForceFlush(flush_timeout);
  tracer_provider->Shutdown(shutdown_timeout);
  logger_provider->ForceFlush(flush_timeout);
  logger_provider->Shutdown(shutdown_timeout);
  // The meter provider is shut down too, so that its reader thread is joined here and not at an
  // unknown time when the last instrument goes.
  meter_provider->ForceFlush(flush_timeout);
  meter_provider->Shutdown(shutdown_timeout);
  // The globals are reset so that global-API users no longer reach the shut-down providers.
  opentelemetry::trace::Provider::SetTracerProvider(nullptr);
  opentelemetry::logs::Provider::SetLoggerProvider(nullptr);
  opentelemetry::metrics::Provider::SetMeterProvider(nullptr);
}

std::shared_ptr<opentelemetry::trace::Tracer> TelemetryState::GetTracer() const {
  // When the flag is false, the no-op tracer is returned without locking. When it is true,
  // `configured_` is rechecked under `mu_`, because a shutdown may have cleared it since the flag
  // was read. The returned share keeps the tracer alive after a later shutdown.
  if (maybe_configured_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(mu_);
    if (configured_) return tracer_;
  }
  return NoopTracer();
}

std::shared_ptr<opentelemetry::metrics::Meter> TelemetryState::GetMeter() const {
  // Same scheme as `GetTracer`, for the meter.
  if (maybe_configured_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(mu_);
    if (configured_) return meter_;
  }
  return NoopMeter();
}

bool TelemetryState::configured() const {
  std::lock_guard<std::mutex> lock(mu_);
  return configured_;
}

// Before set-up this returns the member default of 1 s. After shutdown it still returns the last
// configured value, because `Shutdown` leaves it unchanged.
std::chrono::microseconds TelemetryState::flush_timeout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return flush_timeout_;
}

// Likewise 2 s before set-up, and the last configured value after shutdown.
std::chrono::microseconds TelemetryState::shutdown_timeout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return shutdown_timeout_;
}

}  // namespace velkara::telemetry_internal
