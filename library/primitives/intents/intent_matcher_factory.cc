/*
 * Builds LocalIntentMatcher instances from a creation configuration and whichever of an embedder
 * and an LLM client is given. Each public overload first checks that the configuration has a part
 * for every client passed. Make then copies top_n_intents and only those parts into a fresh
 * configuration, so a part without its client is dropped. Before creation, an LLM part with an
 * empty prompt template is filled from the built-in prompts provider. Null clients pass these
 * checks and are rejected later by LocalIntentMatcher::Create.
 */
#include "library/primitives/intents/intent_matcher_factory.h"

#include <optional>
#include <utility>

#include "absl/status/status.h"
#include "library/common/text/prompts/builtin_prompts_provider.h"
#include "library/primitives/intents/local/local_intent_matcher.h"

namespace velkara {
namespace {

constexpr char kNeedsEmbeddingConfig[] =
    "Embedding configuration is required when embedder is provided.";
constexpr char kNeedsLlmConfig[] = "LLM configuration is required when LLM client is provided.";

// Fills an empty prompt template of the `llm` part with the built-in one.
absl::Status CompletePrompt(IntentMatcherConfig& config) {
  // Nothing to fill without an LLM part or when the host gave a template. A provider or lookup
  // failure aborts the whole creation.
  if (!config.llm.has_value() || !config.llm->prompt_template.empty()) return absl::OkStatus();
  auto provider = library::BuiltinPromptsProvider::Create();
  if (!provider.ok()) return provider.status();
  absl::StatusOr<std::string> text = (*provider)->GetPromptTemplate(kIntentMatcherPromptId);
  if (!text.ok()) return text.status();
  config.llm->prompt_template = *std::move(text);
  return absl::OkStatus();
}

// The creation configuration with only the parts of the clients given.
absl::StatusOr<std::unique_ptr<IntentMatcherInterface>> Make(
    std::optional<std::shared_ptr<const TextEmbedderInterface>> embedder,
    std::optional<std::shared_ptr<const LLMInterface>> llm,
    const IntentMatcherCreationConfig& creation) {
  // Starts from defaults, so that only top_n_intents and the parts whose clients were passed come
  // from the creation configuration.
  IntentMatcherConfig config;
  config.top_n_intents = creation.matcher_config.top_n_intents;
  // A part is copied only when its client was passed. For example, the embedding-only overload
  // passes nullopt for llm, so config.llm stays empty and the LLM stage is off even if the
  // creation configuration had one.
  if (embedder.has_value()) config.embedding = creation.matcher_config.embedding;
  if (llm.has_value()) config.llm = creation.matcher_config.llm;
  // Completion runs on this copy, so the caller's creation configuration is left unchanged.
  if (absl::Status status = CompletePrompt(config); !status.ok()) return status;
  auto matcher = library::LocalIntentMatcher::Create(std::move(embedder), std::move(llm), config,
                                                     creation.compiled_intents);
  if (!matcher.ok()) return matcher.status();
  return std::unique_ptr<IntentMatcherInterface>(*std::move(matcher));
}

}  // namespace

absl::StatusOr<std::unique_ptr<IntentMatcherInterface>> IntentMatcherFactory::CreateIntentMatcher(
    std::shared_ptr<const TextEmbedderInterface> embedder, std::shared_ptr<const LLMInterface> llm,
    const IntentMatcherCreationConfig& config) const {
  // The embedding check runs first, so with both parts missing the embedding message is returned.
  if (!config.matcher_config.embedding.has_value()) {
    return absl::InvalidArgumentError(kNeedsEmbeddingConfig);
  }
  if (!config.matcher_config.llm.has_value()) return absl::InvalidArgumentError(kNeedsLlmConfig);
  return Make(std::move(embedder), std::move(llm), config);
}

absl::StatusOr<std::unique_ptr<IntentMatcherInterface>> IntentMatcherFactory::CreateIntentMatcher(
    std::shared_ptr<const TextEmbedderInterface> embedder,
    const IntentMatcherCreationConfig& config) const {
  if (!config.matcher_config.embedding.has_value()) {
    return absl::InvalidArgumentError(kNeedsEmbeddingConfig);
  }
  return Make(std::move(embedder), std::nullopt, config);
}

absl::StatusOr<std::unique_ptr<IntentMatcherInterface>> IntentMatcherFactory::CreateIntentMatcher(
    std::shared_ptr<const LLMInterface> llm, const IntentMatcherCreationConfig& config) const {
  // Only the LLM part is required; any embedding part is dropped by Make.
  if (!config.matcher_config.llm.has_value()) return absl::InvalidArgumentError(kNeedsLlmConfig);
  return Make(std::nullopt, std::move(llm), config);
}

}  // namespace velkara
