/*
 * Tests RollingSummaryUpdater against a scripted LLM. The prompt template only echoes its
 * variables joined by '|', so the prompt a test reads back shows exactly which dialogue slice,
 * names, summary and sentence limit were sent. The fixture's LLM holds a default answer that joins
 * to "New summary.". The tests expect answers queued with AddAnswer to be served first, in order.
 * The tests cover the counter, the window arithmetic, answer cleaning, empty answers, failures and
 * counters at the top of the int32 range.
 */
#include "library/primitives/memory/local/updaters/rolling_summary/rolling_summary_updater.h"

#include <limits>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/primitives/memory/dialogue_for_testing.h"
#include "library/primitives/memory/template_provider_for_testing.h"
#include "tests/fakes/scripted_llm.h"

namespace velkara::library {
namespace {

using ::velkara::testing::Dialogue;
using ::velkara::testing::DialogueLines;
using ::velkara::testing::OneTemplateProvider;
using ::velkara::testing::Pieces;
using ::velkara::testing::PromptOf;
using ::velkara::testing::ScriptedLLM;
using ::velkara::testing::StartFailure;

// Renders the variables in order, separated by '|'.
constexpr char kEchoTemplate[] =
    "{{dialogue_history}}|{{character_name}}|{{player_name}}|{{current_summary}}|"
    "{{max_summary_sentences}}";

class RollingSummaryUpdaterTest : public ::testing::Test {
 protected:
  // The provider holds only the echo template, stored under the updater's prompt id.
  RollingSummaryUpdaterTest() {
    OneTemplateProvider provider(kRollingSummaryUpdaterPromptId, kEchoTemplate);
    auto created = RollingSummaryUpdater::Create(llm_, provider);
    EXPECT_TRUE(created.ok()) << created.status();
    updater_ = *std::move(created);
  }

  // Only the rolling-summary part of the config is set, the same as the updater reads.
  absl::StatusOr<MemorySnapshot> Run(const RollingSummaryConfig& settings,
                                     const MemorySnapshot& snapshot,
                                     const std::vector<Event>& events) {
    MemoryUpdateConfig config;
    config.rolling_summary_config = settings;
    return updater_->Execute(config, {events, snapshot});
  }

