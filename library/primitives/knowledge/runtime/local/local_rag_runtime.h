#ifndef VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_RUNTIME_LOCAL_LOCAL_RAG_RUNTIME_H_
#define VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_RUNTIME_LOCAL_LOCAL_RAG_RUNTIME_H_

// Retrieval over the knowledge store: the collections of the requested ids, in id order, searched
// together by the knowledge retriever.
//
// Example:
//   absl::StatusOr<std::unique_ptr<LocalRagRuntime>> runtime =
//       LocalRagRuntime::Create(embedder, store);
//
// Thread-safety: thread-safe as far as the store and the embedder are.

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/primitives/knowledge/knowledge_retriever_interface.h"
#include "library/primitives/knowledge/knowledge_store/knowledge_store_interface.h"
#include "library/primitives/knowledge/runtime/local/rag_runtime_interface.h"

namespace velkara::library {

class LocalRagRuntime : public RagRuntimeInterface {
 public:
  // InvalidArgument "Embedder is required" for a null embedder.
  static absl::StatusOr<std::unique_ptr<LocalRagRuntime>> Create(
      std::shared_ptr<const TextEmbedderInterface> embedder,
      std::shared_ptr<const KnowledgeStoreInterface> knowledge_store);

  // Neither may be null.
  LocalRagRuntime(std::shared_ptr<const KnowledgeStoreInterface> knowledge_store,
                  std::unique_ptr<const KnowledgeRetrieverInterface> retriever);

  // The first id missing from the store ends the request with the store's NotFound; otherwise the
  // retriever's result over the ids' collections (an id listed twice counts twice).
  absl::StatusOr<std::vector<std::string>> GetKnowledge(
      const KnowledgeGetConfig& config, const std::vector<std::string>& knowledge_ids,
      const std::vector<Event>& events) const override;

 private:
  const std::shared_ptr<const KnowledgeStoreInterface> knowledge_store_;
  const std::unique_ptr<const KnowledgeRetrieverInterface> retriever_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_RUNTIME_LOCAL_LOCAL_RAG_RUNTIME_H_
