#ifndef VELKARA_LIBRARY_PRIMITIVES_MEMORY_MEMORY_FACTORY_H_
#define VELKARA_LIBRARY_PRIMITIVES_MEMORY_MEMORY_FACTORY_H_

// Creates conversation memory over a shared LLM and text embedder.
//
// Example:
//   absl::StatusOr<std::unique_ptr<MemoryInterface>> memory =
//       MemoryFactory().CreateMemory(llm, embedder, MemoryCreationConfig{});
//
// Thread-safety: stateless.

#include <memory>

#include "absl/status/statusor.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/llm/llm_interface.h"
#include "library/primitives/memory/memory_interface.h"

namespace velkara {

class MemoryFactory {
 public:
  virtual ~MemoryFactory() = default;

  // InvalidArgument for a null LLM (tested first) or embedder.
  virtual absl::StatusOr<std::unique_ptr<MemoryInterface>> CreateMemory(
      std::shared_ptr<const LLMInterface> llm,
      std::shared_ptr<const TextEmbedderInterface> embedder,
      const MemoryCreationConfig& config) const;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_PRIMITIVES_MEMORY_MEMORY_FACTORY_H_
