#include "library/primitives/knowledge/runtime/local/retrievers/knowledge_retriever.h"

#include <cstddef>
#include <iterator>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "library/common/logging.h"
#include "library/common/thread_end.h"
#include "library/primitives/events/event_history.h"
#include "library/primitives/knowledge/runtime/local/indexes/embeddings_index.h"

namespace velkara::library {
namespace {

// The flattened view of one retrieval, in storage that the calling thread keeps between
// retrievals. The view holds two pointers per record; allocating it afresh for every retrieval
// costs new pages from the system each time, which for large collections takes longer than the
// scoring. What a thread keeps is 16 bytes per record of its largest retrieval, a small fraction of
// the records themselves. A nested retrieval on the same thread gets storage of its own.
class ScratchView {
 public:
  ScratchView()
      : owns_cache_(!cache_in_use_),
        view_(owns_cache_ ? &PerThread<Cache>::Get().records : &local_) {
    cache_in_use_ = true;
  }
  ~ScratchView() {
    if (!owns_cache_) return;
    view_->texts.clear();
    view_->embeddings.clear();
    cache_in_use_ = false;
  }
  ScratchView(const ScratchView&) = delete;
  ScratchView& operator=(const ScratchView&) = delete;

  RawKnowledgeRecords& view() { return *view_; }

 private:
  // The thread's storage; freed when the thread ends, also when its first retrieval comes in one
  // of its own thread-end clean-ups, where a C++ thread-local's would never be destroyed.
  struct Cache {
    RawKnowledgeRecords records;
  };
  static thread_local bool cache_in_use_;

  const bool owns_cache_;
  RawKnowledgeRecords local_;
  RawKnowledgeRecords* const view_;
};

thread_local bool ScratchView::cache_in_use_ = false;

}  // namespace

absl::StatusOr<std::unique_ptr<KnowledgeRetrieverInterface>> KnowledgeRetriever::Create(
    std::shared_ptr<const TextEmbedderInterface> embedder) {
  absl::StatusOr<std::unique_ptr<EmbeddingsIndex>> index =
      EmbeddingsIndex::Create(std::move(embedder));
  if (!index.ok()) return index.status();
  std::vector<std::unique_ptr<IndexInterface>> indexes;
  indexes.push_back(*std::move(index));
  return std::make_unique<KnowledgeRetriever>(std::move(indexes));
}

KnowledgeRetriever::KnowledgeRetriever(std::vector<std::unique_ptr<IndexInterface>>&& indexes)
    : indexes_(std::move(indexes)) {
  for (const std::unique_ptr<IndexInterface>& index : indexes_) CHECK(index != nullptr) << "index";
}

absl::StatusOr<std::vector<std::string>> KnowledgeRetriever::RetrieveKnowledge(
    const RetrievalConfig& config,
    const std::vector<std::shared_ptr<const KnowledgeCollection>>& collections,
    const std::vector<Event>& events) const {
  absl::StatusOr<std::string> query = EventHistory::GetLastUtterance(events);
  if (!query.ok()) return query.status();

  std::size_t count = 0;
  for (std::size_t i = 0; i < collections.size(); ++i) {
    if (collections[i] == nullptr) {
      return absl::InvalidArgumentError(absl::StrCat("Knowledge collection ", i, " is null."));
    }
    count += collections[i]->knowledge_records.size();
  }
  ScratchView scratch;
  RawKnowledgeRecords& records = scratch.view();
  records.texts.reserve(count);
  records.embeddings.reserve(count);
  for (const std::shared_ptr<const KnowledgeCollection>& collection : collections) {
    records.Append(*collection);
  }
  VLOG(1) << "KnowledgeRetriever::RetrieveKnowledge: " << collections.size() << " collections, "
          << count << " records.";

  std::vector<std::string> texts;
  for (const std::unique_ptr<IndexInterface>& index : indexes_) {
    absl::StatusOr<std::vector<std::string>> found = index->Retrieve(config, records, *query);
    if (!found.ok()) return found.status();
    if (texts.empty()) {
      texts = *std::move(found);
    } else {
      texts.insert(texts.end(), std::make_move_iterator(found->begin()),
                   std::make_move_iterator(found->end()));
    }
  }
  return texts;
}

}  // namespace velkara::library
