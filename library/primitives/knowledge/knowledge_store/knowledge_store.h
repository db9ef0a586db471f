#ifndef VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_KNOWLEDGE_STORE_KNOWLEDGE_STORE_H_
#define VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_KNOWLEDGE_STORE_KNOWLEDGE_STORE_H_

// The in-memory knowledge store: knowledge id to an embedded, immutable collection. Any string,
// the empty one included, is an id.
//
// Example:
//   KnowledgeStore store(embedder);
//   store.CreateKnowledgeCollection({"Paris is in France."}, "geo");
//
// A collection handed out by a lookup lives on until its last holder releases it, so a retrieval
// in progress is unaffected by a later replacement or removal of its id.
//
// Thread-safety: thread-safe. Texts are embedded outside the lock; only the map update is taken
// under it, so lookups do not wait for an embedding.

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/primitives/knowledge/knowledge_collection_factory.h"
#include "library/primitives/knowledge/knowledge_store/knowledge_store_interface.h"

namespace velkara::library {

class KnowledgeStore : public KnowledgeStoreInterface {
 public:
  // `embedder` must not be null.
  explicit KnowledgeStore(std::shared_ptr<const TextEmbedderInterface> embedder);

  // Embeds all `texts` in one batch, then stores the collection under `knowledge_id`. A failure
  // (the embedder's status, or Internal "Number of embeddings and records must be the same!")
  // leaves the store as it was.
  absl::Status CreateKnowledgeCollection(std::vector<std::string>&& texts,
                                         const std::string& knowledge_id) override;

  // NotFound "KnowledgeCollection with id [<id>] not found" for an unknown id.
  absl::StatusOr<std::shared_ptr<const KnowledgeCollection>> GetKnowledgeCollection(
      const std::string& knowledge_id) const override;

  // NotFound "KnowledgeCollection with id [<id>] not found!" for an unknown id.
  absl::Status RemoveKnowledgeCollection(const std::string& knowledge_id) override;

 private:
  const std::shared_ptr<const TextEmbedderInterface> embedder_;
  const KnowledgeCollectionFactory factory_;
  mutable std::shared_mutex mu_;
  absl::flat_hash_map<std::string, std::shared_ptr<const KnowledgeCollection>> collections_
      ABSL_GUARDED_BY(mu_);
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_KNOWLEDGE_STORE_KNOWLEDGE_STORE_H_
