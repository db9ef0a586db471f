// Retrieval over collections: the query is the last utterance, scores are dot products with the
// query's embedding {1, 0}, so a record embedded as {s, 0} scores exactly s.
#include "library/primitives/knowledge/runtime/local/retrievers/knowledge_retriever.h"

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/primitives/knowledge/knowledge_retriever_factory.h"
#include "tests/fakes/deterministic_embedder.h"

namespace velkara::library {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::velkara::testing::DeterministicEmbedder;

using Collections = std::vector<std::shared_ptr<const KnowledgeCollection>>;

// The last utterance is "query": the action after it is skipped and the earlier speech is ignored,
// and the fixture sets an embedding only for "query".
const std::vector<Event> kHistory = {Event{AgentSpeech{"player", "earlier"}},
                                     Event{AgentSpeech{"player", "query"}},
                                     Event{AgentAction{"npc", "wave", {}}}};

// A collection whose record i is named texts[i] and scores scores[i] against the query.
std::shared_ptr<const KnowledgeCollection> Scored(const std::vector<std::string>& texts,
                                                  const std::vector<float>& scores) {
  auto collection = std::make_shared<KnowledgeCollection>();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // texts and scores must be the same length, because scores[i] is read for each text.
    collection->knowledge_records.push_back({.text = texts[i], .embedding = {scores[i], 0.0f}});
  }
  return collection;
}

class KnowledgeRetrieverTest : public ::testing::Test {
 protected:
  // TEST_F builds a new fixture for each test, so each test starts with a fresh embedder, call
  // count and recorded texts.
  KnowledgeRetrieverTest() : embedder_(std::make_shared<DeterministicEmbedder>(2)) {
    embedder_->Set("query", {1.0f, 0.0f});
    absl::StatusOr<std::unique_ptr<KnowledgeRetrieverInterface>> retriever =
        KnowledgeRetriever::Create(embedder_);
    EXPECT_TRUE(retriever.ok()) << retriever.status();
    retriever_ = *std::move(retriever);
  }

  absl::StatusOr<std::vector<std::string>> Retrieve(float threshold, int top_k,
                                                    const Collections& collections,
                                                    const std::vector<Event>& events = kHistory) {
    // The designated initializers leave every other RetrievalConfig field at its default.
    return retriever_->RetrieveKnowledge({.threshold = threshold, .top_k = top_k}, collections,
                                         events);
  }

  std::shared_ptr<DeterministicEmbedder> embedder_;
  std::unique_ptr<KnowledgeRetrieverInterface> retriever_;
};

TEST_F(KnowledgeRetrieverTest, SelectsTheBestPassingRecordsBestFirst) {
  struct Case {
    const char* name;
    float threshold;
    int top_k;
    std::vector<float> scores;
    std::vector<std::string> expected;
  };
  // This is the largest float below 0.5, so the second case tests the inclusive threshold by the
  // smallest possible margin.
  const float just_below = std::nextafter(0.5f, 0.0f);
  // In "top 2 of four", 0.4 fails the threshold, r0 and r1 fill the heap, and 0.95 replaces the
  // weakest record, 0.6, which leaves r2, r0. In "a later better record still enters", 0.8 evicts
  // r1, the later of the two tied 0.7 records.
  const std::vector<Case> cases = {
      {"top 2 of four", 0.5f, 2, {0.9f, 0.6f, 0.95f, 0.4f}, {"r2", "r0"}},
      {"the threshold itself passes", 0.5f, 10, {0.5f, just_below}, {"r0"}},
      {"equal scores at the cut-off keep the earlier", 0.5f, 2, {0.7f, 0.7f, 0.7f}, {"r0", "r1"}},
      {"a later better record still enters", 0.5f, 2, {0.7f, 0.7f, 0.8f}, {"r2", "r0"}},
      {"fewer than top_k pass", 0.5f, 10, {0.6f, 0.1f, 0.9f}, {"r2", "r0"}},
      {"negative top_k bounds nothing", 0.0f, -1, {0.1f, 0.3f, 0.2f}, {"r1", "r2", "r0"}},
      {"top_k 0 selects nothing", 0.0f, 0, {0.9f}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < c.scores.size(); ++i) texts.push_back("r" + std::to_string(i));
    absl::StatusOr<std::vector<std::string>> found =
        Retrieve(c.threshold, c.top_k, {Scored(texts, c.scores)});
    ASSERT_TRUE(found.ok()) << found.status();
    EXPECT_EQ(*found, c.expected);
  }
  // There is one Embed call per retrieval, including the top_k 0 case, which returns only after
  // embedding.
  EXPECT_EQ(embedder_->calls(), static_cast<int>(cases.size()));
}

TEST_F(KnowledgeRetrieverTest, SearchesAllCollectionsTogether) {
  // This takes the top 2 of all five records across the collections: a-0.6 passes the threshold
  // but loses to a-0.8 and b-0.9, and the empty collection adds nothing.
  absl::StatusOr<std::vector<std::string>> found =
      Retrieve(0.5f, 2,
               {Scored({"a-0.6", "a-0.8"}, {0.6f, 0.8f}), Scored({}, {}),
                Scored({"b-0.9", "b-0.1"}, {0.9f, 0.1f})});
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_THAT(*found, ElementsAre("b-0.9", "a-0.8"));
}

TEST_F(KnowledgeRetrieverTest, NoUtteranceFailsBeforeAnythingElse) {
  // The failing embedder and the null collection would each fail the call, so getting the
  // utterance error instead shows that the utterance is checked first.
  embedder_->FailWith(absl::UnavailableError("embedder down"));
  const std::vector<Event> actions_only = {Event{AgentAction{"npc", "wave", {}}}};
  for (const std::vector<Event>& events : {std::vector<Event>(), actions_only}) {
    EXPECT_EQ(Retrieve(0.5f, 2, {nullptr}, events).status(),
              absl::InvalidArgumentError("No utterance found in the history"));
  }
  // Neither history reaches the embedder.
  EXPECT_EQ(embedder_->calls(), 0);
}

