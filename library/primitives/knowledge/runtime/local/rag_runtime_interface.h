#ifndef VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_RUNTIME_LOCAL_RAG_RUNTIME_INTERFACE_H_
#define VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_RUNTIME_LOCAL_RAG_RUNTIME_INTERFACE_H_

// Answers a retrieval request for a list of knowledge ids.
//
// Example:
//   absl::StatusOr<std::vector<std::string>> texts = runtime->GetKnowledge(config, ids, history);

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "library/primitives/events/event.h"
#include "library/primitives/knowledge/knowledge_records.h"

namespace velkara::library {

class RagRuntimeInterface {
 public:
  virtual ~RagRuntimeInterface() = default;

  virtual absl::StatusOr<std::vector<std::string>> GetKnowledge(
      const KnowledgeGetConfig& config, const std::vector<std::string>& knowledge_ids,
      const std::vector<Event>& events) const = 0;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_RUNTIME_LOCAL_RAG_RUNTIME_INTERFACE_H_
