#ifndef VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_KNOWLEDGE_FACTORY_H_
#define VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_KNOWLEDGE_FACTORY_H_

// Creates a knowledge base from its creation configuration: local knowledge over a text embedder,
// or a client of the remote knowledge service.
//
// Example:
//   absl::StatusOr<std::unique_ptr<KnowledgeInterface>> knowledge =
//       KnowledgeFactory().CreateKnowledge(embedder, LocalKnowledgeConfig{});
//
// Thread-safety: stateless; any thread may call it.

#include <memory>
#include <optional>

#include "absl/status/statusor.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/primitives/knowledge/knowledge_interface.h"
#include "library/primitives/knowledge/knowledge_records.h"

namespace velkara {

class KnowledgeFactory {
 public:
  virtual ~KnowledgeFactory() = default;

  // Local: InvalidArgument "Embedder is required for Knowledge creation!" unless `embedder` holds
  // a non-null pointer. Remote: `embedder` is not looked at. A configuration without a value:
  // InvalidArgument "Invalid knowledge config!". Creation failures are returned unchanged.
  virtual absl::StatusOr<std::unique_ptr<KnowledgeInterface>> CreateKnowledge(
      std::optional<std::shared_ptr<const TextEmbedderInterface>> embedder,
      const KnowledgeCreationConfig& config) const;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_KNOWLEDGE_FACTORY_H_
