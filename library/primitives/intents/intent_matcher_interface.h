#ifndef VELKARA_LIBRARY_PRIMITIVES_INTENTS_INTENT_MATCHER_INTERFACE_H_
#define VELKARA_LIBRARY_PRIMITIVES_INTENTS_INTENT_MATCHER_INTERFACE_H_

// The intent matcher: which compiled intents an utterance expresses, tried in three stages (an
// exact phrase, then embeddings, then optionally an LLM), the first that decides answering.
//
// Example:
//   std::string text = "good morning!";
//   absl::StatusOr<std::vector<IntentMatch>> matches =
//       matcher->MatchIntents(IntentMatcherInput{text}, std::nullopt);
//   // Best first; empty when no intent was recognised.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "library/llm/llm_interface.h"
#include "library/primitives/intent_match.h"
#include "library/primitives/intents/intent_compiler_interface.h"

namespace velkara {

struct IntentMatcherInput {
  // The caller keeps the text alive during the call.
  const std::string& text;
};

struct EmbeddingMatcherConfig {
  // The best embedding score must reach it for the embedding stage to decide.
  float similarity_threshold = 0.0f;
};

struct LlmMatcherConfig {
  // Passed to the LLM as stored, also when all zero.
  TextGenerationConfig generation_config;
  // Jinja template of the prompt; only the creation configuration's is used. Empty: the built-in
  // "intent_matcher" template (filled in by the factory).
  std::string prompt_template;
  // Minimum embedding score of a candidate handed to the LLM.
  std::optional<float> embedding_similarity_threshold;
  // Most candidates handed to the LLM; applied only with `embedding_similarity_threshold`. A
  // negative value sets no limit.
  std::optional<std::int32_t> max_embedding_matches_for_llm;
};

struct IntentMatcherConfig {
  // Present: the embedding stage is enabled.
  std::optional<EmbeddingMatcherConfig> embedding;
  // Present: the LLM stage is enabled.
  std::optional<LlmMatcherConfig> llm;
  // Most entries of an exact or embedding answer; below 1 every call answers with an empty list.
  std::int32_t top_n_intents = 1;
};

struct IntentMatcherCreationConfig {
  IntentMatcherConfig matcher_config;
  std::vector<CompiledIntent> compiled_intents;
};

// `MatchIntents` is const and thread-safe as far as the shared embedder and LLM are.
class IntentMatcherInterface {
 public:
  virtual ~IntentMatcherInterface() = default;

  // `config`, when given, replaces the creation configuration for this call (except its prompt
  // template).
  virtual absl::StatusOr<std::vector<IntentMatch>> MatchIntents(
      const IntentMatcherInput& input,
      std::optional<std::reference_wrapper<const IntentMatcherConfig>> config) const = 0;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_PRIMITIVES_INTENTS_INTENT_MATCHER_INTERFACE_H_
