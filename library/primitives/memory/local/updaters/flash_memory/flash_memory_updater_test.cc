/*
 * Tests the flash memory updater end to end with a scripted LLM and a deterministic embedder, and
 * checks DropRepeatedFacts against a plain pairwise scan. The prompt template renders as the
 * dialogue, a "|" and then the topics, so tests read what was asked by splitting the recorded
 * prompt at the first "|". Several tests set a threshold of 2 so that deduplication is not
 * expected to drop anything and only parsing is checked.
 */
#include "library/primitives/memory/local/updaters/flash_memory/flash_memory_updater.h"

#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/primitives/memory/dialogue_for_testing.h"
#include "library/primitives/memory/template_provider_for_testing.h"
#include "tests/fakes/deterministic_embedder.h"
#include "tests/fakes/scripted_llm.h"

namespace velkara::library {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using ::velkara::testing::DeterministicEmbedder;
using ::velkara::testing::Dialogue;
using ::velkara::testing::DialogueLines;
using ::velkara::testing::OneTemplateProvider;
using ::velkara::testing::Pieces;
using ::velkara::testing::PromptOf;
using ::velkara::testing::ScriptedLLM;

class FlashMemoryUpdaterTest : public ::testing::Test {
 protected:
  // Each test builds a fresh updater, LLM and embedder, so the recorded calls belong to that test
  // alone.
  FlashMemoryUpdaterTest() {
    OneTemplateProvider provider("flash_memory_updater", "{{dialogue_history}}|{{topics}}");
    auto created = FlashMemoryUpdater::Create(llm_, embedder_, provider);
    EXPECT_TRUE(created.ok()) << created.status();
    updater_ = *std::move(created);
  }

  // Puts the settings into an otherwise default config and runs over a generated dialogue of
  // `utterances` events, four by default.
  absl::StatusOr<MemorySnapshot> Run(const FlashMemoryConfig& settings,
                                     const MemorySnapshot& snapshot, int utterances = 4) {
    MemoryUpdateConfig config;
    config.flash_memory_config = settings;
    std::vector<Event> events = Dialogue(utterances);
    return updater_->Execute(config, {events, snapshot});
  }

  static std::vector<std::string> Texts(const MemorySnapshot& snapshot) {
    std::vector<std::string> texts;
    for (const auto& record : snapshot.flash_memory.knowledge_collection.knowledge_records) {
      texts.push_back(record.text);
    }
    return texts;
  }

  // Starts with no queued answers; each test queues the answers it needs with AddAnswer before
  // running.
  std::shared_ptr<ScriptedLLM> llm_ =
      std::make_shared<ScriptedLLM>(std::vector<absl::StatusOr<std::string>>{}, nullptr);
  std::shared_ptr<DeterministicEmbedder> embedder_ = std::make_shared<DeterministicEmbedder>(3);
  std::unique_ptr<MemoryUpdaterInterface> updater_;
};

TEST_F(FlashMemoryUpdaterTest, BelowTheCutOffNothingIsAsked) {
  MemorySnapshot snapshot;
  snapshot.flash_memory.knowledge_collection.knowledge_records = {{"old", {1, 0, 0}, {}}};
  // Three utterances against a cut-off of 4 return the stored record untouched, and the LLM is
  // never asked.
  absl::StatusOr<MemorySnapshot> out = Run({.dialogue_cutoff_size = 4}, snapshot, 3);
  ASSERT_TRUE(out.ok());
  EXPECT_THAT(Texts(*out), ElementsAre("old"));
  EXPECT_TRUE(llm_->calls().empty());
}

TEST_F(FlashMemoryUpdaterTest, HistoryTurnsChooseTheDialogue) {
  // With 10 utterances, 0 history turns start the slice at 10, so the prompt begins with the "|";
  // 6 turns give the slice [4, 10).
  ASSERT_TRUE(Run({.n_history_turns = 0}, {}, 10).ok());
  ASSERT_TRUE(Run({.n_history_turns = 6}, {}, 10).ok());
  ASSERT_EQ(llm_->calls().size(), 2u);
  EXPECT_THAT(PromptOf(llm_->calls()[0]), ::testing::StartsWith("|"));
  EXPECT_THAT(PromptOf(llm_->calls()[1]), ::testing::StartsWith(DialogueLines(4, 10) + "|"));
}

TEST_F(FlashMemoryUpdaterTest, OffersTheBaseTopicsAndTheStoredOnesOnce) {
  MemorySnapshot snapshot;
  snapshot.flash_memory.knowledge_collection.knowledge_records = {
      {"a", {1, 0, 0}, {"gardening", "travel"}}, {"b", {0, 1, 0}, {"gardening"}}};
  // Both stored records share "gardening", and "travel" also appears among the base topics, yet
  // every topic is offered exactly once.
  ASSERT_TRUE(Run({.memories_similarity_threshold = 2}, snapshot).ok());
  std::string prompt = PromptOf(llm_->calls().at(0));
  std::vector<std::string> offered = absl::StrSplit(prompt.substr(prompt.find('|') + 1), ',');
  std::vector<std::string> expected = {
      "tech",       "health",     "finance",     "career",       "education", "relationships",
      "travel",     "food",       "politics",    "science",      "sports",    "entertainment",
      "philosophy", "business",   "environment", "culture",      "family",    "housing",
      "fitness",    "psychology", "art",         "music",        "fashion",   "pets",
      "weather",    "shopping",   "hobbies",     "productivity", "security",  "ethics",
      "religion",   "gardening"};
  EXPECT_THAT(offered, UnorderedElementsAreArray(expected));
}

TEST_F(FlashMemoryUpdaterTest, ParsesFactsAndTopics) {
  // Lines without both markers, such as "Here:" and "Nothing else.", yield nothing. Topics are
  // trimmed, lowercased and rid of empty pieces and repeats.
  llm_->AddAnswer(Pieces({"Here:\nFact: Likes tea Topic:  Travel ,FOOD,,travel\n",
                          "fact: lower markers topic: Music\n",
                          "Fact: one Topic: a Fact: two Topic: b\nNothing else."}));
  absl::StatusOr<MemorySnapshot> out =
      Run({.memories_similarity_threshold = 2, .max_flash_memory = -1}, {});
  ASSERT_TRUE(out.ok()) << out.status();
  const auto& records = out->flash_memory.knowledge_collection.knowledge_records;
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].text, "Likes tea");
  EXPECT_THAT(records[0].metadata, ElementsAre("travel", "food"));
  EXPECT_EQ(records[0].embedding, embedder_->Derived("Likes tea"));
  EXPECT_EQ(records[1].text, "lower markers");
  EXPECT_THAT(records[1].metadata, ElementsAre("music"));
  // The first topic text runs to the end of the line and swallows the second fact.
  EXPECT_EQ(records[2].text, "one");
  // The swallowed topics text is lowercased as a whole and holds no comma, so it stays one topic.
  EXPECT_THAT(records[2].metadata, ElementsAre("a fact: two topic: b"));
  // All three facts go to the embedder in a single batch call.
  EXPECT_EQ(embedder_->calls(), 1);
}

