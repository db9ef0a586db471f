#ifndef VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_KNOWLEDGE_STORE_KNOWLEDGE_STORE_INTERFACE_H_
#define VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_KNOWLEDGE_STORE_KNOWLEDGE_STORE_INTERFACE_H_

// Embedded knowledge collections by knowledge id.
//
// Example:
//   store->CreateKnowledgeCollection({"a", "b"}, "faq");
//   absl::StatusOr<std::shared_ptr<const KnowledgeCollection>> faq =
//       store->GetKnowledgeCollection("faq");

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "library/primitives/knowledge/knowledge_records.h"

namespace velkara::library {

class KnowledgeStoreInterface {
 public:
  virtual ~KnowledgeStoreInterface() = default;

  // Embeds `texts` and stores them as the collection of `knowledge_id`, replacing what it held.
  virtual absl::Status CreateKnowledgeCollection(std::vector<std::string>&& texts,
                                                 const std::string& knowledge_id) = 0;

  virtual absl::StatusOr<std::shared_ptr<const KnowledgeCollection>> GetKnowledgeCollection(
      const std::string& knowledge_id) const = 0;

  virtual absl::Status RemoveKnowledgeCollection(const std::string& knowledge_id) = 0;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_KNOWLEDGE_STORE_KNOWLEDGE_STORE_INTERFACE_H_
