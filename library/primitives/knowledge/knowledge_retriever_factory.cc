/*
 * Builds the host's retriever by handing the embedder to the local library retriever's Create,
 * whose status, including the null-embedder failure, passes back unchanged.
 */
#include "library/primitives/knowledge/knowledge_retriever_factory.h"

#include <utility>

#include "library/primitives/knowledge/runtime/local/retrievers/knowledge_retriever.h"

namespace velkara {

absl::StatusOr<std::unique_ptr<KnowledgeRetrieverInterface>>
KnowledgeRetrieverFactory::CreateKnowledgeRetriever(
    std::shared_ptr<const TextEmbedderInterface> embedder) const {
  return library::KnowledgeRetriever::Create(std::move(embedder));
}

}  // namespace velkara