TEST_F(FlashMemoryUpdaterTest, LimitsFactsAndTopics) {
  const std::string answer = "Fact: f1 Topic: a, b\nFact: f2 Topic: c\nFact: f3 Topic: d";
  llm_->AddAnswer(Pieces({answer}));
  llm_->AddAnswer(Pieces({answer}));
  // max_flash_memory 2 stops before f3, and max_topics_per_memory 1 keeps only "a" of "a, b".
  absl::StatusOr<MemorySnapshot> two = Run(
      {.memories_similarity_threshold = 2, .max_flash_memory = 2, .max_topics_per_memory = 1}, {});
  ASSERT_TRUE(two.ok());
  EXPECT_THAT(Texts(*two), ElementsAre("f1", "f2"));
  EXPECT_THAT(two->flash_memory.knowledge_collection.knowledge_records[0].metadata,
              ElementsAre("a"));

  // None extracted, and the embedder is not called, yet the stored facts are still deduplicated.
  MemorySnapshot stored;
  stored.flash_memory.knowledge_collection.knowledge_records = {{"x", {1, 0, 0}, {}},
                                                                {"y", {1, 0, 0}, {}}};
  const int embedder_calls = embedder_->calls();
  absl::StatusOr<MemorySnapshot> none =
      Run({.memories_similarity_threshold = 0.9f, .max_flash_memory = 0}, stored);
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(Texts(*none), ElementsAre("y"));
  EXPECT_EQ(embedder_->calls(), embedder_calls);
}

TEST_F(FlashMemoryUpdaterTest, RepeatsLeaveOnlyTheNewest) {
  MemorySnapshot snapshot;
  snapshot.flash_memory.knowledge_collection.knowledge_records = {
      {"A1", {1, 0, 0}, {}}, {"B", {0, 1, 0}, {}}, {"A2", {1, 0, 0}, {}}};
  // A1 and A2 have a product of 1, so the older A1 goes, while B, orthogonal to both, stays.
  absl::StatusOr<MemorySnapshot> out = Run({.memories_similarity_threshold = 0.9f}, snapshot);
  ASSERT_TRUE(out.ok());
  EXPECT_THAT(Texts(*out), ElementsAre("B", "A2"));

  snapshot.flash_memory.knowledge_collection.knowledge_records = {
      {"p", {1, 1, 0}, {}}, {"q", {0, 1, 1}, {}}, {"r", {1, 0, 1}, {}}};
  // At threshold 0 every pair has a product of 1. q repeats p and r repeats q, and r has no later
  // record, so only r remains.
  out = Run({.memories_similarity_threshold = 0}, snapshot);
  ASSERT_TRUE(out.ok());
  EXPECT_THAT(Texts(*out), ElementsAre("r"));
}

