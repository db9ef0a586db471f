// The memory update and retrieve nodes on the factory's local memory, its LLM the remote client on
// a loopback HTTP service and its embedder the remote client on a loopback embedding service: what
// each node handed to the memory is read from the summary prompt and the embedded query.
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "graphs/builtin/nodes/memory_retrieve_node.h"
#include "graphs/builtin/nodes/memory_update_node.h"
#include "graphs/builtin/nodes/primitive_services_for_testing.h"
#include "gtest/gtest.h"
#include "library/primitives/events/event_history.h"
#include "library/primitives/memory/memory_factory.h"

namespace velkara::graphs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::velkara::testing::CompletionTextLine;
using ::velkara::testing::ErrorLine;
using ::velkara::testing::NdjsonReply;

// The fixture builds on PrimitiveServicesTest, which supplies RemoteLLM, Embedder, llm_server_,
// LlmPrompts, EmbeddedTexts and FailEmbeddings. SetUp builds one memory from them, plus a starting
// state and a two-line history that every test shares.
class MemoryNodesTest : public velkara::testing::PrimitiveServicesTest {
 protected:
  void SetUp() override {
    PrimitiveServicesTest::SetUp();
    // Summarise the whole dialogue on every update.
    MemoryCreationConfig config;
    config.memory_update_config.rolling_summary_config = RollingSummaryConfig{};
    absl::StatusOr<std::unique_ptr<MemoryInterface>> memory =
        MemoryFactory().CreateMemory(RemoteLLM(), Embedder(), config);
    ASSERT_TRUE(memory.ok()) << memory.status();
    memory_ = *std::move(memory);
    MemorySnapshot snapshot;
    // The starting summary "They met." and the counter of 50 are checked again at the end of the
    // update test, to show that Process left its input state untouched.
    snapshot.rolling_summary = {.summarized_text = "They met.", .turns_since_last_update = 50};
    // A single knowledge record; both retrieve cases expect to get it back whatever the query is.
    snapshot.long_term_memory.knowledge_collection.knowledge_records = {
        {.text = "Bob likes tea.", .embedding = {1.0f, 0.0f}}};
    state_ = std::make_shared<MemoryState>(snapshot);
    history_ = std::make_shared<EventHistory>(
        std::vector<Event>{AgentSpeech{"Ada", "Hello"}, AgentSpeech{"Bob", "Hi"}});
  }

  std::shared_ptr<const MemoryInterface> memory_;
  std::shared_ptr<MemoryState> state_;
  std::shared_ptr<EventHistory> history_;
};

// Wraps a string as a Text input, keeping the long Process argument lists short.
std::shared_ptr<Text> T(const std::string& text) { return std::make_shared<Text>(text); }

TEST_F(MemoryNodesTest, UpdateAppendsEachCompletePairAfterTheHistory) {
  struct Case {
    std::string name;
    std::string utterance1, utterance2, speaker1, speaker2;
    std::vector<Event> added;
  };
  // Each case lists the AgentSpeech events the node should add after the history. A pair is added
  // only when both its speaker and its utterance are non-empty, so the last case, whose first
  // utterance has no speaker, adds nothing.
  const std::vector<Case> kCases = {
      {"all empty", "", "", "", "", {}},
      {"only the second pair", "", "Second", "", "Npc", {AgentSpeech{"Npc", "Second"}}},
      {"both pairs",
       "First",
       "Second",
       "Player",
       "Npc",
       {AgentSpeech{"Player", "First"}, AgentSpeech{"Npc", "Second"}}},
      {"an utterance without its speaker", "First", "", "", "Npc", {}},
  };
  // These are the lines an appended pair would put in the prompt. Any line missing from the
  // expected dialogue must also be missing from the summary prompt; for example ": First" would
  // show an utterance added without its speaker.
  const std::vector<std::string> kCandidates = {"Player: First", "Npc: Second", ": First"};
  std::shared_ptr<MemoryUpdateNode> node = MemoryUpdateNode::Create("remember", memory_, {});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each Process makes one summary request, so one reply is queued per case; the summary
    // expected below is the text after the "Updated summary: " piece.
    llm_server_->Enqueue(
        NdjsonReply({CompletionTextLine("Updated summary: "), CompletionTextLine("They talk.")}));
    absl::StatusOr<std::shared_ptr<BaseData>> result = node->Process(
        {history_, state_, T(c.utterance1), T(c.utterance2), T(c.speaker1), T(c.speaker2)});
    ASSERT_TRUE(result.ok()) << result.status();
    auto next = std::dynamic_pointer_cast<MemoryState>(*result);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->memory_snapshot().rolling_summary.summarized_text, "They talk.");

    std::vector<Event> expected = history_->events();
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    // The last prompt the LLM server received is this case's summary request. It must contain the
    // whole dialogue of the history plus the expected additions, as GetDialogueSlice formats it.
    const std::string prompt = LlmPrompts().back();
    EXPECT_THAT(prompt, HasSubstr(library::EventHistory::GetDialogueSlice(expected, 0, -1)));
    const std::string dialogue = library::EventHistory::GetDialogueSlice(expected, 0, -1);
    for (const std::string& line : kCandidates) {
      if (dialogue.find(line) == std::string::npos) {
        EXPECT_THAT(prompt, Not(HasSubstr(line)));
      }
    }
  }
  // The inputs are values: neither the history nor the state was changed.
  EXPECT_EQ(history_->events().size(), 2u);
  EXPECT_EQ(state_->memory_snapshot().rolling_summary.summarized_text, "They met.");
  EXPECT_EQ(state_->memory_snapshot().rolling_summary.turns_since_last_update, 50);
}

