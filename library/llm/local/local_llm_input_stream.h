#ifndef VELKARA_LIBRARY_LLM_LOCAL_LOCAL_LLM_INPUT_STREAM_H_
#define VELKARA_LIBRARY_LLM_LOCAL_LOCAL_LLM_INPUT_STREAM_H_

// `LocalLlmInputStream` is the outermost stream of a local generation: it passes its source's
// pieces through unchanged while it counts them and times the generation, and reports
// {"metrics": {"num_prompt_tokens", "num_generated_tokens", "first_token_latency_ms",
// "e2e_generation_latency_ms"}} from `GetMetadata`. The latencies run from the stream's creation to
// the first `HasNext` that found a piece and to the last one that found the end.
//
// Example:
//   auto stream = LocalLlmInputStream::Create(std::move(stop_sequences));
//   while ((*stream)->HasNext()) Print((*stream)->Read());
//   nlohmann::json metrics = (*stream)->GetMetadata()["metrics"];
//
// Thread-safety: one reader thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "library/core/stream.h"

namespace velkara::library {

class LocalLlmInputStream : public InputStream<std::string> {
 public:
  struct LLMMetrics {
    std::int32_t num_prompt_tokens = 0;
    std::int32_t num_generated_tokens = 0;
    absl::Duration first_token_latency = absl::ZeroDuration();
    absl::Duration e2e_generation_latency = absl::ZeroDuration();
  };

  // Never fails; `stop_sequences` must not be null.
  static absl::StatusOr<std::unique_ptr<InputStream<std::string>>> Create(
      std::unique_ptr<InputStream<std::string>> stop_sequences);

  // Starts the generation clock.
  LocalLlmInputStream(std::unique_ptr<InputStream<std::string>> stop_sequences, LLMMetrics metrics);

  bool HasNext() override;
  absl::StatusOr<std::string> Read() override;
  nlohmann::json GetMetadata() const override;
  bool NotifyWhenReady(std::function<void()> ready) override {
    return stop_sequences_->NotifyWhenReady(std::move(ready));
  }

 private:
  const std::unique_ptr<InputStream<std::string>> stop_sequences_;
  // Mutable: `GetMetadata` caches the prompt-token count once the backend has reported it.
  mutable LLMMetrics metrics_;
  const absl::Time start_time_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_LLM_LOCAL_LOCAL_LLM_INPUT_STREAM_H_
