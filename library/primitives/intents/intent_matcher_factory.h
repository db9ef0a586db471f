#ifndef VELKARA_LIBRARY_PRIMITIVES_INTENTS_INTENT_MATCHER_FACTORY_H_
#define VELKARA_LIBRARY_PRIMITIVES_INTENTS_INTENT_MATCHER_FACTORY_H_

// Creates intent matchers from compiled intents and a configuration. Each client given needs its
// part of the configuration; an `llm` part with an empty prompt template gets the built-in
// "intent_matcher" template.
//
// Example:
//   IntentMatcherCreationConfig config;
//   config.matcher_config.embedding = EmbeddingMatcherConfig{.similarity_threshold = 0.8f};
//   config.compiled_intents = *compiled;
//   auto matcher = IntentMatcherFactory().CreateIntentMatcher(embedder, config);
//
// Thread-safety: stateless.

#include <memory>
#include <string_view>

#include "absl/status/statusor.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/llm/llm_interface.h"
#include "library/primitives/intents/intent_matcher_interface.h"

namespace velkara {

inline constexpr std::string_view kIntentMatcherPromptId = "intent_matcher";

class IntentMatcherFactory {
 public:
  virtual ~IntentMatcherFactory() = default;

  // Both stages; the configuration needs both parts.
  virtual absl::StatusOr<std::unique_ptr<IntentMatcherInterface>> CreateIntentMatcher(
      std::shared_ptr<const TextEmbedderInterface> embedder,
      std::shared_ptr<const LLMInterface> llm, const IntentMatcherCreationConfig& config) const;

  // Embeddings only: an `llm` part of the configuration is dropped.
  virtual absl::StatusOr<std::unique_ptr<IntentMatcherInterface>> CreateIntentMatcher(
      std::shared_ptr<const TextEmbedderInterface> embedder,
      const IntentMatcherCreationConfig& config) const;

  // LLM only: an `embedding` part of the configuration is dropped.
  virtual absl::StatusOr<std::unique_ptr<IntentMatcherInterface>> CreateIntentMatcher(
      std::shared_ptr<const LLMInterface> llm, const IntentMatcherCreationConfig& config) const;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_PRIMITIVES_INTENTS_INTENT_MATCHER_FACTORY_H_
