#ifndef VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_RUNTIME_LOCAL_INDEXES_INDEX_INTERFACE_H_
#define VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_RUNTIME_LOCAL_INDEXES_INDEX_INTERFACE_H_

// A search over the records of the collections of one retrieval.
//
// Example:
//   RawKnowledgeRecords records;
//   records.Append(*collection);
//   absl::StatusOr<std::vector<std::string>> texts = index->Retrieve(config, records, "hello");

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "library/primitives/knowledge/knowledge_records.h"

namespace velkara::library {

// A flattened, non-owning view of the records of several collections: `texts[i]` and
// `embeddings[i]` point into the same record. The collections must outlive the view.
struct RawKnowledgeRecords {
  std::vector<const std::string*> texts;
  std::vector<const std::vector<float>*> embeddings;

  // Adds the records of `collection` in their order.
  void Append(const KnowledgeCollection& collection) {
    for (const KnowledgeRecord& record : collection.knowledge_records) {
      texts.push_back(&record.text);
      embeddings.push_back(&record.embedding);
    }
  }
};

// Implementations are immutable; `Retrieve` is as thread-safe as what they call.
class IndexInterface {
 public:
  virtual ~IndexInterface() = default;

  // The texts of the records that best match `query`, best first, within `config`'s limits.
  virtual absl::StatusOr<std::vector<std::string>> Retrieve(const RetrievalConfig& config,
                                                            const RawKnowledgeRecords& records,
                                                            const std::string& query) const = 0;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_RUNTIME_LOCAL_INDEXES_INDEX_INTERFACE_H_
