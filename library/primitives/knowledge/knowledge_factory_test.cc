/*
 * Exercises each path of the factory: the embedder check for local creation, local limits reaching
 * retrieval, the remote key check, and a configuration variant left without a value.
 */
#include "library/primitives/knowledge/knowledge_factory.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/fakes/deterministic_embedder.h"

namespace velkara {
namespace {

using ::testing::ElementsAre;
using ::velkara::testing::DeterministicEmbedder;

TEST(KnowledgeFactoryTest, LocalNeedsAnEmbedderInsideTheOptional) {
  const absl::Status required =
      absl::InvalidArgumentError("Embedder is required for Knowledge creation!");
  // An empty optional and an optional holding a null pointer must give the same error.
  EXPECT_EQ(KnowledgeFactory().CreateKnowledge(std::nullopt, LocalKnowledgeConfig{}).status(),
            required);
  EXPECT_EQ(
      KnowledgeFactory()
          .CreateKnowledge(std::shared_ptr<const TextEmbedderInterface>(), LocalKnowledgeConfig{})
          .status(),
      required);
}

TEST(KnowledgeFactoryTest, LocalUsesTheConfiguredLimits) {
  auto embedder = std::make_shared<DeterministicEmbedder>(2);
  embedder->Set("query", {1, 0});
  embedder->Set("strong", {0.9f, 0});
  embedder->Set("medium", {0.6f, 0});
  embedder->Set("weak", {0.55f, 0});
  LocalKnowledgeConfig config;
  // Only "strong" is expected back, so the threshold and the top_k of 1 set here must reach the
  // local knowledge's retrieval.
  config.knowledge_get_config.retrieval_config = {.threshold = 0.58f, .top_k = 1};
  absl::StatusOr<std::unique_ptr<KnowledgeInterface>> knowledge =
      KnowledgeFactory().CreateKnowledge(embedder, config);
  ASSERT_TRUE(knowledge.ok()) << knowledge.status();
  ASSERT_TRUE((*knowledge)->CompileKnowledge("k", {"weak", "medium", "strong"}).ok());
  const std::vector<std::string> ids = {"k"};
  const std::vector<Event> events = {Event{AgentSpeech{"player", "query"}}};
  absl::StatusOr<std::vector<std::string>> found =
      (*knowledge)->GetKnowledge({.knowledge_ids = ids, .events = events});
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_THAT(*found, ElementsAre("strong"));
}

TEST(KnowledgeFactoryTest, RemoteChecksItsKeyAndIgnoresTheEmbedder) {
  // The default remote config has an empty key, so the key check fails while no embedder is given
  // at all.
  EXPECT_EQ(KnowledgeFactory().CreateKnowledge(std::nullopt, RemoteKnowledgeConfig{}).status(),
            absl::InvalidArgumentError("Velkara API key is empty!"));
}

TEST(KnowledgeFactoryTest, AConfigurationWithoutValueIsInvalid) {
  KnowledgeCreationConfig config = LocalKnowledgeConfig{};
  // Converting to the remote config always throws, which aborts the emplace after the old value is
  // gone.
  struct Throws {
    operator RemoteKnowledgeConfig() const { throw 1; }
  };
  try {
    config.emplace<RemoteKnowledgeConfig>(Throws());
  } catch (int) {
  }
  // Without this state the final fallback in the factory cannot be reached.
  ASSERT_TRUE(config.valueless_by_exception());
  EXPECT_EQ(KnowledgeFactory()
                .CreateKnowledge(std::make_shared<DeterministicEmbedder>(), config)
                .status(),
            absl::InvalidArgumentError("Invalid knowledge config!"));
}

}  // namespace
}  // namespace velkara
