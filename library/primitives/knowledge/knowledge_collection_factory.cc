/*
 * Turns texts into a knowledge collection by embedding them in one batch and pairing each text
 * with the vector at its index. The const-reference overload copies the texts and forwards to the
 * rvalue one, which moves both texts and vectors into the records.
 */
#include "library/primitives/knowledge/knowledge_collection_factory.h"

#include <cstddef>
#include <utility>

#include "absl/status/status.h"

namespace velkara {

absl::StatusOr<KnowledgeCollection> KnowledgeCollectionFactory::CreateKnowledgeCollection(
    const TextEmbedderInterface& embedder, const std::vector<std::string>& texts) const {
  return CreateKnowledgeCollection(embedder, std::vector<std::string>(texts));
}

absl::StatusOr<KnowledgeCollection> KnowledgeCollectionFactory::CreateKnowledgeCollection(
    const TextEmbedderInterface& embedder, std::vector<std::string>&& texts) const {
  absl::StatusOr<std::vector<std::vector<float>>> embeddings = embedder.EmbedBatch(texts);
  if (!embeddings.ok()) return embeddings.status();
  // A count mismatch would pair texts with the wrong vectors or run past the end, so it fails
  // instead of building a partial collection.
  if (embeddings->size() != texts.size()) {
    return absl::InternalError("Number of embeddings and records must be the same!");
  }
  KnowledgeCollection collection;
  collection.knowledge_records.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    collection.knowledge_records.push_back(
        KnowledgeRecord{.text = std::move(texts[i]), .embedding = std::move((*embeddings)[i])});
  }
  return collection;
}

}  // namespace velkara
