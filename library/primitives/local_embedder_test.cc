// The safety checker and the intent compiler and matcher over the factory-made local embedder, on a
// tiny generated BERT-style model: the scores must be those of the embedder's own vectors.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "library/embeddings/text_embedder/text_embedder_factory.h"
#include "library/primitives/intents/intent_compiler_factory.h"
#include "library/primitives/intents/intent_matcher_factory.h"
#include "library/primitives/intents/local/local_intent_matcher.h"
#include "library/primitives/safety_checker/safety_checker_factory.h"
#include "tools/tiny_models/tiny_llm.h"

namespace velkara {
namespace {

// One embedder is built for the whole suite, from a model file generated once into the test temp
// directory.
class LocalEmbedderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string path =
        (std::filesystem::path(::testing::TempDir()) / "primitives_embedding.gguf").string();
    velkara::testing::TinyLlmOptions options;
    options.kind = velkara::testing::TinyLlmKind::kEmbedding;
    ASSERT_TRUE(velkara::testing::MakeTinyLlm(path, options).ok());
    auto embedder = TextEmbedderFactory().CreateTextEmbedder(LocalTextEmbedderConfig{path});
    ASSERT_TRUE(embedder.ok()) << embedder.status();
    // The factory's owning result becomes a shared pointer to const, the form that the
    // safety-checker, compiler and matcher factories take.
    embedder_ = std::shared_ptr<const TextEmbedderInterface>(*std::move(embedder));
  }
  // Releasing the shared embedder here ends its life with the suite rather than at static
  // destruction.
  static void TearDownTestSuite() { embedder_.reset(); }

  static std::shared_ptr<const TextEmbedderInterface> embedder_;
};

std::shared_ptr<const TextEmbedderInterface> LocalEmbedderTest::embedder_;

TEST_F(LocalEmbedderTest, SafetyScoreIsTheLogisticOfTheEmbedding) {
  // A failing ASSERT in SetUpTestSuite only returns from that function, so embedder_ can still be
  // null here.
  ASSERT_NE(embedder_, nullptr);
  const std::string text = "a text to check";
  auto embedding = embedder_->Embed(text);
  ASSERT_TRUE(embedding.ok()) << embedding.status();
  const std::string path = ::testing::TempDir() + "/local_embedder_weights.json";
  // Writes one class, "violence", with intercept 0.5, weight 2 on dimension 0 and an unsafe
  // threshold of 0; embedding_dim is taken from the embedder's own vector length.
  std::ofstream(path) << absl::StrCat(R"({"embedding_dim": )", embedding->size(),
                                      R"(, "classes": {"violence": {"intercept": 0.5,
                                      "thresholds": {"unsafe": 0}, "weights": {"0": 2}}}})");
  auto checker = SafetyCheckerFactory().CreateSafetyChecker(embedder_, {path});
  ASSERT_TRUE(checker.ok()) << checker.status();
  auto response = (*checker)->CheckSafety(CheckSafetyInput{text}, std::nullopt);
  ASSERT_TRUE(response.ok()) << response.status();
  // With an unsafe threshold of 0, exactly one detected topic is expected.
  ASSERT_EQ(response->detected_topics.size(), 1u);
  // raw is the linear score; for example, (*embedding)[0] = 0.25 gives raw = 2 * 0.25 + 0.5 = 1.0,
  // and the expected confidence is 1 - 1/(1 + e^-1) ≈ 0.269.
  const float raw = 2.0f * (*embedding)[0] + 0.5f;
  EXPECT_NEAR(response->detected_topics[0].confidence, 1.0f - 1.0f / (1.0f + std::exp(-raw)), 1e-5);
}

TEST_F(LocalEmbedderTest, IntentScoresAreCosinesOfTheEmbeddings) {
  ASSERT_NE(embedder_, nullptr);
  auto compiler = IntentCompilerFactory().CreateIntentCompiler(embedder_);
  ASSERT_TRUE(compiler.ok()) << compiler.status();
  auto compiled = (*compiler)->CompileIntents(
      {{"greet", {"Hello there!", "good morning"}}, {"food", {"I am hungry"}}});
  ASSERT_TRUE(compiled.ok()) << compiled.status();
  auto phrase_vectors = embedder_->EmbedBatch({"hello there", "good morning", "i am hungry"});
  ASSERT_TRUE(phrase_vectors.ok());
  // Only index 1, "good morning", is compared; it reads the same with or without lowercasing or
  // punctuation removal, so the check does not depend on how the compiler treats "Hello there!".
  EXPECT_EQ((*compiled)[0].phrase_embeddings[1], (*phrase_vectors)[1]);

  IntentMatcherCreationConfig config;
  // -1 is the lowest value a cosine can take, and top_n_intents = 2 covers both compiled intents.
  config.matcher_config.embedding = EmbeddingMatcherConfig{-1.0f};
  config.matcher_config.top_n_intents = 2;
  config.compiled_intents = *compiled;
  auto matcher = IntentMatcherFactory().CreateIntentMatcher(embedder_, config);
  ASSERT_TRUE(matcher.ok()) << matcher.status();
  const std::string query = "what is for dinner";
  auto matches = (*matcher)->MatchIntents(IntentMatcherInput{query}, std::nullopt);
  ASSERT_TRUE(matches.ok()) << matches.status();
  auto query_vector = embedder_->Embed(query);
  ASSERT_TRUE(query_vector.ok());
  for (const IntentMatch& match : *matches) {
    // Any name other than "greet" is taken as "food", the second compiled intent.
    const CompiledIntent& intent = match.intent_name == "greet" ? (*compiled)[0] : (*compiled)[1];
    // best starts at 0, so the expected score is the highest cosine between the query and the
    // intent's phrases, and never below 0; for example, cosines 0.2 and 0.6 expect 0.6.
    float best = 0.0f;
    for (const auto& v : intent.phrase_embeddings) {
      best =
          std::max(best, *library::LocalIntentMatcher::CalculateCosineSimilarity(*query_vector, v));
    }
    EXPECT_FLOAT_EQ(match.score, best) << match.intent_name;
  }
}

}  // namespace
}  // namespace velkara
