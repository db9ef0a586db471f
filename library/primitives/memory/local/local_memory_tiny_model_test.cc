// One whole memory update, all three updaters, on a tiny random-weight chat model: its random words
// are no summary and no fact line, so only a clean end and a well-formed snapshot can be checked.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/llm/llm_factory.h"
#include "library/primitives/memory/dialogue_for_testing.h"
#include "library/primitives/memory/memory_factory.h"
#include "tests/fakes/deterministic_embedder.h"
#include "tools/tiny_models/tiny_llm.h"

namespace velkara::library {
namespace {

using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;
using ::velkara::testing::DeterministicEmbedder;
using ::velkara::testing::Dialogue;

constexpr std::size_t kDimension = 4;

// Every record carries text, an embedding of the embedder's size and at least one topic.
void ExpectWellFormed(const std::vector<KnowledgeRecord>& records) {
  for (const KnowledgeRecord& record : records) {
    SCOPED_TRACE(record.text);
    EXPECT_FALSE(record.text.empty());
    EXPECT_EQ(record.embedding.size(), kDimension);
    EXPECT_FALSE(record.metadata.empty());
  }
}

TEST(LocalMemoryTinyModelTest, RandomWordsEndCleanly) {
  const std::string dir = (std::filesystem::path(::testing::TempDir()) /
                           ("memory_tiny_llm_" + std::to_string(getpid())))
                              .string();
  velkara::testing::TinyLlmOptions options;
  // Long enough for the longest of the three prompts.
  options.context_length = 4096;
  absl::StatusOr<std::string> made = velkara::testing::MakeTinyLlmDirectory(dir, options);
  ASSERT_TRUE(made.ok()) << made.status();
  LocalLLMConfig local;
  local.model_path = dir;
  absl::StatusOr<std::unique_ptr<LLMInterface>> llm = LLMFactory().CreateLLM(local);
  ASSERT_TRUE(llm.ok()) << llm.status();
  auto embedder = std::make_shared<DeterministicEmbedder>(kDimension);

  // The local back end refuses a zero repetition penalty or prompt length.
  const TextGenerationConfig generation{
      .max_new_tokens = 16, .max_prompt_length = -1, .top_p = 1, .repetition_penalty = 1};
  MemoryUpdateConfig update;
  update.rolling_summary_config = RollingSummaryConfig{.number_of_turns_before_summary = 0,
                                                       .text_generation_config = generation};
  update.flash_memory_config = FlashMemoryConfig{.n_history_turns = 4,
                                                 .memories_similarity_threshold = 2,
                                                 .max_flash_memory = -1,
                                                 .text_generation_config = generation};
  // Every fact leaves flash; "food" needs an LLM summary, "pets" is filed as it stands.
  update.long_term_memory_config = LongTermMemoryConfig{.max_topic_summary_len_to_append = 1,
                                                        .max_number_of_flash_memory = 0,
                                                        .max_number_of_topics = -1,
                                                        .text_generation_config = generation};
  absl::StatusOr<std::unique_ptr<MemoryInterface>> memory = MemoryFactory().CreateMemory(
      std::shared_ptr<const LLMInterface>(*std::move(llm)), embedder, {update, {}});
  ASSERT_TRUE(memory.ok()) << memory.status();

  MemorySnapshot input;
  input.flash_memory.knowledge_collection.knowledge_records = {
      {"Player likes tea", embedder->Derived("Player likes tea"), {"food"}},
      {"Player has a dog", embedder->Derived("Player has a dog"), {"pets"}}};
  input.long_term_memory.knowledge_collection.knowledge_records = {
      {"Player likes coffee.", embedder->Derived("Player likes coffee."), {"food"}}};
  const std::vector<Event> events = Dialogue(4);
  absl::StatusOr<MemorySnapshot> out = (*memory)->UpdateMemory({events, input});
  ASSERT_TRUE(out.ok()) << out.status();

  // Rewritten (counter reset), or cleaned to nothing and kept (counter raised for a retry).
  EXPECT_THAT(out->rolling_summary.turns_since_last_update, AnyOf(0, 1));
  const std::vector<KnowledgeRecord>& flash =
      out->flash_memory.knowledge_collection.knowledge_records;
  const std::vector<KnowledgeRecord>& topics =
      out->long_term_memory.knowledge_collection.knowledge_records;
  ExpectWellFormed(flash);
  ExpectWellFormed(topics);
  EXPECT_THAT(topics, Contains(Field(&KnowledgeRecord::metadata, ElementsAre("food"))));
  EXPECT_THAT(topics, Contains(Field(&KnowledgeRecord::text, "Player has a dog")));
  // A food summary that came back empty leaves its fact in flash for the next update.
  const bool food_summarized = std::any_of(topics.begin(), topics.end(), [](const auto& record) {
    return record.metadata == std::vector<std::string>{"food"} &&
           record.text != "Player likes coffee.";
  });
  if (!food_summarized) {
    EXPECT_THAT(flash, Contains(Field(&KnowledgeRecord::text, "Player likes tea")));
  }

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace velkara::library
