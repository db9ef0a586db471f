#ifndef VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_KNOWLEDGE_RETRIEVER_FACTORY_H_
#define VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_KNOWLEDGE_RETRIEVER_FACTORY_H_

// Creates the knowledge retriever for the host.
//
// Example:
//   auto retriever = KnowledgeRetrieverFactory().CreateKnowledgeRetriever(embedder);
//
// Thread-safety: stateless; any thread may call it.

#include <memory>

#include "absl/status/statusor.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/primitives/knowledge/knowledge_retriever_interface.h"

namespace velkara {

class KnowledgeRetrieverFactory {
 public:
  virtual ~KnowledgeRetrieverFactory() = default;

  // A retriever over `embedder`; InvalidArgument "Embedder is required" for a null one.
  virtual absl::StatusOr<std::unique_ptr<KnowledgeRetrieverInterface>> CreateKnowledgeRetriever(
      std::shared_ptr<const TextEmbedderInterface> embedder) const;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_KNOWLEDGE_RETRIEVER_FACTORY_H_
