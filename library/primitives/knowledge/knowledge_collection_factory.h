#ifndef VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_KNOWLEDGE_COLLECTION_FACTORY_H_
#define VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_KNOWLEDGE_COLLECTION_FACTORY_H_

// Embeds texts into a knowledge collection: one batch embedding of all of them, one record per
// text in input order, metadata empty.
//
// Example:
//   absl::StatusOr<KnowledgeCollection> collection =
//       KnowledgeCollectionFactory().CreateKnowledgeCollection(*embedder, {"a", "b"});
//
// Thread-safety: stateless; any thread may call it.

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/primitives/knowledge/knowledge_records.h"

namespace velkara {

class KnowledgeCollectionFactory {
 public:
  virtual ~KnowledgeCollectionFactory() = default;

  // Calls `embedder.EmbedBatch` once with all `texts` (also when there are none) and returns its
  // failure unchanged; Internal "Number of embeddings and records must be the same!" when it
  // returns another number of vectors. Never returns a partial collection. Copies the texts.
  virtual absl::StatusOr<KnowledgeCollection> CreateKnowledgeCollection(
      const TextEmbedderInterface& embedder, const std::vector<std::string>& texts) const;

  // As above; moves the texts into the records.
  virtual absl::StatusOr<KnowledgeCollection> CreateKnowledgeCollection(
      const TextEmbedderInterface& embedder, std::vector<std::string>&& texts) const;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_KNOWLEDGE_COLLECTION_FACTORY_H_
