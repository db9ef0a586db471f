/*
 * Tests the store's contract: replacing an id leaves earlier holders with the old collection, and
 * a failed embedding or a count mismatch leaves the id as it was. The empty string works as an id,
 * and looking up or removing an unknown id returns NotFound with messages that differ by a
 * trailing exclamation mark.
 */
#include "library/primitives/knowledge/knowledge_store/knowledge_store.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/primitives/knowledge/short_embedder_for_testing.h"
#include "tests/fakes/deterministic_embedder.h"

namespace velkara::library {
namespace {

using ::testing::ElementsAre;
using ::velkara::testing::DeterministicEmbedder;

// Collects the record texts in order, so assertions compare collections by text and ignore
// embeddings.
std::vector<std::string> Texts(const KnowledgeCollection& collection) {
  std::vector<std::string> texts;
  for (const KnowledgeRecord& record : collection.knowledge_records) texts.push_back(record.text);
  return texts;
}

TEST(KnowledgeStoreTest, ReplacesAnIdWhileHoldersKeepTheOldCollection) {
  KnowledgeStore store(std::make_shared<DeterministicEmbedder>());
  ASSERT_TRUE(store.CreateKnowledgeCollection({"old one", "old two"}, "faq").ok());
  absl::StatusOr<std::shared_ptr<const KnowledgeCollection>> old =
      store.GetKnowledgeCollection("faq");
  ASSERT_TRUE(old.ok()) << old.status();

  ASSERT_TRUE(store.CreateKnowledgeCollection({"new"}, "faq").ok());
  absl::StatusOr<std::shared_ptr<const KnowledgeCollection>> current =
      store.GetKnowledgeCollection("faq");
  ASSERT_TRUE(current.ok()) << current.status();
  EXPECT_THAT(Texts(**current), ElementsAre("new"));
  // `old` was taken before the second creation, so it still points to the first collection after
  // the id was swapped.
  EXPECT_THAT(Texts(**old), ElementsAre("old one", "old two"));
}

TEST(KnowledgeStoreTest, FailedCompilationKeepsWhatTheIdHeld) {
  auto embedder = std::make_shared<DeterministicEmbedder>();
  KnowledgeStore store(embedder);
  ASSERT_TRUE(store.CreateKnowledgeCollection({"kept"}, "faq").ok());
  // From here the shared embedder fails, so the second creation fails while embedding, and "faq"
  // keeps its first collection.
  embedder->FailWith(absl::UnavailableError("embedder down"));
  EXPECT_EQ(store.CreateKnowledgeCollection({"lost"}, "faq"),
            absl::UnavailableError("embedder down"));
  absl::StatusOr<std::shared_ptr<const KnowledgeCollection>> faq =
      store.GetKnowledgeCollection("faq");
  ASSERT_TRUE(faq.ok()) << faq.status();
  EXPECT_THAT(Texts(**faq), ElementsAre("kept"));

  // This embedder returns a different number of embeddings than texts, so the count check fails
  // and id "x" is never created.
  KnowledgeStore short_store(std::make_shared<testing::ShortEmbedder>());
  EXPECT_EQ(short_store.CreateKnowledgeCollection({"a", "b"}, "x"),
            absl::InternalError("Number of embeddings and records must be the same!"));
  EXPECT_EQ(short_store.GetKnowledgeCollection("x").status().code(), absl::StatusCode::kNotFound);
}

TEST(KnowledgeStoreTest, UnknownIdsHaveTwoMessages) {
  KnowledgeStore store(std::make_shared<DeterministicEmbedder>());
  ASSERT_TRUE(store.CreateKnowledgeCollection({"x"}, "").ok());  // The empty id is an id too.
  EXPECT_TRUE(store.GetKnowledgeCollection("").ok());
  EXPECT_EQ(store.GetKnowledgeCollection("gone").status(),
            absl::NotFoundError("KnowledgeCollection with id [gone] not found"));
  // Removing the empty id succeeds once; the second removal finds nothing and returns the NotFound
  // text with its exclamation mark.
  ASSERT_TRUE(store.RemoveKnowledgeCollection("").ok());
  EXPECT_EQ(store.RemoveKnowledgeCollection(""),
            absl::NotFoundError("KnowledgeCollection with id [] not found!"));
}

}  // namespace
}  // namespace velkara::library
