/*
 * Scores each record by the dot product of its embedding with the query's embedding, and returns
 * the texts of the best top_k records that score at least the threshold, best first. Create
 * rejects a null embedder with a status, while the constructor CHECKs it. Selection keeps a heap
 * ordered by RanksBefore, so its front is the weakest record kept so far; a better record replaces
 * that front, and sorting the heap at the end gives the final order.
 */
#include "library/primitives/knowledge/runtime/local/indexes/embeddings_index.h"

#include <cblas.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "library/common/logging.h"

namespace velkara::library {
namespace {

// A candidate: its position in the flattened records, which breaks ties and fetches its text, and
// its score.
struct FactScore {
  std::size_t index;
  float score;
};

// True iff `a` ranks before `b`: a higher score, or the same score and an earlier record. As a
// heap comparator this keeps the weakest selected record on top.
bool RanksBefore(const FactScore& a, const FactScore& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.index < b.index;
}

}  // namespace

absl::StatusOr<std::unique_ptr<EmbeddingsIndex>> EmbeddingsIndex::Create(
    std::shared_ptr<const TextEmbedderInterface> embedder) {
  if (embedder == nullptr) return absl::InvalidArgumentError("Embedder is required");
  return std::make_unique<EmbeddingsIndex>(std::move(embedder));
}

EmbeddingsIndex::EmbeddingsIndex(std::shared_ptr<const TextEmbedderInterface> embedder)
    : embedder_(std::move(embedder)) {
  CHECK(embedder_ != nullptr) << "embedder";
}

absl::StatusOr<std::vector<std::string>> EmbeddingsIndex::Retrieve(
    const RetrievalConfig& config, const RawKnowledgeRecords& records,
    const std::string& query) const {
  absl::StatusOr<std::vector<float>> query_embedding = embedder_->Embed(query);
  if (!query_embedding.ok()) return query_embedding.status();
  // Widened with the sign, then unsigned: a negative limit places no bound.
  const uint64_t top_k = static_cast<uint64_t>(static_cast<int64_t>(config.top_k));
  const std::size_t count = records.embeddings.size();
  VLOG(2) << "EmbeddingsIndex::Retrieve: Scoring " << count << " records.";
  // This return comes only after embedding, so an embedder failure still surfaces when there are
  // no records or top_k is 0.
  if (count == 0 || top_k == 0) return std::vector<std::string>();

  const std::size_t dimension = query_embedding->size();
  const float* query_values = query_embedding->data();
  std::vector<FactScore> heap;
  // A negative top_k has become a huge unsigned value, so the record count bounds the reservation.
  heap.reserve(static_cast<std::size_t>(std::min<uint64_t>(top_k, count)));
  for (std::size_t i = 0; i < count; ++i) {
    const std::vector<float>& embedding = *records.embeddings[i];
    if (embedding.size() < dimension) {
      return absl::InvalidArgumentError(
          absl::StrCat("Knowledge record ", i, " has an embedding of length ", embedding.size(),
                       ", shorter than the query embedding of length ", dimension, "."));
    }
    const float score =
        cblas_sdot(static_cast<int>(dimension), query_values, 1, embedding.data(), 1);
    // The threshold is inclusive: a score equal to it is kept.
    if (score < config.threshold) continue;
    if (heap.size() < top_k) {
      heap.push_back({i, score});
      std::push_heap(heap.begin(), heap.end(), RanksBefore);
    } else if (score > heap.front().score) {
      std::pop_heap(heap.begin(), heap.end(), RanksBefore);
      heap.back() = {i, score};
      std::push_heap(heap.begin(), heap.end(), RanksBefore);
    }
  }
  // Sorting by RanksBefore gives best first: scores 0.9, 0.6, 0.95 with top_k 2 give records 2,
  // then 0.
  std::sort_heap(heap.begin(), heap.end(), RanksBefore);
  std::vector<std::string> texts;
  texts.reserve(heap.size());
  // The same index reaches the text, because texts and embeddings are filled in step.
  for (const FactScore& selected : heap) texts.push_back(*records.texts[selected.index]);
  return texts;
}

}  // namespace velkara::library
