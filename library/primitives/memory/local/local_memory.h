#ifndef VELKARA_LIBRARY_PRIMITIVES_MEMORY_LOCAL_LOCAL_MEMORY_H_
#define VELKARA_LIBRARY_PRIMITIVES_MEMORY_LOCAL_LOCAL_MEMORY_H_

// Memory computed in this process: an update runs the rolling-summary, flash-memory and long-term
// updaters in that order; a retrieval searches the snapshot's facts and topic summaries together
// for the last utterance and, when configured, appends the rolling summary.
//
// Example:
//   auto memory = LocalMemory::Create(llm, embedder, update_config, get_config);
//   absl::StatusOr<MemorySnapshot> next = (*memory)->UpdateMemory({events, snapshot});
//
// Thread-safety: immutable; both operations may run on any number of threads.

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/llm/llm_interface.h"
#include "library/primitives/knowledge/knowledge_retriever_interface.h"
#include "library/primitives/memory/memory_interface.h"
#include "library/primitives/memory/memory_updater_interface.h"

namespace velkara::library {

class LocalMemory : public MemoryInterface {
 public:
  static absl::StatusOr<std::unique_ptr<MemoryInterface>> Create(
      std::shared_ptr<const LLMInterface> llm,
      std::shared_ptr<const TextEmbedderInterface> embedder,
      const MemoryUpdateConfig& update_config, const MemoryGetConfig& get_config);

  LocalMemory(std::unique_ptr<const MemoryUpdaterInterface> updater,
              std::unique_ptr<const KnowledgeRetrieverInterface> retriever,
              const MemoryUpdateConfig& update_config, const MemoryGetConfig& get_config);

  absl::StatusOr<std::vector<std::string>> GetMemory(const MemoryGetInput& input) const override;
  absl::StatusOr<MemorySnapshot> UpdateMemory(const MemoryUpdateInput& input) const override;

 private:
  const std::unique_ptr<const MemoryUpdaterInterface> updater_;
  const std::unique_ptr<const KnowledgeRetrieverInterface> retriever_;
  const MemoryUpdateConfig update_config_;
  const MemoryGetConfig get_config_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_MEMORY_LOCAL_LOCAL_MEMORY_H_
