/*
 * Turns a started LLM generation into a node result. `OutputGeneration` returns a failed start
 * unchanged. Otherwise it wraps the stream in an observer whose end action reports the stream's
 * metadata as LLM metrics, then either returns the wrapped stream as a `DataStream` or reads it
 * whole into a `Text`. `FinishGeneration` builds the async callback, which only forwards the
 * generated result to the node's `done` inside a closure that calls `OutputGeneration` when run.
 */
#include "graphs/builtin/nodes/internal/llm_generation.h"

#include <utility>
#include <vector>

#include "graphs/builtin/nodes/aggregate_text_stream.h"
#include "graphs/schema/data_stream.h"
#include "graphs/telemetry/llm_metrics_reporter.h"
#include "graphs/telemetry/observable_input_stream.h"

namespace velkara::graphs::nodes_internal {

absl::StatusOr<std::shared_ptr<BaseData>> OutputGeneration(
    absl::StatusOr<std::unique_ptr<InputStream<std::string>>> generated, const std::string& node_id,
    std::shared_ptr<const LLMInterface> llm, bool stream_output) {
  if (!generated.ok()) return generated.status();
  std::shared_ptr<InputStream<std::string>> stream = *std::move(generated);
  // The pieces themselves are not needed here, so the observer keeps none of them.
  auto on_end = [stream, node_id, llm] {
    LLMMetricsReporter::ReportLLMMetrics(stream->GetMetadata(), node_id, llm);
  };
  auto observed = std::make_shared<telemetry::ObservableInputStream<std::string>>(
      stream, std::move(on_end), /*span=*/nullptr);
  if (stream_output) return std::make_shared<DataStream<std::string>>(std::move(observed));
  // Reading the whole stream here reaches its end, which triggers the metrics report before the
  // `Text` is returned.
  absl::StatusOr<std::string> text = AggregateTextStream(std::move(observed));
  if (!text.ok()) return text.status();
  return std::make_shared<Text>(*std::move(text));
}

LLMInterface::GenerationStarted FinishGeneration(NodeDone done, const std::string& node_id,
                                                 std::shared_ptr<const LLMInterface> llm,
                                                 bool stream_output) {
  return [done = std::move(done), node_id, llm = std::move(llm), stream_output](
             absl::StatusOr<std::unique_ptr<InputStream<std::string>>> generated) mutable {
    // Everything is moved into the closure, so `done` decides where and when the output is built.
    std::move(done)([generated = std::move(generated), node_id = std::move(node_id),
                     llm = std::move(llm), stream_output]() mutable {
      return OutputGeneration(std::move(generated), node_id, std::move(llm), stream_output);
    });
  };
}

}  // namespace velkara::graphs::nodes_internal
