/*
 * Reports LLM generation metrics, read from a node's JSON metadata, to OpenTelemetry instruments.
 * Shared state behind one mutex holds the instrument set and an optional test meter.
 * CurrentInstruments uses the test meter when one is set, else the global meter, and builds a new
 * instrument set whenever that meter differs from the one the current set was made from.
 * ReportLLMMetrics reads four counters from metadata["metrics"] and reports them all, or none if
 * one is invalid. ScopedLLMMetricsMeterForTesting sets the test meter and clears it again.
 */
#include "graphs/telemetry/llm_metrics_reporter.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "library/common/logging.h"
#include "library/telemetry/telemetry.h"

namespace velkara::graphs {
namespace {

namespace metrics_api = opentelemetry::metrics;

// The instruments made from one meter. The meter is kept so that a later meter is recognised by
// identity (it cannot be freed and its address reused while held here).
struct Instruments {
  std::shared_ptr<metrics_api::Meter> meter;
  std::unique_ptr<metrics_api::Counter<uint64_t>> duration;
  std::unique_ptr<metrics_api::Counter<uint64_t>> generation_tokens;
  std::unique_ptr<metrics_api::Counter<uint64_t>> prompt_tokens;
  std::unique_ptr<metrics_api::Histogram<uint64_t>> first_token;
};

struct ReporterState {
  std::mutex mu;
  // The instruments of the most recent meter; reports in progress keep older sets alive.
  std::shared_ptr<const Instruments> instruments ABSL_GUARDED_BY(mu);
  // While set, this meter replaces the global meter for every report.
  std::shared_ptr<metrics_api::Meter> test_meter ABSL_GUARDED_BY(mu);
};

ReporterState& State() {
  // Allocated once and never deleted, so it is never destroyed and reports made while the process
  // exits still find it.
  static auto* const state = new ReporterState();
  return *state;
}

// The instruments of the meter in force now, created when that meter is new.
std::shared_ptr<const Instruments> CurrentInstruments() {
  ReporterState& state = State();
  std::shared_ptr<metrics_api::Meter> meter;
  {
    // The lock is released before the global meter is fetched, so that call is never made while
    // holding the mutex.
    std::lock_guard<std::mutex> lock(state.mu);
    meter = state.test_meter;
  }
  if (meter == nullptr) meter = velkara::GetMeter();
  std::lock_guard<std::mutex> lock(state.mu);
  // The meter is compared by identity: a set built from another meter is replaced, not reused.
  if (state.instruments != nullptr && state.instruments->meter == meter) return state.instruments;
  auto instruments = std::make_shared<Instruments>();
  instruments->meter = meter;
  // The duration counter has no description and no unit; only the histogram declares "ms".
  instruments->duration = meter->CreateUInt64Counter("framework_llm_duration_total", "", "");
  instruments->generation_tokens =
      meter->CreateUInt64Counter("framework_llm_generation_tokens_total", "", "");
  instruments->prompt_tokens =
      meter->CreateUInt64Counter("framework_llm_prompt_tokens_total", "", "");
  instruments->first_token =
      meter->CreateUInt64Histogram("framework_time_to_first_token", "Time to first token", "ms");
  // Reports that already hold the old set keep it alive until they finish.
  state.instruments = instruments;
  return instruments;
}

// The member `key` of `metrics` as an unsigned 64-bit integer; empty when it is missing, not an
// integer or negative.
std::optional<uint64_t> ReadCounter(const nlohmann::json& metrics, const char* key) {
  // Examples: 12 gives 12; -3, 1.5 and "12" give empty, since a float or a string is not an
  // integer.
  auto it = metrics.find(key);
  if (it == metrics.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    return static_cast<uint64_t>(it->get<int64_t>());
  }
  return std::nullopt;
}

}  // namespace

void LLMMetricsReporter::ReportLLMMetrics(const nlohmann::json& metadata,
                                          const std::string& node_id,
                                          const std::shared_ptr<const LLMInterface>& llm) {
  CHECK(llm != nullptr) << "llm";
  // Fetched before the metadata is checked, so a report with no usable metrics still builds
  // instruments for a new meter.
  std::shared_ptr<const Instruments> instruments = CurrentInstruments();
  // Metadata that is not an object, or has no "metrics", is skipped without a warning; only a
  // "metrics" that is not an object logs one.
  if (!metadata.is_object()) return;
  auto metrics_it = metadata.find("metrics");
  if (metrics_it == metadata.end()) return;
  const nlohmann::json& metrics = *metrics_it;
  if (!metrics.is_object()) {
    LOG(WARNING) << "LLMMetricsReporter::ReportLLMMetrics: Skipped the metrics of node " << node_id
                 << ": \"metrics\" is not an object.";
    return;
  }
  const std::optional<uint64_t> prompt_tokens = ReadCounter(metrics, "num_prompt_tokens");
  const std::optional<uint64_t> generated_tokens = ReadCounter(metrics, "num_generated_tokens");
  const std::optional<uint64_t> first_token_ms = ReadCounter(metrics, "first_token_latency_ms");
  const std::optional<uint64_t> e2e_ms = ReadCounter(metrics, "e2e_generation_latency_ms");
  // All four counters or none: a single missing or negative value skips the whole report.
  if (!prompt_tokens || !generated_tokens || !first_token_ms || !e2e_ms) {
    LOG(WARNING) << "LLMMetricsReporter::ReportLLMMetrics: Skipped the metrics of node " << node_id
                 << ": a counter is missing or not a non-negative integer.";
    return;
  }

  const opentelemetry::common::AttributeList attributes = {
      {"service", "llm"},
      {"method", "generate_text"},
      {"node_id", node_id},
      {"model_id", llm->model_properties().model_id},
  };
  instruments->duration->Add(*e2e_ms, attributes);
  instruments->generation_tokens->Add(*generated_tokens, attributes);
  instruments->prompt_tokens->Add(*prompt_tokens, attributes);
  // The histogram is recorded with an empty context.
  instruments->first_token->Record(*first_token_ms, attributes, opentelemetry::context::Context());

  // For example, 120 tokens over 30000 ms give 120 * 60000 / 30000 = 240; a zero duration gives 0
  // instead of a division by zero.
  const double tokens_per_minute = *e2e_ms == 0 ? 0.0
                                                : static_cast<double>(*generated_tokens) * 60000.0 /
                                                      static_cast<double>(*e2e_ms);
  VLOG(1) << "Generated tokens per minute: " << tokens_per_minute;
}

ScopedLLMMetricsMeterForTesting::ScopedLLMMetricsMeterForTesting(
    std::shared_ptr<opentelemetry::metrics::Meter> meter) {
  // There is one slot, so a second scope would replace the first scope's meter.
  std::lock_guard<std::mutex> lock(State().mu);
  State().test_meter = std::move(meter);
}

ScopedLLMMetricsMeterForTesting::~ScopedLLMMetricsMeterForTesting() {
  std::lock_guard<std::mutex> lock(State().mu);
  // Clearing the slot brings the global meter back, and the next report builds a new instrument
  // set for it.
  State().test_meter = nullptr;
}

}  // namespace velkara::graphs
