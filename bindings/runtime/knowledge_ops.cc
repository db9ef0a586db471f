/*
 * Adapts the knowledge library to the host's exports: each function returns a newly allocated
 * object that the caller takes over. Collection creation turns any failure into a logged empty
 * collection. Retrieval boxes the retriever's status-or-result unchanged, so a failure there
 * reaches the host.
 */
#include "bindings/runtime/knowledge_ops.h"

#include <utility>

#include "library/common/logging.h"

namespace velkara::bindings {

KnowledgeCollection* NewKnowledgeCollection(const KnowledgeCollectionFactory& factory,
                                            const std::shared_ptr<TextEmbedderInterface>* embedder,
                                            const std::vector<std::string>& texts) {
  constexpr char kExport[] = "velkara_KnowledgeCollectionFactory_CreateKnowledgeCollection";
  // Covers both a NULL holder and a holder with no embedder, so the factory is never given a null
  // reference.
  if (embedder == nullptr || *embedder == nullptr) {
    LOG(ERROR) << kExport << ": the embedder holder holds no embedder; empty collection";
    return new KnowledgeCollection();
  }
  absl::StatusOr<KnowledgeCollection> collection =
      factory.CreateKnowledgeCollection(**embedder, texts);
  if (!collection.ok()) {
    LOG(ERROR) << kExport << ": " << collection.status() << "; empty collection";
    return new KnowledgeCollection();
  }
  // Moves the collection out of the StatusOr rather than copying it.
  return new KnowledgeCollection(*std::move(collection));
}

absl::StatusOr<std::vector<std::string>>* RetrieveKnowledge(
    const KnowledgeRetrieverInterface& retriever, const RetrievalConfig& config,
    const std::vector<KnowledgeCollection>& collections, const std::vector<Event>& events) {
  std::vector<std::shared_ptr<const KnowledgeCollection>> shared;
  shared.reserve(collections.size());
  for (const KnowledgeCollection& collection : collections) {
    // Owns nothing: the host's vector outlives the call, and the retriever keeps no share.
    shared.emplace_back(&collection, [](const KnowledgeCollection*) {});
  }
  return new absl::StatusOr<std::vector<std::string>>(
      retriever.RetrieveKnowledge(config, shared, events));
}

}  // namespace velkara::bindings
