#ifndef VELKARA_LIBRARY_PRIMITIVES_MEMORY_LOCAL_UPDATERS_FLASH_MEMORY_FLASH_MEMORY_UPDATER_H_
#define VELKARA_LIBRARY_PRIMITIVES_MEMORY_LOCAL_UPDATERS_FLASH_MEMORY_FLASH_MEMORY_UPDATER_H_

// Keeps flash memory: has the LLM extract short facts with their topics from the recent
// utterances, embeds them, appends them to the stored facts and then drops every fact that a later
// fact repeats (dot product of the embeddings at or above the similarity threshold), so the newest
// of a group of repeats survives.
//
// Example:
//   auto updater = FlashMemoryUpdater::Create(llm, embedder, *provider);
//   absl::StatusOr<MemorySnapshot> next = (*updater)->Execute(config, {events, snapshot});
//
// Thread-safety: immutable; `Execute` may run on any number of threads.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/statusor.h"
#include "library/common/text/prompts/builtin_prompts_provider.h"
#include "library/common/text/prompts/jinja_compiler.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/llm/llm_interface.h"
#include "library/primitives/memory/memory_updater_interface.h"

namespace velkara::library {

class FlashMemoryUpdater : public MemoryUpdaterInterface {
 public:
  static absl::StatusOr<std::unique_ptr<MemoryUpdaterInterface>> Create(
      std::shared_ptr<const LLMInterface> llm,
      std::shared_ptr<const TextEmbedderInterface> embedder,
      const PromptTemplateProvisionInterface& provider);

  FlashMemoryUpdater(std::shared_ptr<const LLMInterface> llm,
                     std::shared_ptr<const TextEmbedderInterface> embedder,
                     std::unique_ptr<JinjaCompiler> prompt_builder);

  absl::StatusOr<MemorySnapshot> Execute(const MemoryUpdateConfig& config,
                                         const MemoryUpdateInput& input) const override;

  // One exchange with the LLM and the parsing of its answer.
  absl::StatusOr<std::vector<KnowledgeRecord>> ExtractFlashMemories(
      const std::string& dialogue, const absl::flat_hash_set<std::string_view>& topics,
      const TextGenerationConfig& config, int max_facts, int max_topics_per_memory) const;

  // The facts and topics of an answer, embedded in one batch. A negative `max_facts` is no limit;
  // `max_topics_per_memory` of 0 or less is none.
  absl::StatusOr<std::vector<KnowledgeRecord>> ParseLlmFlashMemoryExtractionOutput(
      std::string&& answer, int max_facts, int max_topics_per_memory) const;

 private:
  const std::shared_ptr<const LLMInterface> llm_;
  const std::shared_ptr<const TextEmbedderInterface> embedder_;
  const std::unique_ptr<JinjaCompiler> prompt_builder_;
};

// Drops every record that a later record repeats: a dot product of their embeddings of at least
// `threshold`. All embeddings must have one length ("Inconsistent embedding dimensions."
// otherwise); embeddings of length 0 have products of 0. The products are computed a block of rows
// at a time, so memory stays bounded whatever the number of records.
absl::StatusOr<std::vector<KnowledgeRecord>> DropRepeatedFacts(std::vector<KnowledgeRecord> records,
                                                               float threshold);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_MEMORY_LOCAL_UPDATERS_FLASH_MEMORY_FLASH_MEMORY_UPDATER_H_
