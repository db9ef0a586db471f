#ifndef VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_KNOWLEDGE_INTERFACE_H_
#define VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_KNOWLEDGE_INTERFACE_H_

// A knowledge base: texts compiled under a knowledge id, retrieved for the last utterance of a
// conversation, removed by id. Local knowledge keeps them in memory; the remote client keeps them
// in the knowledge service.
//
// Example:
//   knowledge->CompileKnowledge("knowledge/faq", {"Opening hours are 9 to 5."});
//   std::vector<std::string> ids = {"knowledge/faq"};
//   absl::StatusOr<std::vector<std::string>> texts =
//       knowledge->GetKnowledge({.knowledge_ids = ids, .events = history});

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "library/primitives/events/event.h"
#include "library/primitives/knowledge/knowledge_records.h"

namespace velkara {

// The arguments of one retrieval, by reference: both vectors must outlive the call.
struct KnowledgeGetInput {
  const std::vector<std::string>& knowledge_ids;
  // The conversation; its last utterance is the query.
  const std::vector<Event>& events;
};

// Every operation is const and thread-safe: one knowledge base is shared by nodes and the host.
class KnowledgeInterface {
 public:
  virtual ~KnowledgeInterface() = default;

  // The texts of the named knowledge that are relevant to the last utterance of `input.events`.
  virtual absl::StatusOr<std::vector<std::string>> GetKnowledge(
      const KnowledgeGetInput& input) const = 0;

  // Stores `records` as the knowledge of `knowledge_id`; returns a copy of the texts stored.
  virtual absl::StatusOr<std::vector<std::string>> CompileKnowledge(
      const std::string& knowledge_id, const std::vector<std::string>& records) const = 0;

  // Cuts `file` into chunks of sentences, stores them under `knowledge_id` and returns them.
  virtual absl::StatusOr<std::vector<std::string>> CompileKnowledge(const std::string& knowledge_id,
                                                                    const File& file) const = 0;

  virtual absl::Status RemoveKnowledge(const std::string& knowledge_id) const = 0;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_KNOWLEDGE_INTERFACE_H_
