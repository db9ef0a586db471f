#ifndef VELKARA_GRAPHS_TELEMETRY_LLM_METRICS_REPORTER_H_
#define VELKARA_GRAPHS_TELEMETRY_LLM_METRICS_REPORTER_H_

// Turns the metadata of a finished LLM generation stream into the LLM metrics: three counters
// ("framework_llm_duration_total", "framework_llm_generation_tokens_total",
// "framework_llm_prompt_tokens_total") and one histogram ("framework_time_to_first_token", ms),
// each measurement tagged with "service" "llm", "method" "generate_text", the node id and the
// LLM's model id. The instruments follow the process meter: when telemetry is configured (or shut
// down) after a first report, the next report creates them anew on the current meter, so metrics
// reported before the set-up do not silence the rest of the process.
//
// Example (the end-of-stream action of an LLM node):
//   LLMMetricsReporter::ReportLLMMetrics(stream->GetMetadata(), node_id, llm);
//
// Thread-safety: `ReportLLMMetrics` may be called from any number of threads at once.

#include <memory>
#include <string>

#include "library/llm/llm_interface.h"
#include "library/telemetry/api/metrics.h"
#include "nlohmann/json.hpp"

namespace velkara::graphs {

class LLMMetricsReporter {
 public:
  // Records the four measurements of `metadata`["metrics"]. Metadata that is not an object or has
  // no "metrics" records nothing. "metrics" that is not an object, or lacks one of the four
  // counters, or holds one that is not a non-negative integer, is skipped with a warning: the
  // caller is a stream reader that must not be disturbed. `llm` must not be null.
  static void ReportLLMMetrics(const nlohmann::json& metadata, const std::string& node_id,
                               const std::shared_ptr<const LLMInterface>& llm);
};

// While alive, the LLM metrics go to `meter` in place of the process meter (tests).
class ScopedLLMMetricsMeterForTesting {
 public:
  explicit ScopedLLMMetricsMeterForTesting(std::shared_ptr<opentelemetry::metrics::Meter> meter);
  ~ScopedLLMMetricsMeterForTesting();
  ScopedLLMMetricsMeterForTesting(const ScopedLLMMetricsMeterForTesting&) = delete;
  ScopedLLMMetricsMeterForTesting& operator=(const ScopedLLMMetricsMeterForTesting&) = delete;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_TELEMETRY_LLM_METRICS_REPORTER_H_