TEST_F(FlashMemoryUpdaterTest, UnequalDimensionsFail) {
  MemorySnapshot snapshot;
  snapshot.flash_memory.knowledge_collection.knowledge_records = {{"old", {1, 0}, {}}};
  llm_->AddAnswer(Pieces({"Fact: new Topic: t"}));
  // The stored embedding has length 2, and the new fact's embedding from the fixture's embedder
  // has a different length, so the whole update fails.
  EXPECT_EQ(Run({.max_flash_memory = 1}, snapshot).status(),
            absl::InvalidArgumentError("Inconsistent embedding dimensions."));
}

TEST_F(FlashMemoryUpdaterTest, EmptyEmbeddingsHaveProductsOfZero) {
  MemorySnapshot snapshot;
  snapshot.flash_memory.knowledge_collection.knowledge_records = {
      {"a", {}, {}}, {"b", {}, {}}, {"c", {}, {}}};
  // Empty embeddings give products of 0, which is below 0.5, so nothing is dropped.
  absl::StatusOr<MemorySnapshot> out = Run({.memories_similarity_threshold = 0.5f}, snapshot);
  ASSERT_TRUE(out.ok());
  EXPECT_THAT(Texts(*out), ElementsAre("a", "b", "c"));
  // At threshold 0 the check 0 >= 0 holds, so every record but the last is dropped.
  out = Run({.memories_similarity_threshold = 0}, snapshot);
  ASSERT_TRUE(out.ok());
  EXPECT_THAT(Texts(*out), ElementsAre("c"));
}

TEST_F(FlashMemoryUpdaterTest, MegabyteAnswerLine) {
  const std::string fact(1 << 20, 'x');
  llm_->AddAnswer(Pieces({"Fact: " + fact + " Topic: Travel"}));
  // The megabyte fact comes through whitespace collapsing, matching and embedding whole.
  absl::StatusOr<MemorySnapshot> out = Run({.max_flash_memory = 5}, {});
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(Texts(*out).size(), 1u);
  EXPECT_EQ(Texts(*out)[0], fact);
}

TEST_F(FlashMemoryUpdaterTest, LlmAndEmbedderFailuresFailTheUpdate) {
  // An answer that fails partway fails the whole update with the LLM's status instead of being
  // parsed.
  llm_->AddAnswer(Pieces({"Fact: ", absl::DataLossError("cut")}));
  EXPECT_EQ(Run({.max_flash_memory = 5}, {}).status(), absl::DataLossError("cut"));
  llm_->AddAnswer(Pieces({"Fact: f Topic: t"}));
  // With a good answer, a failing embedder's status becomes the update's status.
  embedder_->FailWith(absl::UnavailableError("no embedder"));
  EXPECT_EQ(Run({.max_flash_memory = 5}, {}).status(), absl::UnavailableError("no embedder"));
}

TEST(DropRepeatedFactsTest, BlockwiseProductsMatchThePlainPairwiseScan) {
  // Enough records that the products are computed in several blocks.
  constexpr int kRecords = 3000;
  // 3000 records give blocks of 1398 rows (4194304 / 3000), so the products span three blocks.
  std::mt19937 random(7);
  // Small integer components make every dot product exact in float, so BLAS and the reference
  // agree exactly; the largest product, 12, lies above the threshold of 6.
  std::uniform_int_distribution<int> component(-2, 2);
  std::vector<KnowledgeRecord> records(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    records[i].text = std::to_string(i);
    for (int k = 0; k < 3; ++k)
      records[i].embedding.push_back(static_cast<float>(component(random)));
  }
  const float threshold = 6;
  std::vector<std::string> expected;
  for (int i = 0; i < kRecords; ++i) {
    bool repeated = false;
    // The reference drops record i at its first later record whose product reaches the threshold,
    // the same rule DropRepeatedFacts applies.
    for (int k = i + 1; k < kRecords && !repeated; ++k) {
      float dot = 0;
      for (int c = 0; c < 3; ++c) dot += records[i].embedding[c] * records[k].embedding[c];
      repeated = dot >= threshold;
    }
    if (!repeated) expected.push_back(records[i].text);
  }
  absl::StatusOr<std::vector<KnowledgeRecord>> kept = DropRepeatedFacts(records, threshold);
  ASSERT_TRUE(kept.ok());
  std::vector<std::string> texts;
  for (const auto& record : *kept) texts.push_back(record.text);
  EXPECT_EQ(texts, expected);
  // The last record always survives, so more than one survivor shows that earlier records are kept
  // as well.
  EXPECT_GT(texts.size(), 1u);
}

}  // namespace
}  // namespace velkara::library
