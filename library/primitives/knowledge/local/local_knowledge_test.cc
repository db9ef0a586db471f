// Local knowledge end to end over a deterministic embedder: the store, the runtime, the retriever
// and the chunker are the real ones.
#include "library/primitives/knowledge/local/local_knowledge.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/primitives/knowledge/knowledge_store/knowledge_store.h"
#include "library/primitives/knowledge/runtime/local/rag_runtime_factory.h"
#include "tests/fakes/deterministic_embedder.h"

namespace velkara::library {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::velkara::testing::DeterministicEmbedder;

// Wraps one utterance as a single speech event, which is enough history for retrieval to find a
// query.
std::vector<Event> Saying(const std::string& utterance) {
  return {Event{AgentSpeech{"player", utterance}}};
}

// Builds a plain-text File from the string's bytes, with no terminating NUL; plain text is the
// only type compilation accepts.
File PlainText(const std::string& text) {
  return File{.content = std::vector<char>(text.begin(), text.end()), .type = File::kPlainText};
}

class LocalKnowledgeTest : public ::testing::Test {
 protected:
  // These fixed vectors make dot products with the query easy to read: "about dogs" scores 0.1
  // against cats, 0.9 against dogs and 0.2 against fish.
  LocalKnowledgeTest() : embedder_(std::make_shared<DeterministicEmbedder>(3)) {
    embedder_->Set("cats", {1, 0, 0});
    embedder_->Set("dogs", {0, 1, 0});
    embedder_->Set("fish", {0, 0, 1});
    embedder_->Set("about dogs", {0.1f, 0.9f, 0.2f});
  }

  // Every instance uses the default get configuration, threshold 0.5 and top_k 10; only the
  // compile limits vary from test to test.
  std::unique_ptr<LocalKnowledge> NewKnowledge(KnowledgeCompileConfig compile_config = {}) {
    absl::StatusOr<std::unique_ptr<LocalKnowledge>> knowledge =
        LocalKnowledge::Create(embedder_, {}, compile_config);
    EXPECT_TRUE(knowledge.ok()) << knowledge.status();
    return knowledge.ok() ? *std::move(knowledge) : nullptr;
  }

  // Keeps `events` alive for the call, since KnowledgeGetInput only holds references.
  static absl::StatusOr<std::vector<std::string>> Get(const LocalKnowledge& knowledge,
                                                      const std::vector<std::string>& ids,
                                                      const std::string& utterance) {
    const std::vector<Event> events = Saying(utterance);
    return knowledge.GetKnowledge({.knowledge_ids = ids, .events = events});
  }

