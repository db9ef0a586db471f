/*
 * Tests LocalMemory built through MemoryFactory, using a ScriptedLLM given answers up front and
 * through AddAnswer, whose calls() records each request, and a DeterministicEmbedder of dimension
 * 3 that counts its calls. The tests cover argument checks in both creation paths, updaters
 * running in order with each seeing the last one's output, and a mid-chain failure stopping the
 * chain. They also cover empty configurations leaving the snapshot as is, the order of retrieved
 * texts and summary, and one memory shared by several threads.
 */
#include "library/primitives/memory/local/local_memory.h"

#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/primitives/memory/dialogue_for_testing.h"
#include "library/primitives/memory/memory_factory.h"
#include "library/primitives/memory/snapshot_equality_for_testing.h"
#include "library/primitives/memory/template_provider_for_testing.h"
#include "tests/fakes/deterministic_embedder.h"
#include "tests/fakes/scripted_llm.h"

namespace velkara::library {
namespace {

using ::testing::ElementsAre;
using ::velkara::testing::DeterministicEmbedder;
using ::velkara::testing::Dialogue;
using ::velkara::testing::Pieces;
using ::velkara::testing::SameSnapshot;
using ::velkara::testing::ScriptedLLM;
using ::velkara::testing::StartFailure;

// Wraps a ScriptedLLM around a single answer, "Default answer." unless one is given; tests queue
// per-call answers with AddAnswer.
std::shared_ptr<ScriptedLLM> NewLlm(std::string answer = "Default answer.") {
  return std::make_shared<ScriptedLLM>(std::vector<absl::StatusOr<std::string>>{answer}, nullptr);
}

// Both creation paths check the LLM before the embedder, and their messages differ ("Memory"
// against "LocalMemory").
TEST(MemoryFactoryTest, RequiresAnLlmThenAnEmbedder) {
  auto llm = NewLlm();
  auto embedder = std::make_shared<DeterministicEmbedder>(3);
  MemoryFactory factory;
  EXPECT_EQ(factory.CreateMemory(nullptr, nullptr, {}).status(),
            absl::InvalidArgumentError("LLM is required for Memory creation!"));
  EXPECT_EQ(factory.CreateMemory(llm, nullptr, {}).status(),
            absl::InvalidArgumentError("Embedder is required for Memory creation!"));
  EXPECT_EQ(LocalMemory::Create(nullptr, nullptr, {}, {}).status(),
            absl::InvalidArgumentError("LLM is required for LocalMemory creation!"));
  EXPECT_EQ(LocalMemory::Create(llm, nullptr, {}, {}).status(),
            absl::InvalidArgumentError("Embedder is required for LocalMemory creation!"));
  EXPECT_TRUE(factory.CreateMemory(llm, embedder, {}).ok());
}

class LocalMemoryTest : public ::testing::Test {
 protected:
  // EXPECT does not end the test, so a failed creation is reported and null is returned.
  std::unique_ptr<MemoryInterface> Make(const MemoryUpdateConfig& update,
                                        const MemoryGetConfig& get = {}) {
    auto memory = MemoryFactory().CreateMemory(llm_, embedder_, {update, get});
    EXPECT_TRUE(memory.ok()) << memory.status();
    return memory.ok() ? *std::move(memory) : nullptr;
  }

  // Zero turns before summary makes the summary update on this call, and zero maximum flash
  // memories makes the long-term updater take every fact, as the next test checks.
  static MemoryUpdateConfig AllThree() {
    MemoryUpdateConfig config;
    config.rolling_summary_config = RollingSummaryConfig{.number_of_turns_before_summary = 0};
    config.flash_memory_config = FlashMemoryConfig{
        .n_history_turns = 4, .memories_similarity_threshold = 2, .max_flash_memory = -1};
    config.long_term_memory_config =
        LongTermMemoryConfig{.max_number_of_flash_memory = 0, .max_number_of_topics = -1};
    return config;
  }