TEST_F(MemoryNodesTest, RetrieveSearchesForTheLatestCompleteUtterance) {
  struct Case {
    std::string utterance, speaker, query;
  };
  // The query is the last utterance in the list handed to the memory: the new utterance when a
  // speaker is given, otherwise Bob's "Hi" from the history.
  const Case kCases[] = {
      {"Do you like tea?", "Player", "Do you like tea?"},
      // Without a speaker the history's own last utterance is the query.
      {"Do you like tea?", "", "Hi"},
  };
  std::shared_ptr<MemoryRetrieveNode> node = MemoryRetrieveNode::Create("recall", memory_, {});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.speaker);
    absl::StatusOr<std::shared_ptr<BaseData>> result =
        node->Process({history_, state_, T(c.utterance), T(c.speaker)});
    ASSERT_TRUE(result.ok()) << result.status();
    EXPECT_THAT(std::dynamic_pointer_cast<KnowledgeRecords>(*result)->records(),
                ElementsAre("Bob likes tea."));
    // EmbeddedTexts records what the embedding service was asked to embed, and its last entry is
    // this search's query.
    EXPECT_EQ(EmbeddedTexts().back(), c.query);
  }
  EXPECT_EQ(history_->events().size(), 2u);
}

TEST_F(MemoryNodesTest, TheMemorysFailureIsTheResultVerbatim) {
  // An error line makes every summary request fail. The same memory is first called directly, so
  // the node's status can be compared with that call's status exactly.
  llm_server_->SetDefault(NdjsonReply({ErrorLine("summary model down")}));
  const std::vector<Event> events = history_->events();
  const absl::Status update_direct =
      memory_->UpdateMemory({events, state_->memory_snapshot()}).status();
  ASSERT_FALSE(update_direct.ok());
  EXPECT_EQ(MemoryUpdateNode::Create("remember", memory_, {})
                ->Process({history_, state_, T(""), T(""), T(""), T("")})
                .status(),
            update_direct);

  // A failing embedding service makes GetMemory fail; again the direct call's status is the result
  // the node must return.
  FailEmbeddings(grpc::Status(grpc::StatusCode::UNAVAILABLE, "embedding service down"));
  const absl::Status get_direct = memory_->GetMemory({events, state_->memory_snapshot()}).status();
  ASSERT_FALSE(get_direct.ok());
  EXPECT_EQ(MemoryRetrieveNode::Create("recall", memory_, {})
                ->Process({history_, state_, T(""), T("")})
                .status(),
            get_direct);
}

TEST_F(MemoryNodesTest, RefusesOtherInputs) {
  std::shared_ptr<MemoryUpdateNode> update = MemoryUpdateNode::Create("remember", memory_, {});
  // Seven inputs are one more than the six the update node declares.
  EXPECT_EQ(update->Process({history_, state_, T(""), T(""), T(""), T(""), T("")}).status(),
            absl::InvalidArgumentError("Too many inputs for node: remember. Expected at most 6"));
  // Swapping history and state fails the type check before Process runs.
  EXPECT_EQ(update->Process({state_, history_, T(""), T(""), T(""), T("")}).status(),
            absl::InvalidArgumentError(
                "Input type mismatch or missing required input for node: remember"));
  // A null input of the right position reaches Process, which returns the null-input error naming
  // the node.
  EXPECT_EQ(update->Process(history_, nullptr, T(""), T(""), T(""), T("")).status(),
            absl::InvalidArgumentError("Null input for node: remember"));
  std::shared_ptr<MemoryRetrieveNode> retrieve = MemoryRetrieveNode::Create("recall", memory_, {});
  EXPECT_EQ(retrieve->Process(nullptr, state_, T(""), T("")).status(),
            absl::InvalidArgumentError("Null input for node: recall"));
}

TEST(MemoryNodesDeathTest, ANullMemoryStopsTheProcess) {
  // The threadsafe style runs each death statement in a freshly started copy of the test binary
  // instead of a forked one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The constructor's CHECK on a null memory aborts, with a message containing "memory_client".
  EXPECT_DEATH(MemoryUpdateNode::Create("remember", nullptr, std::nullopt), "memory_client");
  EXPECT_DEATH(MemoryRetrieveNode::Create("recall", nullptr, std::nullopt), "memory_client");
}

}  // namespace
}  // namespace velkara::graphs