  std::shared_ptr<DeterministicEmbedder> embedder_;
};

TEST_F(LocalKnowledgeTest, CompilesAndRetrievesTheClosestTextsFirst) {
  std::unique_ptr<LocalKnowledge> knowledge = NewKnowledge();
  absl::StatusOr<std::vector<std::string>> stored =
      knowledge->CompileKnowledge("pets", {"cats", "dogs", "fish"});
  ASSERT_TRUE(stored.ok()) << stored.status();
  EXPECT_THAT(*stored, ElementsAre("cats", "dogs", "fish"));

  absl::StatusOr<std::vector<std::string>> found = Get(*knowledge, {"pets"}, "about dogs");
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_THAT(*found, ElementsAre("dogs"));  // Default threshold 0.5: 0.9 passes, 0.2 and 0.1 not.
}

TEST_F(LocalKnowledgeTest, CompilingAgainReplacesAndEmptyListsStoreNothing) {
  std::unique_ptr<LocalKnowledge> knowledge = NewKnowledge();
  ASSERT_TRUE(knowledge->CompileKnowledge("pets", {"dogs"}).ok());
  ASSERT_TRUE(knowledge->CompileKnowledge("pets", {"cats", "fish"}).ok());
  absl::StatusOr<std::vector<std::string>> found = Get(*knowledge, {"pets"}, "about dogs");
  ASSERT_TRUE(found.ok()) << found.status();
  // The second compile replaced "dogs", and cats (0.1) and fish (0.2) both fall under the 0.5
  // threshold, so nothing is returned.
  EXPECT_THAT(*found, IsEmpty());

  // An empty list is a valid compilation: the id exists, so retrieval succeeds and finds nothing
  // instead of failing with NotFound.
  ASSERT_TRUE(knowledge->CompileKnowledge("empty", std::vector<std::string>()).ok());
  found = Get(*knowledge, {"empty"}, "dogs");
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_THAT(*found, IsEmpty());
}

TEST_F(LocalKnowledgeTest, FailedCompilationKeepsTheOldTexts) {
  // At most one chunk per document; with max_chars_per_chunk 0 each sentence is a chunk alone, so
  // three sentences exceed the limit.
  std::unique_ptr<LocalKnowledge> knowledge =
      NewKnowledge({.parsing_config = {.max_chars_per_chunk = 0, .max_chunks_per_document = 1}});
  ASSERT_TRUE(knowledge->CompileKnowledge("pets", {"dogs"}).ok());

  EXPECT_EQ(knowledge->CompileKnowledge("pets", PlainText("One. Two. Three.")).status(),
            absl::ResourceExhaustedError("Max chunks per document exceeded"));
  // A File with no type set is kUnspecified, which compilation rejects before any chunking.
  EXPECT_EQ(knowledge->CompileKnowledge("pets", File{.content = {'x'}}).status(),
            absl::InvalidArgumentError("Unsupported file type!"));
  embedder_->FailWith(absl::UnavailableError("embedder down"));
  EXPECT_EQ(knowledge->CompileKnowledge("pets", {"cats"}).status(),
            absl::UnavailableError("embedder down"));
  embedder_->FailWith(absl::OkStatus());

  // After three failed compilations, "pets" still holds the "dogs" collection.
  absl::StatusOr<std::vector<std::string>> found = Get(*knowledge, {"pets"}, "about dogs");
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_THAT(*found, ElementsAre("dogs"));
}

TEST_F(LocalKnowledgeTest, CompilesTheChunksOfADocument) {
  // The default limits are zero, so even a single sentence exceeds the zero-chunk document limit.
  EXPECT_EQ(NewKnowledge()->CompileKnowledge("doc", PlainText("Hello.")).status(),
            absl::ResourceExhaustedError("Max chunks per document exceeded"));
  std::unique_ptr<LocalKnowledge> knowledge =
      NewKnowledge({.parsing_config = {.max_chars_per_chunk = 20, .max_chunks_per_document = 5}});
  absl::StatusOr<std::vector<std::string>> chunks =
      knowledge->CompileKnowledge("doc", PlainText("Hello world. How are you?"));
  ASSERT_TRUE(chunks.ok()) << chunks.status();
  // The joined text is 25 bytes, over the 20-byte limit, so the two 12-byte sentences become two
  // chunks.
  EXPECT_THAT(*chunks, ElementsAre("Hello world.", "How are you?"));
  // The chunk texts get fixed embeddings only now, so the document is compiled again to store them
  // with these vectors.
  embedder_->Set("Hello world.", {1, 0, 0});
  embedder_->Set("How are you?", {0, 0, 1});
  ASSERT_TRUE(knowledge->CompileKnowledge("doc", PlainText("Hello world. How are you?")).ok());
  // "fish" is {0, 0, 1}, so it scores 1 against the second chunk and 0 against the first.
  absl::StatusOr<std::vector<std::string>> found = Get(*knowledge, {"doc"}, "fish");
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_THAT(*found, ElementsAre("How are you?"));
}

TEST_F(LocalKnowledgeTest, UnknownIdsFailWithTheirOwnMessages) {
  std::unique_ptr<LocalKnowledge> knowledge = NewKnowledge();
  ASSERT_TRUE(knowledge->CompileKnowledge("pets", {"dogs"}).ok());
  // An unknown id among known ones fails the whole retrieval instead of being skipped.
  EXPECT_EQ(Get(*knowledge, {"pets", "plants"}, "dogs").status(),
            absl::NotFoundError("KnowledgeCollection with id [plants] not found"));
  ASSERT_TRUE(knowledge->RemoveKnowledge("pets").ok());
  EXPECT_EQ(knowledge->RemoveKnowledge("pets"),
            absl::NotFoundError("KnowledgeCollection with id [pets] not found!"));
  // After removal, retrieval reports NotFound without the exclamation mark that removal's message
  // carries.
  EXPECT_EQ(Get(*knowledge, {"pets"}, "dogs").status(),
            absl::NotFoundError("KnowledgeCollection with id [pets] not found"));
}

TEST_F(LocalKnowledgeTest, IdsListedTwiceCountTwiceAndNoIdsStillNeedAnUtterance) {
  std::unique_ptr<LocalKnowledge> knowledge = NewKnowledge();
  ASSERT_TRUE(knowledge->CompileKnowledge("pets", {"dogs"}).ok());
  absl::StatusOr<std::vector<std::string>> found = Get(*knowledge, {"pets", "pets"}, "dogs");
  ASSERT_TRUE(found.ok()) << found.status();
  // The same id listed twice has its collection searched twice, so the matching text appears
  // twice.
  EXPECT_THAT(*found, ElementsAre("dogs", "dogs"));

  const int calls = embedder_->calls();
  found = Get(*knowledge, {}, "dogs");
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_THAT(*found, IsEmpty());
  // Even with no ids, the query is embedded once, so an utterance is still required.
  EXPECT_EQ(embedder_->calls(), calls + 1);
  const std::vector<std::string> ids;
  const std::vector<Event> no_events;
  // With no events there is nothing to embed as the query, so the call fails even though no ids
  // were asked for.
  EXPECT_EQ(knowledge->GetKnowledge({.knowledge_ids = ids, .events = no_events}).status(),
            absl::InvalidArgumentError("No utterance found in the history"));
}

// Graph workers retrieve while the host compiles and removes through the C interface.
TEST_F(LocalKnowledgeTest, CompileAndRemoveWhileRetrieving) {
  std::unique_ptr<LocalKnowledge> knowledge = NewKnowledge();
  ASSERT_TRUE(knowledge->CompileKnowledge("stable", {"dogs"}).ok());
  std::atomic<bool> stop = false;
  std::atomic<int> bad = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        absl::StatusOr<std::vector<std::string>> found = Get(*knowledge, {"stable"}, "dogs");
        // The writer never touches "stable", so any failure or any other result while "churn"
        // changes counts as bad.
        if (!found.ok() || *found != std::vector<std::string>{"dogs"}) ++bad;
        absl::StatusOr<std::vector<std::string>> churn = Get(*knowledge, {"churn"}, "dogs");
        // NotFound is expected when a read lands between a removal and the next compile; any other
        // error counts as bad.
        if (!churn.ok() && churn.status().code() != absl::StatusCode::kNotFound) ++bad;
      }
    });
  }
  // Each round compiles and then removes "churn", so readers see it present and absent many times
  // over.
  for (int round = 0; round < 200; ++round) {
    EXPECT_TRUE(knowledge->CompileKnowledge("churn", {"cats", "dogs"}).ok());
    EXPECT_TRUE(knowledge->RemoveKnowledge("churn").ok());
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(LocalKnowledgeCreateTest, NeedsAnEmbedder) {
  EXPECT_EQ(LocalKnowledge::Create(nullptr, {}, {}).status(),
            absl::InvalidArgumentError("Embedder is required for LocalKnowledge creation!"));
}

TEST(RagRuntimeFactoryTest, NeedsBothStoreAndEmbedder) {
  auto embedder = std::make_shared<DeterministicEmbedder>();
  auto store = std::make_shared<KnowledgeStore>(embedder);
  const absl::Status unsupported = absl::InvalidArgumentError(
      "Remote RAG Runtime is unsupported. Provide both knowledge store and embedder for local "
      "implementation!");
  // The factory needs both the embedder and the store; if either is missing it returns the same
  // InvalidArgument message.
  EXPECT_EQ(RagRuntimeFactory().Create(nullptr, store).status(), unsupported);
  EXPECT_EQ(RagRuntimeFactory().Create(embedder, nullptr).status(), unsupported);
  EXPECT_TRUE(RagRuntimeFactory().Create(embedder, store).ok());
}

}  // namespace
}  // namespace velkara::library
