/*
 * Answers a knowledge request by loading the collection of each id from the store, in the ids'
 * order, and passing them with the events to a retriever that Create builds over the embedder. A
 * null embedder fails in that retriever's Create, and the constructor CHECKs that neither the
 * store nor the retriever is null. The store is queried again on every request.
 */
#include "library/primitives/knowledge/runtime/local/local_rag_runtime.h"

#include <utility>

#include "library/common/logging.h"
#include "library/primitives/knowledge/runtime/local/retrievers/knowledge_retriever.h"

namespace velkara::library {

absl::StatusOr<std::unique_ptr<LocalRagRuntime>> LocalRagRuntime::Create(
    std::shared_ptr<const TextEmbedderInterface> embedder,
    std::shared_ptr<const KnowledgeStoreInterface> knowledge_store) {
  absl::StatusOr<std::unique_ptr<KnowledgeRetrieverInterface>> retriever =
      KnowledgeRetriever::Create(std::move(embedder));
  if (!retriever.ok()) return retriever.status();
  return std::make_unique<LocalRagRuntime>(std::move(knowledge_store), *std::move(retriever));
}

LocalRagRuntime::LocalRagRuntime(std::shared_ptr<const KnowledgeStoreInterface> knowledge_store,
                                 std::unique_ptr<const KnowledgeRetrieverInterface> retriever)
    : knowledge_store_(std::move(knowledge_store)), retriever_(std::move(retriever)) {
  CHECK(knowledge_store_ != nullptr) << "knowledge_store";
  CHECK(retriever_ != nullptr) << "retriever";
}

absl::StatusOr<std::vector<std::string>> LocalRagRuntime::GetKnowledge(
    const KnowledgeGetConfig& config, const std::vector<std::string>& knowledge_ids,
    const std::vector<Event>& events) const {
  std::vector<std::shared_ptr<const KnowledgeCollection>> collections;
  collections.reserve(knowledge_ids.size());
  // The first failing lookup ends the request with the store's status, and the collections fetched
  // before it are dropped.
  for (const std::string& id : knowledge_ids) {
    absl::StatusOr<std::shared_ptr<const KnowledgeCollection>> collection =
        knowledge_store_->GetKnowledgeCollection(id);
    if (!collection.ok()) return collection.status();
    collections.push_back(*std::move(collection));
  }
  // Only the retrieval part of the config reaches the retriever.
  return retriever_->RetrieveKnowledge(config.retrieval_config, collections, events);
}

}  // namespace velkara::library
