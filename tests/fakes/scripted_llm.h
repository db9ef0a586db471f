#ifndef VELKARA_TESTS_FAKES_SCRIPTED_LLM_H_
#define VELKARA_TESTS_FAKES_SCRIPTED_LLM_H_

// An LLM for tests: each call takes the next scripted answer (or, once they are used up, the
// default one): a stream over its pieces, read one piece per `Read`, optionally after a delay per
// piece, or a failure to start. An error piece is a failing `Read`. Every call is recorded with its
// prompt or messages and its settings.
//
// Thread-safety: thread-safe; each returned stream belongs to its reader.
//
// Example:
//   auto llm = std::make_shared<ScriptedLLM>();
//   llm->AddAnswer({.pieces = {"Hel", "lo"}});
//   llm->AddAnswer({.start_failure = absl::UnavailableError("down")});

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "library/llm/llm_interface.h"

namespace velkara::testing {

class ScriptedLLM : public LLMInterface {
 public:
  struct Answer {
    std::vector<absl::StatusOr<std::string>> pieces;
    // When not OK, the call fails to start with it.
    absl::Status start_failure;
    // Waited before each piece is handed out.
    std::chrono::milliseconds delay_per_piece{0};
    nlohmann::json metadata = nullptr;
  };

  struct Call {
    std::optional<std::string> prompt;
    std::optional<Messages> messages;
    std::optional<TextGenerationConfig> config;
  };

  ScriptedLLM() = default;
  // Every call answers `pieces` with `metadata`, unless an answer was added.
  ScriptedLLM(std::vector<absl::StatusOr<std::string>> pieces, nlohmann::json metadata,
              std::string model_id = "fake-model")
      : default_answer_{std::move(pieces), absl::OkStatus(), std::chrono::milliseconds(0),
                        std::move(metadata)},
        model_id_(std::move(model_id)) {}

  // The answer of the next call that finds no earlier added answer.
  void AddAnswer(Answer answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.push_back(std::move(answer));
  }

  // Every later call without an added answer fails to start with `status`.
  void FailWith(absl::Status status) {
    std::lock_guard<std::mutex> lock(mu_);
    default_answer_.start_failure = std::move(status);
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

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
  class AnswerStream : public InputStream<std::string> {
   public:
    explicit AnswerStream(Answer answer) : answer_(std::move(answer)) {}

    bool HasNext() override { return next_ < answer_.pieces.size(); }

    absl::StatusOr<std::string> Read() override {
      if (next_ >= answer_.pieces.size()) return absl::OutOfRangeError("End of stream.");
      if (answer_.delay_per_piece.count() > 0) std::this_thread::sleep_for(answer_.delay_per_piece);
      return answer_.pieces[next_++];
    }

    nlohmann::json GetMetadata() const override { return answer_.metadata; }

   private:
    const Answer answer_;
    std::size_t next_ = 0;
  };

  static std::optional<TextGenerationConfig> Copy(OptionalConfig config) {
    if (!config.has_value()) return std::nullopt;
    return config->get();
  }

  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> Start(Call call) const {
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(std::move(call));
      if (answers_.empty()) {
        answer = default_answer_;
      } else {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    if (!answer.start_failure.ok()) return answer.start_failure;
    return std::make_unique<AnswerStream>(std::move(answer));
  }

  mutable std::mutex mu_;
  Answer default_answer_ ABSL_GUARDED_BY(mu_);
  mutable std::deque<Answer> answers_ ABSL_GUARDED_BY(mu_);
  mutable std::vector<Call> calls_ ABSL_GUARDED_BY(mu_);
  const std::string model_id_ = "fake-model";
};

// Generation metadata with the four counters.
inline nlohmann::json GenerationMetadata(uint64_t prompt_tokens, uint64_t generated_tokens,
                                         uint64_t first_token_ms, uint64_t e2e_ms) {
  return {{"metrics",
           {{"num_prompt_tokens", prompt_tokens},
            {"num_generated_tokens", generated_tokens},
            {"first_token_latency_ms", first_token_ms},
            {"e2e_generation_latency_ms", e2e_ms}}}};
}

}  // namespace velkara::testing

#endif  // VELKARA_TESTS_FAKES_SCRIPTED_LLM_H_
