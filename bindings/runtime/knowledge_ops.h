#ifndef VELKARA_BINDINGS_RUNTIME_KNOWLEDGE_OPS_H_
#define VELKARA_BINDINGS_RUNTIME_KNOWLEDGE_OPS_H_

// The behaviour behind the knowledge exports that is more than a call: the collection factory's
// answer as the plain collection the host receives, and retrieval over the host's collections.

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/primitives/events/event.h"
#include "library/primitives/knowledge/knowledge_collection_factory.h"
#include "library/primitives/knowledge/knowledge_records.h"
#include "library/primitives/knowledge/knowledge_retriever_interface.h"

namespace velkara::bindings {

// The embedder a holder argument holds; NULL is an empty reference.
inline std::shared_ptr<const TextEmbedderInterface> SharedOrEmpty(
    const std::shared_ptr<TextEmbedderInterface>* embedder) {
  return embedder == nullptr ? nullptr : *embedder;
}

// A new collection of `texts` embedded by `embedder`. The export has no way to report a failure:
// a failure (also a NULL or empty embedder) gives an empty collection and an ERROR line with the
// status, never a silent empty success.
KnowledgeCollection* NewKnowledgeCollection(const KnowledgeCollectionFactory& factory,
                                            const std::shared_ptr<TextEmbedderInterface>* embedder,
                                            const std::vector<std::string>& texts);

// A new box of `retriever`'s answer over the host's collections, in the host's order. The
// retriever keeps nothing of its collections past the call, so each is shared with it for the
// call's length without being copied.
absl::StatusOr<std::vector<std::string>>* RetrieveKnowledge(
    const KnowledgeRetrieverInterface& retriever, const RetrievalConfig& config,
    const std::vector<KnowledgeCollection>& collections, const std::vector<Event>& events);

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_KNOWLEDGE_OPS_H_
