#ifndef VELKARA_BINDINGS_RUNTIME_PRIMITIVE_OPS_H_
#define VELKARA_BINDINGS_RUNTIME_PRIMITIVE_OPS_H_

// The behaviour behind the intent, memory and safety factory and client exports. A holder that
// holds no embedder or LLM where a factory needs one is refused in the box (InvalidArgument)
// rather than handed to the library.
//
// Example:
//   auto* matcher = CreateIntentMatcher(factory, embedder_holder, std::nullopt, config);
//   auto* matches = MatchIntents(Held(matcher_holder), "good morning");
//
// Thread-safety: nothing here keeps state; each function is as thread-safe as the clients it calls.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "bindings/runtime/guard.h"
#include "bindings/runtime/model_ops.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/llm/llm_interface.h"
#include "library/primitives/entity_recognition/ner_factory.h"
#include "library/primitives/intents/intent_compiler_factory.h"
#include "library/primitives/intents/intent_matcher_factory.h"
#include "library/primitives/knowledge/knowledge_records.h"
#include "library/primitives/memory/memory_factory.h"
#include "library/primitives/safety_checker/safety_checker_factory.h"

namespace velkara::bindings {

using EmbedderHolder = std::shared_ptr<TextEmbedderInterface>;
using LlmHolder = std::shared_ptr<LLMInterface>;

// One more share of what a holder argument refers to; NULL is an empty reference.
template <typename T>
std::shared_ptr<const T> Share(const std::shared_ptr<T>* holder) {
  return holder == nullptr ? nullptr : *holder;
}

// The compiler that also embeds its phrases; "Embedder is required" when `embedder` holds none.
absl::StatusOr<std::shared_ptr<IntentCompilerInterface>>* CreateIntentCompiler(
    const IntentCompilerFactory& factory, const EmbedderHolder* embedder);

// The matcher overload of the clients passed (std::nullopt: the export takes no such client).
// The factory's own checks of the configuration's parts come first; then, embedder first, a
// holder that holds no client for a configured method is refused with the library's text for a
// missing client.
absl::StatusOr<std::shared_ptr<IntentMatcherInterface>>* CreateIntentMatcher(
    const IntentMatcherFactory& factory, std::optional<const EmbedderHolder*> embedder,
    std::optional<const LlmHolder*> llm, const IntentMatcherCreationConfig& config);

absl::StatusOr<std::vector<IntentMatch>>* MatchIntents(const IntentMatcherInterface& matcher,
                                                       const std::string& query);

// A memory client with all three updaters (rolling summary, flash memory, long-term memory).
absl::StatusOr<std::shared_ptr<MemoryInterface>>* CreateMemory(
    const MemoryFactory& factory, const LlmHolder* llm, const EmbedderHolder* embedder,
    const RollingSummaryConfig& rolling_summary, const FlashMemoryConfig& flash_memory,
    const LongTermMemoryConfig& long_term_memory, const RetrievalConfig& retrieval,
    bool return_rolling_summary);

absl::StatusOr<std::vector<std::string>>* GetMemory(const MemoryInterface& memory,
                                                    const std::vector<Event>& events,
                                                    const MemorySnapshot& snapshot);
absl::StatusOr<MemorySnapshot>* UpdateMemory(const MemoryInterface& memory,
                                             const std::vector<Event>& events,
                                             const MemorySnapshot& snapshot);

// Checks against `config`'s topics, or against every topic of the checker when it is nullptr.
absl::StatusOr<CheckSafetyResponse>* CheckSafety(const SafetyCheckerInterface& checker,
                                                 const std::string& text,
                                                 const SafetyConfig* config);

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_PRIMITIVE_OPS_H_
