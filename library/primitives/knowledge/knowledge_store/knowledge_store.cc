/*
 * Keeps each knowledge id's embedded collection in a map behind a reader-writer mutex. Creation
 * embeds the texts and builds a collection with no lock held, then swaps it in under an exclusive
 * lock. Lookups share the lock and hand out shared pointers, and removal erases under the
 * exclusive lock.
 */
#include "library/primitives/knowledge/knowledge_store/knowledge_store.h"

#include <mutex>
#include <utility>

#include "absl/strings/str_cat.h"
#include "library/common/logging.h"

namespace velkara::library {

KnowledgeStore::KnowledgeStore(std::shared_ptr<const TextEmbedderInterface> embedder)
    : embedder_(std::move(embedder)) {
  // Every creation dereferences the embedder, so a null one is rejected here, at construction,
  // rather than at first use.
  CHECK(embedder_ != nullptr) << "embedder";
}

absl::Status KnowledgeStore::CreateKnowledgeCollection(std::vector<std::string>&& texts,
                                                       const std::string& knowledge_id) {
  VLOG(1) << "KnowledgeStore::CreateKnowledgeCollection: " << texts.size() << " texts.";
  absl::StatusOr<KnowledgeCollection> collection =
      factory_.CreateKnowledgeCollection(*embedder_, std::move(texts));
  if (!collection.ok()) return collection.status();
  std::shared_ptr<const KnowledgeCollection> stored =
      std::make_shared<const KnowledgeCollection>(*std::move(collection));
  {
    std::unique_lock lock(mu_);
    collections_[knowledge_id].swap(stored);
  }
  // `stored` now holds the replaced collection, if any; it is released here, outside the lock.
  return absl::OkStatus();
}

absl::StatusOr<std::shared_ptr<const KnowledgeCollection>> KnowledgeStore::GetKnowledgeCollection(
    const std::string& knowledge_id) const {
  std::shared_lock lock(mu_);
  auto it = collections_.find(knowledge_id);
  if (it == collections_.end()) {
    return absl::NotFoundError(
        absl::StrCat("KnowledgeCollection with id [", knowledge_id, "] not found"));
  }
  return it->second;
}

absl::Status KnowledgeStore::RemoveKnowledgeCollection(const std::string& knowledge_id) {
  std::shared_ptr<const KnowledgeCollection> removed;
  {
    std::unique_lock lock(mu_);
    auto it = collections_.find(knowledge_id);
    if (it == collections_.end()) {
      return absl::NotFoundError(
          absl::StrCat("KnowledgeCollection with id [", knowledge_id, "] not found!"));
    }
    // Moving the pointer out before the erase means that, if this was the last holder, the
    // collection is destroyed when `removed` leaves scope after the lock is released, not while
    // readers and writers wait.
    removed = std::move(it->second);
    collections_.erase(it);
  }
  return absl::OkStatus();
}

}  // namespace velkara::library
