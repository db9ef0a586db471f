/*
 * Builds and runs memory inside this process. Create checks that an LLM and an embedder were given
 * and loads the built-in prompts. It then wires a knowledge retriever, plus a composite of the
 * rolling-summary, flash-memory and long-term updaters in that order, into a LocalMemory.
 * UpdateMemory passes the stored update configuration and the caller's input to that composite.
 * GetMemory searches the snapshot's flash and long-term collections with the retriever and may
 * append the rolling summary. No member changes after construction.
 */
#include "library/primitives/memory/local/local_memory.h"

#include <utility>

#include "library/common/logging.h"
#include "library/common/text/prompts/builtin_prompts_provider.h"
#include "library/primitives/knowledge/runtime/local/retrievers/knowledge_retriever.h"
#include "library/primitives/memory/local/updaters/composite/composite_updater.h"
#include "library/primitives/memory/local/updaters/flash_memory/flash_memory_updater.h"
#include "library/primitives/memory/local/updaters/long_term_memory/long_term_memory_updater.h"
#include "library/primitives/memory/local/updaters/rolling_summary/rolling_summary_updater.h"

namespace velkara::library {

absl::StatusOr<std::unique_ptr<MemoryInterface>> LocalMemory::Create(
    std::shared_ptr<const LLMInterface> llm, std::shared_ptr<const TextEmbedderInterface> embedder,
    const MemoryUpdateConfig& update_config, const MemoryGetConfig& get_config) {
  // The LLM is checked before the embedder, so when both are null the error names the LLM.
  if (llm == nullptr)
    return absl::InvalidArgumentError("LLM is required for LocalMemory creation!");
  if (embedder == nullptr) {
    return absl::InvalidArgumentError("Embedder is required for LocalMemory creation!");
  }
  // A failure from the prompt registry, the retriever or any updater is returned unchanged, and no
  // LocalMemory is built.
  absl::StatusOr<std::unique_ptr<BuiltinPromptsProvider>> registry =
      BuiltinPromptsProvider::Create();
  if (!registry.ok()) return registry.status();
  absl::StatusOr<std::unique_ptr<KnowledgeRetrieverInterface>> retriever =
      KnowledgeRetriever::Create(embedder);
  if (!retriever.ok()) return retriever.status();

  // Push order is run order: the long-term updater runs last, so it sees the facts the flash
  // updater has just added in the same update.
  std::vector<std::unique_ptr<const MemoryUpdaterInterface>> updaters;
  // One StatusOr is reused for all three updaters; each result is moved into the list before the
  // variable is reassigned.
  absl::StatusOr<std::unique_ptr<MemoryUpdaterInterface>> updater =
      RollingSummaryUpdater::Create(llm, **registry);
  if (!updater.ok()) return updater.status();
  updaters.push_back(*std::move(updater));
  updater = FlashMemoryUpdater::Create(llm, embedder, **registry);
  if (!updater.ok()) return updater.status();
  updaters.push_back(*std::move(updater));
  updater = LongTermMemoryUpdater::Create(llm, embedder, **registry);
  if (!updater.ok()) return updater.status();
  updaters.push_back(*std::move(updater));

  return std::make_unique<LocalMemory>(std::make_unique<CompositeUpdater>(std::move(updaters)),
                                       *std::move(retriever), update_config, get_config);
}

LocalMemory::LocalMemory(std::unique_ptr<const MemoryUpdaterInterface> updater,
                         std::unique_ptr<const KnowledgeRetrieverInterface> retriever,
                         const MemoryUpdateConfig& update_config, const MemoryGetConfig& get_config)
    : updater_(std::move(updater)),
      retriever_(std::move(retriever)),
      update_config_(update_config),
      get_config_(get_config) {
  // These CHECKs abort instead of returning a status; Create never passes null, but direct callers
  // of the constructor must not either.
  CHECK(updater_ != nullptr) << "updater";
  CHECK(retriever_ != nullptr) << "retriever";
}

absl::StatusOr<MemorySnapshot> LocalMemory::UpdateMemory(const MemoryUpdateInput& input) const {
  return updater_->Execute(update_config_, input);
}

absl::StatusOr<std::vector<std::string>> LocalMemory::GetMemory(const MemoryGetInput& input) const {
  // Views into the caller's snapshot: shared pointers that own nothing.
  const std::vector<std::shared_ptr<const KnowledgeCollection>> collections = {
      std::shared_ptr<const KnowledgeCollection>(
          std::shared_ptr<const KnowledgeCollection>(),
          &input.memory_snapshot.flash_memory.knowledge_collection),
      std::shared_ptr<const KnowledgeCollection>(
          std::shared_ptr<const KnowledgeCollection>(),
          &input.memory_snapshot.long_term_memory.knowledge_collection)};
  // Flash comes first and long-term second in one list, so both are searched in a single call; the
  // views point into input and are valid only for this call.
  absl::StatusOr<std::vector<std::string>> texts =
      retriever_->RetrieveKnowledge(get_config_.retrieval_config, collections, input.events);
  // A failed retrieval returns before the summary step, so no summary is returned in that case.
  if (!texts.ok()) return texts.status();
  const std::string& summary = input.memory_snapshot.rolling_summary.summarized_text;
  // The summary goes after the retrieved texts, and only when configured and non-empty; for
  // example, {"topic"} with summary "The summary." gives {"topic", "The summary."}.
  if (get_config_.return_rolling_summary && !summary.empty()) texts->push_back(summary);
  return texts;
}

}  // namespace velkara::library
