#ifndef VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_RUNTIME_LOCAL_RAG_RUNTIME_FACTORY_H_
#define VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_RUNTIME_LOCAL_RAG_RUNTIME_FACTORY_H_

// Creates the retrieval runtime of local knowledge; only the local form exists.
//
// Example:
//   auto runtime = RagRuntimeFactory().Create(embedder, store);
//
// Thread-safety: stateless; any thread may call it.

#include <memory>

#include "absl/status/statusor.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/primitives/knowledge/knowledge_store/knowledge_store_interface.h"
#include "library/primitives/knowledge/runtime/local/rag_runtime_interface.h"

namespace velkara::library {

class RagRuntimeFactoryInterface {
 public:
  virtual ~RagRuntimeFactoryInterface() = default;

  virtual absl::StatusOr<std::unique_ptr<RagRuntimeInterface>> Create(
      std::shared_ptr<const TextEmbedderInterface> embedder,
      std::shared_ptr<const KnowledgeStoreInterface> knowledge_store) const = 0;
};

class RagRuntimeFactory : public RagRuntimeFactoryInterface {
 public:
  // A local runtime over the store; InvalidArgument when either argument is null.
  absl::StatusOr<std::unique_ptr<RagRuntimeInterface>> Create(
      std::shared_ptr<const TextEmbedderInterface> embedder,
      std::shared_ptr<const KnowledgeStoreInterface> knowledge_store) const override;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_RUNTIME_LOCAL_RAG_RUNTIME_FACTORY_H_
