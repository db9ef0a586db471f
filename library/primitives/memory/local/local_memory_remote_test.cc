// One whole memory update, all three updaters, through the factory's remote LLM client against a
// real HTTP server on 127.0.0.1 that answers each updater's call in turn.

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/llm/llm_factory.h"
#include "library/primitives/memory/dialogue_for_testing.h"
#include "library/primitives/memory/memory_factory.h"
#include "tests/fakes/deterministic_embedder.h"
#include "tests/fakes/loopback_http_server.h"
#include "tests/fakes/loopback_llm_endpoint.h"

namespace velkara::library {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::velkara::testing::CompletionTextLine;
using ::velkara::testing::DeterministicEmbedder;
using ::velkara::testing::Dialogue;
using ::velkara::testing::NdjsonReply;

class LocalMemoryRemoteTest : public velkara::testing::LoopbackLlmEndpointTest {};

TEST_F(LocalMemoryRemoteTest, OneUpdateThroughAllThreeUpdaters) {
  RemoteLLMConfig remote;
  remote.provider = "velkara";
  remote.model_name = "m";
  remote.api_key = "k";
  absl::StatusOr<std::unique_ptr<LLMInterface>> llm = LLMFactory().CreateLLM(remote);
  ASSERT_TRUE(llm.ok()) << llm.status();
  auto embedder = std::make_shared<DeterministicEmbedder>(4);

  MemoryUpdateConfig update;
  update.rolling_summary_config = RollingSummaryConfig{.number_of_turns_before_summary = 0};
  update.flash_memory_config = FlashMemoryConfig{
      .n_history_turns = 4, .memories_similarity_threshold = 2, .max_flash_memory = -1};
  // Every fact leaves flash, and the existing topic is too long to fold the new fact into without
  // a summary: the long-term updater asks the LLM too.
  update.long_term_memory_config = LongTermMemoryConfig{.max_topic_summary_len_to_append = 1,
                                                        .max_number_of_flash_memory = 0,
                                                        .max_number_of_topics = -1};
  absl::StatusOr<std::unique_ptr<MemoryInterface>> memory = MemoryFactory().CreateMemory(
      std::shared_ptr<const LLMInterface>(*std::move(llm)), embedder, {update, {}});
  ASSERT_TRUE(memory.ok()) << memory.status();

  // One reply per call, in the updaters' order, each in more than one piece.
  server_->Enqueue(
      NdjsonReply({CompletionTextLine("Updated summary: "), CompletionTextLine("They talk.")}));
  server_->Enqueue(NdjsonReply(
      {CompletionTextLine("Fact: Player likes tea "), CompletionTextLine("Topic: Food")}));
  server_->Enqueue(
      NdjsonReply({CompletionTextLine("  Player likes "), CompletionTextLine("coffee and tea. ")}));

  MemorySnapshot input;
  input.long_term_memory.knowledge_collection.knowledge_records = {
      {"Player likes coffee.", embedder->Derived("Player likes coffee."), {"food"}}};
  const std::vector<Event> events = Dialogue(4);
  absl::StatusOr<MemorySnapshot> out = (*memory)->UpdateMemory({events, input});
  ASSERT_TRUE(out.ok()) << out.status();

  EXPECT_EQ(out->rolling_summary.summarized_text, "They talk.");
  EXPECT_EQ(out->rolling_summary.turns_since_last_update, 0);
  EXPECT_TRUE(out->flash_memory.knowledge_collection.knowledge_records.empty());
  const std::vector<KnowledgeRecord>& topics =
      out->long_term_memory.knowledge_collection.knowledge_records;
  ASSERT_EQ(topics.size(), 1u);
  EXPECT_EQ(topics[0].text, "Player likes coffee and tea.");
  EXPECT_EQ(topics[0].embedding, embedder->Derived("Player likes coffee and tea."));
  EXPECT_THAT(topics[0].metadata, ElementsAre("food"));

  const std::vector<velkara::testing::RecordedHttpRequest> requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[0].body, HasSubstr("Char: u1"));
  EXPECT_THAT(requests[2].body, HasSubstr("Player likes coffee."));
  EXPECT_THAT(requests[2].body, HasSubstr("Player likes tea"));
}

}  // namespace
}  // namespace velkara::library
