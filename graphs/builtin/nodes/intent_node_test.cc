// The intent node on the factory's matcher (exact and embedding stages) over the remote embedder on
// a loopback embedding service.
#include "graphs/builtin/nodes/intent_node.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "graphs/builtin/nodes/primitive_services_for_testing.h"
#include "gtest/gtest.h"
#include "library/primitives/intents/intent_matcher_factory.h"

namespace velkara::graphs {
namespace {

using ::testing::ElementsAre;
using ::testing::FieldsAre;
using ::testing::IsEmpty;

// Fixture over the shared primitive services: `EmbedAs` sets the vector the embedder returns next,
// `EmbeddedTexts` lists the texts sent for embedding, and `FailEmbeddings` makes embedding calls
// fail.
class IntentNodeTest : public velkara::testing::PrimitiveServicesTest {
 protected:
  // Two compiled intents, each with one phrase and one unit-length embedding, built with a
  // creation-time threshold of 0.5. On failure the expectation records the status and null is
  // returned.
  std::shared_ptr<const IntentMatcherInterface> Matcher() {
    IntentMatcherCreationConfig creation;
    creation.matcher_config.embedding = EmbeddingMatcherConfig{0.5f};
    creation.compiled_intents = {{"greet", {"hello"}, {{1.0f, 0.0f}}},
                                 {"food", {"i am hungry"}, {{0.6f, 0.8f}}}};
    absl::StatusOr<std::unique_ptr<IntentMatcherInterface>> matcher =
        IntentMatcherFactory().CreateIntentMatcher(Embedder(), creation);
    EXPECT_TRUE(matcher.ok()) << matcher.status();
    return matcher.ok() ? std::shared_ptr<const IntentMatcherInterface>(*std::move(matcher))
                        : nullptr;
  }

  // The node's own execution config, which sets the similarity threshold and how many intents are
  // kept.
  static IntentNodeExecutionConfig Config(float threshold, int top_n) {
    IntentNodeExecutionConfig config;
    config.matcher_config.embedding = EmbeddingMatcherConfig{threshold};
    config.matcher_config.top_n_intents = top_n;
    return config;
  }

  // Runs the node on one `Text` and reads back `MatchedIntents`. A failed call or a result of
  // another type records a failure and yields an empty list, so the caller's matcher fails instead
  // of dereferencing.
  static std::vector<IntentMatch> Matches(const Node& node, const std::string& text) {
    absl::StatusOr<std::shared_ptr<BaseData>> result = node.Process({std::make_shared<Text>(text)});
    EXPECT_TRUE(result.ok()) << result.status();
    if (!result.ok()) return {};
    auto matches = std::dynamic_pointer_cast<MatchedIntents>(*result);
    EXPECT_NE(matches, nullptr);
    return matches == nullptr ? std::vector<IntentMatch>{} : matches->intent_matches();
  }
};

TEST_F(IntentNodeTest, AnswersWithTheMatchersListInItsOrder) {
  std::shared_ptr<IntentNode> node = IntentNode::Create("intents", Matcher(), Config(0.5f, 2));
  // The exact stage decides before anything is embedded.
  EXPECT_THAT(Matches(*node, "Hello!"), ElementsAre(FieldsAre("greet", 1.0f)));
  // The exact match on "hello" means the embedder was never called.
  EXPECT_THAT(EmbeddedTexts(), IsEmpty());

  // Scores follow the dot product with each intent vector: (0.6, 0.8)·(0.6, 0.8) = 1.0 for food
  // and (0.6, 0.8)·(1, 0) = 0.6 for greet. Both reach 0.5, and top-n 2 keeps both, highest first.
  EmbedAs({0.6f, 0.8f});
  EXPECT_THAT(Matches(*node, "feed me"),
              ElementsAre(FieldsAre("food", 1.0f), FieldsAre("greet", 0.6f)));
  EXPECT_THAT(EmbeddedTexts(), ElementsAre("feed me"));

  // Nothing scores above zero: an empty answer, not an error.
  EmbedAs({0.0f, -1.0f});
  // The scores are (0, -1)·(1, 0) = 0 and (0, -1)·(0.6, 0.8) = -0.8, so neither reaches the 0.5
  // threshold.
  EXPECT_THAT(Matches(*node, "the weather"), IsEmpty());
}

// The node keeps its own copy of the config. Had the edits taken effect, threshold 0 and top-n 5
// would also have returned greet at 0.6.
TEST_F(IntentNodeTest, TheHostChangingItsConfigAfterCreationChangesNothing) {
  IntentNodeExecutionConfig config = Config(0.7f, 1);
  std::shared_ptr<IntentNode> node = IntentNode::Create("intents", Matcher(), config);
  // `Config` always sets `embedding`, so dereferencing it here is valid.
  config.matcher_config.embedding->similarity_threshold = 0.0f;
  config.matcher_config.top_n_intents = 5;
  EmbedAs({0.6f, 0.8f});
  EXPECT_THAT(Matches(*node, "feed me"), ElementsAre(FieldsAre("food", 1.0f)));
}

// The same text is run through the matcher directly and through the node, and the two statuses
// must be equal.
TEST_F(IntentNodeTest, TheMatchersFailureIsTheResultVerbatim) {
  std::shared_ptr<const IntentMatcherInterface> matcher = Matcher();
  std::shared_ptr<IntentNode> node = IntentNode::Create("intents", matcher, Config(0.5f, 1));
  // "feed me" misses the exact stage, so the request reaches the embedding call and fails there.
  FailEmbeddings(grpc::Status(grpc::StatusCode::UNAVAILABLE, "embedding service down"));
  const std::string text = "feed me";
  const absl::Status direct =
      matcher->MatchIntents(IntentMatcherInput{text}, std::nullopt).status();
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(node->Process({std::make_shared<Text>(text)}).status(), direct);
}

// Each rejection has a fixed message that names the node id given to `Create`.
TEST_F(IntentNodeTest, RefusesOtherInputs) {
  std::shared_ptr<IntentNode> node = IntentNode::Create("intents", Matcher(), Config(0.5f, 1));
  EXPECT_EQ(node->Process({std::make_shared<Text>("a"), std::make_shared<Text>("b")}).status(),
            absl::InvalidArgumentError("Too many inputs for node: intents. Expected at most 1"));
  EXPECT_EQ(node->Process({std::make_shared<Json>(nullptr)}).status(),
            absl::InvalidArgumentError(
                "Input type mismatch or missing required input for node: intents"));
  EXPECT_EQ(node->Process(std::shared_ptr<Text>()).status(),
            absl::InvalidArgumentError("Null input for node: intents"));
}

// The threadsafe style runs the death test in a freshly started process. The expected message must
// mention `intent_matcher`.
TEST(IntentNodeDeathTest, ANullMatcherStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(IntentNode::Create("intents", nullptr, IntentNodeExecutionConfig{}),
               "intent_matcher");
}

}  // namespace
}  // namespace velkara::graphs
