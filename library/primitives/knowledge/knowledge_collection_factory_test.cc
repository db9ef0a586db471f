/*
 * Checks that texts pair with their own vectors in input order. Also checks that an empty input
 * still calls the embedder once, and that an embedder failure or a short result gives no
 * collection.
 */
#include "library/primitives/knowledge/knowledge_collection_factory.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/primitives/knowledge/short_embedder_for_testing.h"
#include "tests/fakes/deterministic_embedder.h"

namespace velkara {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::velkara::testing::DeterministicEmbedder;

TEST(KnowledgeCollectionFactoryTest, PairsTextsWithTheirEmbeddingsInOrder) {
  DeterministicEmbedder embedder(2);
  embedder.Set("a", {1, 0});
  embedder.Set("b", {0, 1});
  // The input order, b then a, is the reverse of the Set order. Finding "b" first with (0, 1)
  // shows that records follow the input's positions.
  const std::vector<std::string> texts = {"b", "a"};
  absl::StatusOr<KnowledgeCollection> collection =
      KnowledgeCollectionFactory().CreateKnowledgeCollection(embedder, texts);
  ASSERT_TRUE(collection.ok()) << collection.status();
  ASSERT_EQ(collection->knowledge_records.size(), 2u);
  EXPECT_EQ(collection->knowledge_records[0].text, "b");
  EXPECT_THAT(collection->knowledge_records[0].embedding, ElementsAre(0, 1));
  EXPECT_EQ(collection->knowledge_records[1].text, "a");
  EXPECT_THAT(collection->knowledge_records[1].embedding, ElementsAre(1, 0));
  EXPECT_THAT(collection->knowledge_records[1].metadata, IsEmpty());
  // All texts go through a single EmbedBatch call.
  EXPECT_EQ(embedder.calls(), 1);
}

// The embedder is called even with nothing to embed, so the collection is empty but its status
// comes from the embedder.
TEST(KnowledgeCollectionFactoryTest, NoTextsStillAskTheEmbedderOnce) {
  DeterministicEmbedder embedder;
  absl::StatusOr<KnowledgeCollection> collection =
      KnowledgeCollectionFactory().CreateKnowledgeCollection(embedder, std::vector<std::string>());
  ASSERT_TRUE(collection.ok()) << collection.status();
  EXPECT_THAT(collection->knowledge_records, IsEmpty());
  EXPECT_EQ(embedder.calls(), 1);
}

TEST(KnowledgeCollectionFactoryTest, FailuresGiveNoCollection) {
  DeterministicEmbedder failing;
  // The embedder's own status passes through unchanged, with no wrapping.
  failing.FailWith(absl::UnavailableError("down"));
  EXPECT_EQ(KnowledgeCollectionFactory().CreateKnowledgeCollection(failing, {"a"}).status(),
            absl::UnavailableError("down"));

  // For three texts this embedder yields a count that differs, which gives the mismatch error.
  testing::ShortEmbedder short_embedder;
  EXPECT_EQ(KnowledgeCollectionFactory()
                .CreateKnowledgeCollection(short_embedder, {"a", "b", "c"})
                .status(),
            absl::InternalError("Number of embeddings and records must be the same!"));
}

}  // namespace
}  // namespace velkara