TEST_F(KnowledgeRetrieverTest, EmbedsTheQueryEvenWithoutRecords) {
  // Covers both no collections and one collection with no records.
  for (const Collections& collections : {Collections{}, Collections{Scored({}, {})}}) {
    absl::StatusOr<std::vector<std::string>> found = Retrieve(0.5f, 10, collections);
    ASSERT_TRUE(found.ok()) << found.status();
    EXPECT_THAT(*found, IsEmpty());
  }
  EXPECT_THAT(embedder_->texts(), ElementsAre("query", "query"));

  embedder_->FailWith(absl::UnavailableError("embedder down"));
  // The embedder's status comes back unchanged even when there is nothing to score.
  EXPECT_EQ(Retrieve(0.5f, 10, {}).status(), absl::UnavailableError("embedder down"));
}

TEST_F(KnowledgeRetrieverTest, RefusesShortRecordsAndNullCollections) {
  auto mixed = std::make_shared<KnowledgeCollection>();
  mixed->knowledge_records.push_back({.text = "longer", .embedding = {0.9f, 0.0f, 7.0f}});
  mixed->knowledge_records.push_back({.text = "short", .embedding = {0.9f}});
  // The short record is number 2 of the combined view, after "ok" and "longer", so the message
  // counts records across collections.
  const absl::Status short_record = Retrieve(0.5f, 10, {Scored({"ok"}, {0.6f}), mixed}).status();
  EXPECT_EQ(short_record.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(
      std::string(short_record.message()),
      ::testing::AllOf(HasSubstr("record 2"), HasSubstr("length 1"), HasSubstr("length 2")));

  // Only the first d values of a longer record count.
  mixed->knowledge_records.pop_back();
  // The record is scored on its first two values only, giving 0.9, which passes 0.5.
  absl::StatusOr<std::vector<std::string>> found = Retrieve(0.5f, 10, {mixed});
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_THAT(*found, ElementsAre("longer"));

  // The null check names the collection's position in the list.
  EXPECT_EQ(Retrieve(0.5f, 10, {Scored({"ok"}, {0.6f}), nullptr}).status(),
            absl::InvalidArgumentError("Knowledge collection 1 is null."));
}

// An index that answers with fixed texts, or fails.
class FixedIndex : public IndexInterface {
 public:
  // Returns the same stored answer on every call, ignoring the config, records and query.
  explicit FixedIndex(absl::StatusOr<std::vector<std::string>> answer)
      : answer_(std::move(answer)) {}
  absl::StatusOr<std::vector<std::string>> Retrieve(const RetrievalConfig&,
                                                    const RawKnowledgeRecords&,
                                                    const std::string&) const override {
    return answer_;
  }

 private:
  const absl::StatusOr<std::vector<std::string>> answer_;
};

TEST(KnowledgeRetrieverIndexesTest, AppendsIndexResultsInOrderAndStopsAtAFailure) {
  std::vector<std::unique_ptr<IndexInterface>> indexes;
  indexes.push_back(std::make_unique<FixedIndex>(std::vector<std::string>{"a", "b"}));
  indexes.push_back(std::make_unique<FixedIndex>(std::vector<std::string>{"a"}));
  KnowledgeRetriever both(std::move(indexes));
  // There are no collections, but the fixed indexes answer regardless of records; their results
  // are appended index by index, and the repeated "a" is kept.
  absl::StatusOr<std::vector<std::string>> found = both.RetrieveKnowledge({}, {}, kHistory);
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_THAT(*found, ElementsAre("a", "b", "a"));

  indexes.clear();
  indexes.push_back(std::make_unique<FixedIndex>(std::vector<std::string>{"a"}));
  // The first index succeeds, but the second index's failure discards the first index's texts.
  indexes.push_back(std::make_unique<FixedIndex>(absl::InternalError("index broke")));
  KnowledgeRetriever failing(std::move(indexes));
  EXPECT_EQ(failing.RetrieveKnowledge({}, {}, kHistory).status(),
            absl::InternalError("index broke"));

  // With no indexes, the query is still taken from the history and the result is empty.
  found = KnowledgeRetriever({}).RetrieveKnowledge({}, {}, kHistory);
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_THAT(*found, IsEmpty());
}

TEST(KnowledgeRetrieverFactoryTest, NeedsAnEmbedder) {
  // Both the direct Create and the factory reject a null embedder with the same status.
  EXPECT_EQ(KnowledgeRetriever::Create(nullptr).status(),
            absl::InvalidArgumentError("Embedder is required"));
  EXPECT_EQ(KnowledgeRetrieverFactory().CreateKnowledgeRetriever(nullptr).status(),
            absl::InvalidArgumentError("Embedder is required"));
  // A default-built DeterministicEmbedder is enough for the factory to succeed.
  EXPECT_TRUE(KnowledgeRetrieverFactory()
                  .CreateKnowledgeRetriever(std::make_shared<DeterministicEmbedder>())
                  .ok());
}

// Pins the defaults that a value-initialized config gets, as the {} configs above do.
TEST(RetrievalConfigTest, Defaults) {
  EXPECT_EQ(RetrievalConfig().threshold, 0.5f);
  EXPECT_EQ(RetrievalConfig().top_k, 10);
  EXPECT_EQ(ParsingConfig().max_chars_per_chunk, 0);
  EXPECT_EQ(ParsingConfig().max_chunks_per_document, 0);
}

}  // namespace
}  // namespace velkara::library
