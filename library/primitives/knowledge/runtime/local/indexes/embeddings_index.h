#ifndef VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_RUNTIME_LOCAL_INDEXES_EMBEDDINGS_INDEX_H_
#define VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_RUNTIME_LOCAL_INDEXES_EMBEDDINGS_INDEX_H_

// Similarity search by embeddings: the query is embedded once and every record is scored by the
// dot product of its embedding with the query's; the best `top_k` records scoring at least the
// threshold are returned, best first.
//
// Example:
//   absl::StatusOr<std::unique_ptr<EmbeddingsIndex>> index = EmbeddingsIndex::Create(embedder);
//   absl::StatusOr<std::vector<std::string>> texts = (*index)->Retrieve(config, records, query);
//
// Thread-safety: immutable; concurrent retrievals are safe as far as the embedder's `Embed` is.

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/primitives/knowledge/runtime/local/indexes/index_interface.h"

namespace velkara::library {

class EmbeddingsIndex : public IndexInterface {
 public:
  // InvalidArgument "Embedder is required" for a null embedder.
  static absl::StatusOr<std::unique_ptr<EmbeddingsIndex>> Create(
      std::shared_ptr<const TextEmbedderInterface> embedder);

  // `embedder` must not be null.
  explicit EmbeddingsIndex(std::shared_ptr<const TextEmbedderInterface> embedder);

  // Embeds `query` (also when there are no records; its failure is returned unchanged) and scores
  // each record over the query's dimension d. A record with fewer than d values fails the call with
  // InvalidArgument naming the record and both lengths; longer ones are scored on their first d
  // values. Among equal scores at the cut-off the earlier record stays, and equal scores are
  // listed in record order. A `top_k` of 0 gives an empty list; a negative one no bound.
  absl::StatusOr<std::vector<std::string>> Retrieve(const RetrievalConfig& config,
                                                    const RawKnowledgeRecords& records,
                                                    const std::string& query) const override;

 private:
  const std::shared_ptr<const TextEmbedderInterface> embedder_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_RUNTIME_LOCAL_INDEXES_EMBEDDINGS_INDEX_H_
