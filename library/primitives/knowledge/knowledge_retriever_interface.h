#ifndef VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_KNOWLEDGE_RETRIEVER_INTERFACE_H_
#define VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_KNOWLEDGE_RETRIEVER_INTERFACE_H_

// Similarity retrieval over knowledge collections that the caller holds.
//
// Example:
//   absl::StatusOr<std::vector<std::string>> texts =
//       retriever->RetrieveKnowledge(RetrievalConfig{}, {facts, summaries}, history);

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "library/primitives/events/event.h"
#include "library/primitives/knowledge/knowledge_records.h"

namespace velkara {

class KnowledgeRetrieverInterface {
 public:
  virtual ~KnowledgeRetrieverInterface() = default;

  // The texts of the records of all `collections`, searched together, that best match the last
  // utterance of `events`, best first.
  virtual absl::StatusOr<std::vector<std::string>> RetrieveKnowledge(
      const RetrievalConfig& config,
      const std::vector<std::shared_ptr<const KnowledgeCollection>>& collections,
      const std::vector<Event>& events) const = 0;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_KNOWLEDGE_RETRIEVER_INTERFACE_H_
