/*
 * Checks the shared LLM and embedder for null, then builds the local memory from them and both
 * parts of the creation config.
 */
#include "library/primitives/memory/memory_factory.h"

#include <utility>

#include "library/primitives/memory/local/local_memory.h"

namespace velkara {

absl::StatusOr<std::unique_ptr<MemoryInterface>> MemoryFactory::CreateMemory(
    std::shared_ptr<const LLMInterface> llm, std::shared_ptr<const TextEmbedderInterface> embedder,
    const MemoryCreationConfig& config) const {
  if (llm == nullptr) return absl::InvalidArgumentError("LLM is required for Memory creation!");
  if (embedder == nullptr) {
    return absl::InvalidArgumentError("Embedder is required for Memory creation!");
  }
  // Any failure from LocalMemory::Create reaches the caller unchanged.
  return library::LocalMemory::Create(std::move(llm), std::move(embedder),
                                      config.memory_update_config, config.memory_get_config);
}

}  // namespace velkara
