/*
 * Scripted LLM for node tests. Both `GenerateText` overloads feed `Start`, which records the call
 * under `mu_` and then returns either the status set by `FailWith` or a new `VectorStream` over
 * the same pieces and metadata. Each call therefore gets its own fresh stream, and the pieces
 * themselves are never consumed. `calls()` hands out a copy of the record, so a test can read it
 * while other threads are still calling. `GenerationMetadata` builds metadata in the shape the
 * metrics reporter reads.
 */
#ifndef VELKARA_GRAPHS_BUILTIN_NODES_INTERNAL_FAKE_LLM_FOR_TESTING_H_
#define VELKARA_GRAPHS_BUILTIN_NODES_INTERNAL_FAKE_LLM_FOR_TESTING_H_

// An LLM for node tests: every call returns a stream over scripted pieces with scripted metadata,
// or a scripted failure to start, and the call is recorded.
//
// Thread-safety: thread-safe.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library/llm/llm_interface.h"
#include "tests/support/vector_stream.h"

namespace velkara::graphs::testing {

class FakeLLM : public LLMInterface {
 public:
  // One recorded call: `prompt` or `messages` is set, depending on which overload ran, and
  // `config` is empty when the caller passed none.
  struct Call {
    std::optional<std::string> prompt;
    std::optional<Messages> messages;
    std::optional<TextGenerationConfig> config;
  };

  // Pieces may hold failed statuses as well as text, and every stream is built from the same
  // pieces and metadata.
  FakeLLM(std::vector<absl::StatusOr<std::string>> pieces, nlohmann::json metadata,
          std::string model_id = "fake-model")
      : pieces_(std::move(pieces)),
        metadata_(std::move(metadata)),
        model_id_(std::move(model_id)) {}

  // Every later call fails to start with `status`.
  void FailWith(absl::Status status) {
    // Start checks `failure_.ok()`, so passing an OK status here makes later calls succeed again.
    std::lock_guard<std::mutex> lock(mu_);
    failure_ = std::move(status);
  }

  // Returns a copy taken under the lock, never a reference into `calls_`.
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  // Only the model id is filled in; every other property keeps its default.
  ModelProperties model_properties() const override {
    ModelProperties properties;
    properties.model_id = model_id_;
    return properties;
  }

  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateText(
      const std::string& prompt, OptionalConfig config) const override {
    return Start(Call{prompt, std::nullopt, Copy(config)});
  }
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateText(
      const Messages& messages, OptionalConfig config) const override {
    return Start(Call{std::nullopt, messages, Copy(config)});
  }

 private:
  // Copies the config held by the optional reference into the record, so the record stays valid
  // after the caller's config is gone.
  static std::optional<TextGenerationConfig> Copy(OptionalConfig config) {
    if (!config.has_value()) return std::nullopt;
    return config->get();
  }

  // The call is recorded before the failure check, so failed starts appear in `calls()` too; this
  // is why `calls_` is mutable in a const method.
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> Start(Call call) const {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
    if (!failure_.ok()) return failure_;
    return std::make_unique<velkara::testing::VectorStream<std::string>>(pieces_, metadata_);
  }

  const std::vector<absl::StatusOr<std::string>> pieces_;
  const nlohmann::json metadata_;
  const std::string model_id_;
  // `failure_` starts as an OK status and is changed only by the non-const `FailWith`, under this
  // mutex.
  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
  absl::Status failure_;
};

// Generation metadata with the four counters.
inline nlohmann::json GenerationMetadata(uint64_t prompt_tokens, uint64_t generated_tokens,
                                         uint64_t first_token_ms, uint64_t e2e_ms) {
  // Produces {"metrics": {...}} with the four counters under these key names.
  return {{"metrics",
           {{"num_prompt_tokens", prompt_tokens},
            {"num_generated_tokens", generated_tokens},
            {"first_token_latency_ms", first_token_ms},
            {"e2e_generation_latency_ms", e2e_ms}}}};
}

}  // namespace velkara::graphs::testing

#endif  // VELKARA_GRAPHS_BUILTIN_NODES_INTERNAL_FAKE_LLM_FOR_TESTING_H_
