/*
 * Implements the intent, memory and safety exports: each function checks its holder arguments,
 * turns holders into shared references with `Share`, calls the library client or factory, and
 * returns a new heap `StatusOr` box owned by the caller. Factory results pass through
 * `ShareResult`; plain calls box the library's result directly. A missing required client becomes
 * an InvalidArgument box, and the library is not called.
 */
#include "bindings/runtime/primitive_ops.h"

#include <functional>

#include "absl/status/status.h"

namespace velkara::bindings {
namespace {

// True for a holder argument that is NULL or empty; an optional one only when it is given.
template <typename Holder>
bool HoldsNothing(const Holder* holder) {
  // A NULL pointer and a pointer to an empty `shared_ptr` both count as holding nothing.
  return holder == nullptr || *holder == nullptr;
}
template <typename Holder>
bool HoldsNothing(std::optional<const Holder*> holder) {
  // `std::nullopt` means the export takes no such client, so it yields false; a given NULL or
  // empty holder yields true.
  return holder.has_value() && HoldsNothing(*holder);
}

}  // namespace

absl::StatusOr<std::shared_ptr<IntentCompilerInterface>>* CreateIntentCompiler(
    const IntentCompilerFactory& factory, const EmbedderHolder* embedder) {
  if (HoldsNothing(embedder)) {
    return new absl::StatusOr<std::shared_ptr<IntentCompilerInterface>>(
        absl::InvalidArgumentError("Embedder is required"));
  }
  // Only reached with a non-NULL holder that holds an embedder, so dereferencing `embedder` is
  // sound.
  return ShareResult(factory.CreateIntentCompiler(*embedder));
}

absl::StatusOr<std::shared_ptr<IntentMatcherInterface>>* CreateIntentMatcher(
    const IntentMatcherFactory& factory, std::optional<const EmbedderHolder*> embedder,
    std::optional<const LlmHolder*> llm, const IntentMatcherCreationConfig& config) {
  using Box = absl::StatusOr<std::shared_ptr<IntentMatcherInterface>>;
  const IntentMatcherConfig& parts = config.matcher_config;
  // A missing part is the factory's refusal, reported before any client is looked at.
  const bool parts_present = (!embedder.has_value() || parts.embedding.has_value()) &&
                             (!llm.has_value() || parts.llm.has_value());
  // Example: with the embedder given as an empty holder, `parts.embedding` set and `llm` as
  // nullopt, `parts_present` is true and the call is refused here. With `parts.embedding` unset,
  // this check is skipped and the factory reports the missing part instead.
  if (parts_present && HoldsNothing(embedder)) {
    return new Box(
        absl::InvalidArgumentError("Embedder is required when embedding matching is configured."));
  }
  // Runs after the embedder check, so when both holders are empty the embedder message is the one
  // returned.
  if (parts_present && HoldsNothing(llm)) {
    return new Box(
        absl::InvalidArgumentError("LLM client is required when LLM matching is configured."));
  }
  std::shared_ptr<const TextEmbedderInterface> shared_embedder =
      embedder.has_value() ? Share(*embedder) : nullptr;
  std::shared_ptr<const LLMInterface> shared_llm = llm.has_value() ? Share(*llm) : nullptr;
  // The overload is chosen by which clients the export passes, not by whether their holders hold
  // anything.
  if (embedder.has_value() && llm.has_value()) {
    return ShareResult(
        factory.CreateIntentMatcher(std::move(shared_embedder), std::move(shared_llm), config));
  }
  if (embedder.has_value()) {
    return ShareResult(factory.CreateIntentMatcher(std::move(shared_embedder), config));
  }
  // Reached when no embedder is passed; `shared_llm` is empty if no LLM is passed either.
  return ShareResult(factory.CreateIntentMatcher(std::move(shared_llm), config));
}

absl::StatusOr<std::vector<IntentMatch>>* MatchIntents(const IntentMatcherInterface& matcher,
                                                       const std::string& query) {
  // No call configuration: the matcher's creation-time settings apply.
  return new absl::StatusOr<std::vector<IntentMatch>>(
      matcher.MatchIntents(IntentMatcherInput{query}, std::nullopt));
}

absl::StatusOr<std::shared_ptr<MemoryInterface>>* CreateMemory(
    const MemoryFactory& factory, const LlmHolder* llm, const EmbedderHolder* embedder,
    const RollingSummaryConfig& rolling_summary, const FlashMemoryConfig& flash_memory,
    const LongTermMemoryConfig& long_term_memory, const RetrievalConfig& retrieval,
    bool return_rolling_summary) {
  // Only the listed fields are set; everything else in the creation config keeps its default
  // value.
  MemoryCreationConfig config;
  config.memory_update_config.rolling_summary_config = rolling_summary;
  config.memory_update_config.flash_memory_config = flash_memory;
  config.memory_update_config.long_term_memory_config = long_term_memory;
  config.memory_get_config.retrieval_config = retrieval;
  config.memory_get_config.return_rolling_summary = return_rolling_summary;
  // Here a NULL holder becomes an empty reference and goes to the factory without any check.
  return ShareResult(factory.CreateMemory(Share(llm), Share(embedder), config));
}

absl::StatusOr<std::vector<std::string>>* GetMemory(const MemoryInterface& memory,
                                                    const std::vector<Event>& events,
                                                    const MemorySnapshot& snapshot) {
  return new absl::StatusOr<std::vector<std::string>>(
      memory.GetMemory(MemoryGetInput{events, snapshot}));
}

absl::StatusOr<MemorySnapshot>* UpdateMemory(const MemoryInterface& memory,
                                             const std::vector<Event>& events,
                                             const MemorySnapshot& snapshot) {
  return new absl::StatusOr<MemorySnapshot>(
      memory.UpdateMemory(MemoryUpdateInput{events, snapshot}));
}

absl::StatusOr<CheckSafetyResponse>* CheckSafety(const SafetyCheckerInterface& checker,
                                                 const std::string& text,
                                                 const SafetyConfig* config) {
  // Left empty when `config` is NULL, so the checker applies its own topics. The wrapper refers to
  // `*config` rather than copying it, which is fine because the call completes before returning.
  std::optional<std::reference_wrapper<const SafetyConfig>> topics;
  if (config != nullptr) topics = std::cref(*config);
  return new absl::StatusOr<CheckSafetyResponse>(
      checker.CheckSafety(CheckSafetyInput{text}, topics));
}

}  // namespace velkara::bindings