  // These pieces are the fixture's default answer; together they read "New summary.".
  std::shared_ptr<ScriptedLLM> llm_ = std::make_shared<ScriptedLLM>(
      std::vector<absl::StatusOr<std::string>>{"New ", "summary."}, nullptr);
  std::unique_ptr<MemoryUpdaterInterface> updater_;
};

TEST_F(RollingSummaryUpdaterTest, AbsentConfigReturnsTheSnapshotUnchanged) {
  MemorySnapshot snapshot;
  snapshot.rolling_summary = {.summarized_text = "old", .turns_since_last_update = 5};
  std::vector<Event> events = Dialogue(4);
  // An empty config leaves rolling_summary_config absent.
  absl::StatusOr<MemorySnapshot> out = updater_->Execute({}, {events, snapshot});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->rolling_summary.summarized_text, "old");
  EXPECT_EQ(out->rolling_summary.turns_since_last_update, 5);
  EXPECT_TRUE(llm_->calls().empty());
}

TEST_F(RollingSummaryUpdaterTest, WritesEveryNthUpdateAndResetsTheCounter) {
  // With n = 3, the counter goes to 1 and then 2. On the third update turns = 3 reaches n, the LLM
  // is called once, and the counter becomes max(3 - 3 - 1, 0) = 0.
  RollingSummaryConfig settings{.number_of_turns_before_summary = 3, .start_window_size = 10};
  std::vector<Event> events = Dialogue(6);
  MemorySnapshot snapshot;
  std::vector<int> counters;
  for (int i = 0; i < 3; ++i) {
    absl::StatusOr<MemorySnapshot> out = Run(settings, snapshot, events);
    ASSERT_TRUE(out.ok()) << out.status();
    snapshot = *out;
    counters.push_back(snapshot.rolling_summary.turns_since_last_update);
    EXPECT_EQ(llm_->calls().size(), i == 2 ? 1u : 0u);
  }
  EXPECT_EQ(counters, (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(snapshot.rolling_summary.summarized_text, "New summary.");
}

TEST_F(RollingSummaryUpdaterTest, ZeroTurnsSummarizesOnEveryUpdate) {
  // With n = 0, turns = 1 already reaches n, so every update calls the LLM, and the counter
  // becomes 1 - 0 - 1 = 0.
  RollingSummaryConfig settings{.number_of_turns_before_summary = 0};
  std::vector<Event> events = Dialogue(2);
  MemorySnapshot snapshot;
  for (int i = 0; i < 2; ++i) {
    absl::StatusOr<MemorySnapshot> out = Run(settings, snapshot, events);
    ASSERT_TRUE(out.ok());
    snapshot = *out;
    EXPECT_EQ(snapshot.rolling_summary.turns_since_last_update, 0);
  }
  EXPECT_EQ(llm_->calls().size(), 2u);
}

// Fields in order: w, n, the stored counter, the number of utterances, and the expected start and
// end of the slice.
struct WindowCase {
  int window;
  int turns_before_summary;
  int counter_before;
  int utterances;
  int start;
  int end;
};

class RollingSummaryWindowTest : public RollingSummaryUpdaterTest,
                                 public ::testing::WithParamInterface<WindowCase> {};

TEST_P(RollingSummaryWindowTest, SlicesTheDialogue) {
  // Each case starts from the stored summary "S" with a sentence limit of 4. The expected names
  // follow the parity of the utterance count: with 6 utterances, the character name is "Player"
  // and the player name is "Char". With fewer than two utterances the character name is empty, and
  // with none both names are empty.
  const WindowCase& c = GetParam();
  RollingSummaryConfig settings{.number_of_turns_before_summary = c.turns_before_summary,
                                .start_window_size = c.window,
                                .max_summary_sentences = 4};
  MemorySnapshot snapshot;
  snapshot.rolling_summary = {.summarized_text = "S", .turns_since_last_update = c.counter_before};
  ASSERT_TRUE(Run(settings, snapshot, Dialogue(c.utterances)).ok());
  ASSERT_EQ(llm_->calls().size(), 1u);
  std::vector<Event> events = Dialogue(c.utterances);
  std::string character = c.utterances >= 2 ? (c.utterances % 2 == 0 ? "Player" : "Char") : "";
  std::string player = c.utterances >= 1 ? (c.utterances % 2 == 0 ? "Char" : "Player") : "";
  EXPECT_EQ(PromptOf(llm_->calls()[0]),
            DialogueLines(c.start, c.end) + "|" + character + "|" + player + "|S|4");
}

// Third case: w = 0, n = 2, turns = 2, giving end = min(6, 0) = 0 and start = 0, so the slice is
// empty. Last case: n = 0 and turns = 1 with no utterances, giving end = min(0, 2) = 0.
INSTANTIATE_TEST_SUITE_P(Windows, RollingSummaryWindowTest,
                         ::testing::Values(WindowCase{10, 2, 1, 6, 2, 6},
                                           WindowCase{4, 2, 1, 20, 0, 4},
                                           WindowCase{0, 2, 1, 6, 0, 0},
                                           WindowCase{0, 0, 0, 0, 0, 0}));

// The raw LLM answer and the summary expected after cleaning.
struct CleanCase {
  std::string answer;
  std::string summary;
};

class RollingSummaryCleanTest : public RollingSummaryUpdaterTest,
                                public ::testing::WithParamInterface<CleanCase> {};

TEST_P(RollingSummaryCleanTest, CleansTheAnswer) {
  // With n = 1 and a fresh snapshot, turns = 1 reaches n. The first update therefore calls the LLM
  // and gets the queued answer.
  llm_->AddAnswer(Pieces({GetParam().answer}));
  MemorySnapshot snapshot;
  absl::StatusOr<MemorySnapshot> out =
      Run({.number_of_turns_before_summary = 1}, snapshot, Dialogue(2));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->rolling_summary.summarized_text, GetParam().summary);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RollingSummaryCleanTest,
    ::testing::Values(CleanCase{"Updated Summary: They met in Rome.", "They met in Rome."},
                      CleanCase{"**Updated Summary**:\n\"They met in Rome.\"", "They met in Rome."},
                      CleanCase{"a --- bb --- c", "bb"}, CleanCase{"aa---bb", "aa"},
                      CleanCase{"  They   met.\t\n", "They met."}, CleanCase{"'quoted\"", "quoted"},
                      CleanCase{"current summary: old one UPDATED SUMMARY: new one", "new one"},
                      CleanCase{"The summary text. Current summary", "The summary text."}));

TEST_F(RollingSummaryUpdaterTest, AnswerThatCleansToNothingKeepsTheSummaryAndRetries) {
  // The answer "updated summary" is only a marker, so it cleans to empty. From a counter of 2 with
  // n = 3, turns = 3, and the counter stays at 3 while "Kept." stays as the summary. The next
  // update, with turns = 4, gets the default answer and resets the counter to 0.
  llm_->AddAnswer(Pieces({"updated ", "summary"}));
  MemorySnapshot snapshot;
  snapshot.rolling_summary = {.summarized_text = "Kept.", .turns_since_last_update = 2};
  absl::StatusOr<MemorySnapshot> out =
      Run({.number_of_turns_before_summary = 3}, snapshot, Dialogue(4));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->rolling_summary.summarized_text, "Kept.");
  EXPECT_EQ(out->rolling_summary.turns_since_last_update, 3);
  out = Run({.number_of_turns_before_summary = 3}, *out, Dialogue(4));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(llm_->calls().size(), 2u);
  EXPECT_EQ(out->rolling_summary.summarized_text, "New summary.");
  EXPECT_EQ(out->rolling_summary.turns_since_last_update, 0);
}

TEST_F(RollingSummaryUpdaterTest, LlmOrStreamFailureFailsTheUpdate) {
  // Run({}) leaves n = 0, so both updates call the LLM. A failure at the start of the answer and a
  // failure in the middle of the stream both become the update's status.
  llm_->AddAnswer(StartFailure(absl::UnavailableError("down")));
  llm_->AddAnswer(Pieces({"part", absl::DataLossError("cut")}));
  MemorySnapshot snapshot;
  EXPECT_EQ(Run({}, snapshot, Dialogue(2)).status(), absl::UnavailableError("down"));
  EXPECT_EQ(Run({}, snapshot, Dialogue(2)).status(), absl::DataLossError("cut"));
}

TEST_F(RollingSummaryUpdaterTest, CounterAtTheTopOfItsRangeDoesNotOverflow) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  MemorySnapshot snapshot;
  snapshot.rolling_summary = {.summarized_text = "S", .turns_since_last_update = kMax};
  // T = 2^31 reaches n = 2^31 - 1; after the summary the counter goes back to 0.
  absl::StatusOr<MemorySnapshot> out = Run(
      {.number_of_turns_before_summary = kMax, .start_window_size = kMax}, snapshot, Dialogue(3));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->rolling_summary.turns_since_last_update, 0);
  ASSERT_EQ(llm_->calls().size(), 1u);
  // The window end w + 2T - 2n lies past the dialogue, so the whole dialogue is summarized.
  EXPECT_THAT(PromptOf(llm_->calls()[0]), ::testing::StartsWith(DialogueLines(0, 3) + "|"));

  // This update starts again from the original snapshot, whose counter is 2^31 - 1. With n = 3,
  // turns = 2^31 reaches n. The answer of spaces cleans to empty, so the raised counter clamps
  // back to 2^31 - 1 and "S" is kept.
  llm_->AddAnswer(Pieces({"  "}));
  out = Run({.number_of_turns_before_summary = 3}, snapshot, Dialogue(3));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->rolling_summary.turns_since_last_update, kMax);
  EXPECT_EQ(out->rolling_summary.summarized_text, "S");
}

}  // namespace
}  // namespace velkara::library
