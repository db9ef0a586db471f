#ifndef VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_RUNTIME_LOCAL_RETRIEVERS_KNOWLEDGE_RETRIEVER_H_
#define VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_RUNTIME_LOCAL_RETRIEVERS_KNOWLEDGE_RETRIEVER_H_

// Retrieval over knowledge collections: the last utterance of the conversation is the query, the
// records of all the collections are searched together (threshold and top_k apply to the combined
// set), and the texts that each index returns are listed index by index.
//
// Example:
//   absl::StatusOr<std::unique_ptr<KnowledgeRetrieverInterface>> retriever =
//       KnowledgeRetriever::Create(embedder);
//   auto texts = (*retriever)->RetrieveKnowledge(config, {collection}, history);
//
// Thread-safety: immutable; concurrent retrievals are safe as far as the embedder's `Embed` is.
// The collections must stay alive for the duration of a call.

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/primitives/knowledge/knowledge_retriever_interface.h"
#include "library/primitives/knowledge/runtime/local/indexes/index_interface.h"

namespace velkara::library {

class KnowledgeRetriever : public KnowledgeRetrieverInterface {
 public:
  // A retriever with one embeddings index over `embedder`; InvalidArgument "Embedder is required"
  // for a null embedder.
  static absl::StatusOr<std::unique_ptr<KnowledgeRetrieverInterface>> Create(
      std::shared_ptr<const TextEmbedderInterface> embedder);

  // No entry of `indexes` may be null.
  explicit KnowledgeRetriever(std::vector<std::unique_ptr<IndexInterface>>&& indexes);

  // Fails with InvalidArgument "No utterance found in the history" before anything else when the
  // events hold no speech, and with InvalidArgument for a null collection; otherwise with the
  // first failing index's status and no partial result. No collections, or no records, give an
  // empty list after the query has been embedded.
  absl::StatusOr<std::vector<std::string>> RetrieveKnowledge(
      const RetrievalConfig& config,
      const std::vector<std::shared_ptr<const KnowledgeCollection>>& collections,
      const std::vector<Event>& events) const override;

 private:
  const std::vector<std::unique_ptr<IndexInterface>> indexes_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_RUNTIME_LOCAL_RETRIEVERS_KNOWLEDGE_RETRIEVER_H_
