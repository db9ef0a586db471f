/*
 * Wraps the stop-sequence stream as the outermost stream of a local generation. Pieces and the
 * readiness callback pass straight through, `Read` counts the successful pieces, and `HasNext`
 * stamps the first-piece and end latencies. The prompt-token count is pulled from the source's
 * metadata inside `GetMetadata`.
 */
#include "library/llm/local/local_llm_input_stream.h"

#include <utility>

#include "glog/logging.h"

namespace velkara::library {

absl::StatusOr<std::unique_ptr<InputStream<std::string>>> LocalLlmInputStream::Create(
    std::unique_ptr<InputStream<std::string>> stop_sequences) {
  CHECK(stop_sequences != nullptr) << "stop_sequences != nullptr";
  return std::make_unique<LocalLlmInputStream>(std::move(stop_sequences), LLMMetrics{});
}

LocalLlmInputStream::LocalLlmInputStream(std::unique_ptr<InputStream<std::string>> stop_sequences,
                                         LLMMetrics metrics)
    : stop_sequences_(std::move(stop_sequences)), metrics_(metrics), start_time_(absl::Now()) {
  CHECK(stop_sequences_ != nullptr) << "std::move(stop_sequences)";
}

bool LocalLlmInputStream::HasNext() {
  if (stop_sequences_->HasNext()) {
    // A zero duration means "not yet measured", so only the first `HasNext` that finds a piece
    // sets it.
    if (metrics_.first_token_latency == absl::ZeroDuration()) {
      metrics_.first_token_latency = absl::Now() - start_time_;
    }
    return true;
  }
  // Every `HasNext` that finds the end overwrites this value. If the reader never reaches the end,
  // it stays zero.
  metrics_.e2e_generation_latency = absl::Now() - start_time_;
  return false;
}

absl::StatusOr<std::string> LocalLlmInputStream::Read() {
  absl::StatusOr<std::string> piece = stop_sequences_->Read();
  // Failed reads pass through but are not counted.
  if (piece.ok()) ++metrics_.num_generated_tokens;
  return piece;
}

nlohmann::json LocalLlmInputStream::GetMetadata() const {
  // The count is cached only once it is nonzero. While the source reports 0 or nothing, every call
  // asks the source again.
  if (metrics_.num_prompt_tokens == 0) {
    const nlohmann::json source = stop_sequences_->GetMetadata();
    if (source.is_object() && source.contains("metrics") && source["metrics"].is_object() &&
        source["metrics"].contains("num_prompt_tokens")) {
      const nlohmann::json& count = source["metrics"]["num_prompt_tokens"];
      // Anything but a number or a boolean cannot be a count and leaves it unknown.
      if (count.is_number()) {
        metrics_.num_prompt_tokens = count.get<std::int32_t>();
      } else if (count.is_boolean()) {
        // A boolean is accepted as a count: true becomes 1.
        metrics_.num_prompt_tokens = count.get<bool>() ? 1 : 0;
      }
    }
  }
  // Latencies are truncated to whole milliseconds, so 1.9 ms is reported as 1.
  return {{"metrics",
           {{"num_prompt_tokens", metrics_.num_prompt_tokens},
            {"num_generated_tokens", metrics_.num_generated_tokens},
            {"first_token_latency_ms", absl::ToInt64Milliseconds(metrics_.first_token_latency)},
            {"e2e_generation_latency_ms",
             absl::ToInt64Milliseconds(metrics_.e2e_generation_latency)}}}};
}

}  // namespace velkara::library