  std::shared_ptr<ScriptedLLM> llm_ = NewLlm();
  std::shared_ptr<DeterministicEmbedder> embedder_ = std::make_shared<DeterministicEmbedder>(3);
};

TEST_F(LocalMemoryTest, RunsTheUpdatersInOrderEachSeeingTheLast) {
  // Two answers are queued: the first feeds the rolling summary and the second the flash fact
  // line; the long-term updater files the new fact as it stands, so only two LLM calls are
  // expected.
  llm_->AddAnswer(Pieces({"Updated summary: They talk."}));
  llm_->AddAnswer(Pieces({"Fact: Player likes tea Topic: Food"}));
  auto memory = Make(AllThree());
  std::vector<Event> events = Dialogue(4);
  const MemorySnapshot input;
  absl::StatusOr<MemorySnapshot> out = memory->UpdateMemory({events, input});
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_EQ(out->rolling_summary.summarized_text, "They talk.");
  // The long-term updater moved the fact the flash updater had just added.
  EXPECT_TRUE(out->flash_memory.knowledge_collection.knowledge_records.empty());
  const auto& topics = out->long_term_memory.knowledge_collection.knowledge_records;
  ASSERT_EQ(topics.size(), 1u);
  EXPECT_EQ(topics[0].text, "Player likes tea");
  // The topic "Food" from the answer is expected back as lowercase "food".
  EXPECT_THAT(topics[0].metadata, ElementsAre("food"));
  ASSERT_EQ(llm_->calls().size(), 2u);
  // The first call is the summary's, and its prompt must contain the dialogue line "Char: u1".
  EXPECT_THAT(llm_->calls()[0].messages->at(0).at("content"), ::testing::HasSubstr("Char: u1"));
}

TEST_F(LocalMemoryTest, FailureOfTheSecondUpdaterIsTheResult) {
  llm_->AddAnswer(Pieces({"A summary."}));
  // The second call fails at its start; the result must be that same status, with two calls made
  // and no embedding, so the long-term updater never ran.
  llm_->AddAnswer(StartFailure(absl::ResourceExhaustedError("busy")));
  auto memory = Make(AllThree());
  std::vector<Event> events = Dialogue(4);
  const MemorySnapshot input;
  EXPECT_EQ(memory->UpdateMemory({events, input}).status(), absl::ResourceExhaustedError("busy"));
  EXPECT_EQ(llm_->calls().size(), 2u);
  EXPECT_EQ(embedder_->calls(), 0);
}

TEST_F(LocalMemoryTest, NoConfigurationsReturnTheSnapshotUnchanged) {
  auto memory = Make({});
  MemorySnapshot input;
  // With no updater configuration, turns_since_last_update stays 3 and both collections stay as
  // given, and no LLM call is made.
  input.rolling_summary = {.summarized_text = "s", .turns_since_last_update = 3};
  input.flash_memory.knowledge_collection.knowledge_records = {{"f", {1, 0, 0}, {"a"}}};
  input.long_term_memory.knowledge_collection.knowledge_records = {{"l", {0, 1, 0}, {"b"}}};
  std::vector<Event> events = Dialogue(2);
  absl::StatusOr<MemorySnapshot> out = memory->UpdateMemory({events, input});
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(SameSnapshot(*out, input));
  EXPECT_TRUE(llm_->calls().empty());
}

TEST_F(LocalMemoryTest, RetrievesFactsAndSummariesThenTheRollingSummary) {
  std::vector<Event> events = Dialogue(3);
  // The query is the last utterance, "u2" of Dialogue(3), embedded as (1, 0, 0); "far" is
  // orthogonal to it, and top_k 1 lets one text through, expected to be the long-term "topic".
  embedder_->Set("u2", {1, 0, 0});
  MemorySnapshot snapshot;
  snapshot.flash_memory.knowledge_collection.knowledge_records = {{"fact", {0.9f, 0, 0}, {"a"}},
                                                                  {"far", {0, 1, 0}, {"a"}}};
  snapshot.long_term_memory.knowledge_collection.knowledge_records = {{"topic", {1, 0, 0}, {"b"}}};
  MemoryGetConfig get{.retrieval_config = {.threshold = 0.5f, .top_k = 1},
                      .return_rolling_summary = true};
  auto memory = Make({}, get);

  absl::StatusOr<std::vector<std::string>> texts = memory->GetMemory({events, snapshot});
  ASSERT_TRUE(texts.ok()) << texts.status();
  EXPECT_THAT(*texts, ElementsAre("topic"));

  snapshot.rolling_summary.summarized_text = "The summary.";
  texts = memory->GetMemory({events, snapshot});
  ASSERT_TRUE(texts.ok());
  EXPECT_THAT(*texts, ElementsAre("topic", "The summary."));

  // With both collections empty, the summary alone comes back.
  const MemorySnapshot empty{.rolling_summary = {.summarized_text = "Only this."}};
  texts = memory->GetMemory({events, empty});
  ASSERT_TRUE(texts.ok());
  EXPECT_THAT(*texts, ElementsAre("Only this."));

  // A history with no speech has no utterance to search with, and the retriever's InvalidArgument
  // error is returned as is.
  const std::vector<Event> no_speech = {AgentAction{"Player", "wave", {}}};
  EXPECT_EQ(memory->GetMemory({no_speech, snapshot}).status(),
            absl::InvalidArgumentError("No utterance found in the history"));
}

TEST_F(LocalMemoryTest, OneMemoryServesManyThreads) {
  auto memory = Make(AllThree(), {.retrieval_config = {.threshold = -1, .top_k = 3},
                                  .return_rolling_summary = true});
  // Dropping the fixture's pointer leaves the memory holding the only reference to the LLM.
  llm_ = nullptr;
  std::vector<Event> events = Dialogue(6);
  std::vector<std::thread> threads;
  std::vector<absl::Status> results(4);
  for (int t = 0; t < 4; ++t) {
    // Each thread owns its snapshot and writes only its own slot in results, so threads share
    // nothing but the memory; five facts with vector (1, 0, 0) span topics t0 to t2, and each has
    // "x".
    threads.emplace_back([&, t] {
      MemorySnapshot snapshot;
      for (int i = 0; i < 5; ++i) {
        snapshot.flash_memory.knowledge_collection.knowledge_records.push_back(
            {"f" + std::to_string(i), {1, 0, 0}, {"t" + std::to_string(i % 3), "x"}});
      }
      // Up to three update-then-get rounds run, stopping at the first error, which stays in
      // results[t].
      for (int round = 0; round < 3 && results[t].ok(); ++round) {
        absl::StatusOr<MemorySnapshot> next = memory->UpdateMemory({events, snapshot});
        if (!next.ok()) {
          results[t] = next.status();
          break;
        }
        snapshot = *std::move(next);
        results[t] = memory->GetMemory({events, snapshot}).status();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const absl::Status& status : results) EXPECT_TRUE(status.ok()) << status;
}

}  // namespace
}  // namespace velkara::library
