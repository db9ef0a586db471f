/*
 * Tests that compiling intents through `IntentCompilerFactory` or `LocalIntentCompiler::Create`
 * normalises each phrase, embeds every phrase of every intent in one batch call in
 * intent-then-phrase order, and hands the vectors back to each intent in phrase order. It also
 * covers inputs that leave nothing to embed, a compiler built without an embedder, and failures
 * from normalisation, the embedder, a null embedder and a batch that returns too few vectors.
 */
#include "library/primitives/intents/local/local_intent_compiler.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/primitives/intents/intent_compiler_factory.h"
#include "tests/fakes/deterministic_embedder.h"

namespace velkara::library {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::velkara::testing::DeterministicEmbedder;

// Returns one vector too few.
class ShortEmbedder : public DeterministicEmbedder {
 public:
  // Drops the last vector of a successful batch, so a batch of two texts comes back with one
  // vector.
  absl::StatusOr<std::vector<std::vector<float>>> EmbedBatch(
      const std::vector<std::string>& texts) const override {
    auto vectors = DeterministicEmbedder::EmbedBatch(texts);
    // An error from the base embedder is passed on untouched; only a successful result is
    // shortened.
    if (vectors.ok()) vectors->pop_back();
    return vectors;
  }
};

TEST(LocalIntentCompilerTest, OneBatchOfNormalisedPhrasesHandedOutInOrder) {
  auto embedder = std::make_shared<DeterministicEmbedder>(2);
  embedder->Set("hi there", {1, 0});
  embedder->Set("hello", {2, 0});
  embedder->Set("bye", {3, 0});
  auto compiler = IntentCompilerFactory().CreateIntentCompiler(embedder);
  ASSERT_TRUE(compiler.ok()) << compiler.status();
  auto compiled =
      (*compiler)->CompileIntents({{"Greet!", {"Hi, there", "HELLO"}}, {"bye", {"Bye."}}});
  ASSERT_TRUE(compiled.ok()) << compiled.status();
  // All three phrases of both intents go out in a single batch, not one call per intent.
  EXPECT_EQ(embedder->calls(), 1);
  // The batch holds phrases in intent order and then in phrase order, which is how the vectors are
  // split back per intent.
  EXPECT_THAT(embedder->texts(), ElementsAre("hi there", "hello", "bye"));
  ASSERT_EQ(compiled->size(), 2u);
  EXPECT_EQ((*compiled)[0].name, "Greet!");
  EXPECT_THAT((*compiled)[0].normalized_phrases, ElementsAre("hi there", "hello"));
  EXPECT_THAT((*compiled)[0].phrase_embeddings,
              ElementsAre(std::vector<float>{1, 0}, std::vector<float>{2, 0}));
  EXPECT_THAT((*compiled)[1].phrase_embeddings, ElementsAre(std::vector<float>{3, 0}));
}

TEST(LocalIntentCompilerTest, NothingToEmbedCallsNoEmbedder) {
  auto embedder = std::make_shared<DeterministicEmbedder>(2);
  auto compiler = LocalIntentCompiler::Create(embedder);
  ASSERT_TRUE(compiler.ok());
  auto empty = (*compiler)->CompileIntents({});
  ASSERT_TRUE(empty.ok());
  EXPECT_THAT(*empty, IsEmpty());
  // Intents with no phrases are still compiled, keep their names, and get empty embedding lists.
  auto no_phrases = (*compiler)->CompileIntents({{"a", {}}, {"b", {}}});
  ASSERT_TRUE(no_phrases.ok());
  EXPECT_EQ(no_phrases->size(), 2u);
  EXPECT_THAT((*no_phrases)[1].phrase_embeddings, IsEmpty());
  // Neither an empty intent list nor intents without phrases reach the embedder.
  EXPECT_EQ(embedder->calls(), 0);

  // A compiler made without an embedder still normalises phrases but attaches no embeddings.
  auto plain = IntentCompilerFactory().CreateIntentCompiler();
  ASSERT_TRUE(plain.ok());
  auto compiled = (*plain)->CompileIntents({{"a", {"One", "!!!"}}});
  ASSERT_TRUE(compiled.ok());
  // "!!!" normalises to an empty string without an error, while a phrase that is already empty
  // fails (see the Failures test).
  EXPECT_THAT((*compiled)[0].normalized_phrases, ElementsAre("one", ""));
  EXPECT_THAT((*compiled)[0].phrase_embeddings, IsEmpty());
}

TEST(LocalIntentCompilerTest, Failures) {
  auto embedder = std::make_shared<DeterministicEmbedder>(2);
  auto compiler = LocalIntentCompiler::Create(embedder);
  ASSERT_TRUE(compiler.ok());
  // One empty phrase anywhere fails the whole compilation, before anything is embedded.
  EXPECT_EQ((*compiler)->CompileIntents({{"a", {"x"}}, {"b", {"y", ""}}}).status(),
            absl::InvalidArgumentError("Cannot normalize empty text"));
  // The normalisation check runs over all phrases first, so the embedder was never called.
  EXPECT_EQ(embedder->calls(), 0);
  embedder->FailWith(absl::UnavailableError("down"));
  // An embedder error is returned as the compilation status, unchanged.
  EXPECT_EQ((*compiler)->CompileIntents({{"a", {"x"}}}).status(), absl::UnavailableError("down"));

  EXPECT_EQ(IntentCompilerFactory().CreateIntentCompiler(nullptr).status(),
            absl::InvalidArgumentError("Embedder cannot be null."));

  auto short_compiler = LocalIntentCompiler::Create(std::make_shared<ShortEmbedder>());
  ASSERT_TRUE(short_compiler.ok());
  // A batch with fewer vectors than phrases (one for two here) is reported as an internal error.
  EXPECT_EQ((*short_compiler)->CompileIntents({{"a", {"x", "y"}}}).status().code(),
            absl::StatusCode::kInternal);
}

}  // namespace
}  // namespace velkara::library
