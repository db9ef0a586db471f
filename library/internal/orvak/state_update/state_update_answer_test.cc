/*
 * Tests both answer readers: statement answers are read against a three-entry index table through
 * case tables of texts and expected goals, JSON answers are checked for acceptance and for each
 * kind of refusal, and FindStatementArguments is compared with an equivalent regular expression
 * over random short texts.
 */
#include "library/internal/orvak/state_update/state_update_answer.h"

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace velkara::library {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Keys are decimal index texts, as the statement reader expects; index 7 has no entry, so answers
// naming it find nothing.
const nlohmann::json kIndexTable = {{"0", "greet"}, {"1", "ask_name"}, {"2", "farewell"}};

// Reasoning defaults to "old" so a test can tell whether a statement replaced it.
BeliefState Belief(nlohmann::json values, std::string reasoning = "old") {
  return BeliefState(std::move(reasoning), std::move(values), nullptr);
}

TEST(StatementAnswerTest, ReadsAllThreeStatements) {
  BeliefState updated = ParseStateUpdateStatementAnswer(
      "reasoning(user said hi) activated_goal(1) completed_goals(0)", Belief(nullptr), kIndexTable);
  EXPECT_THAT(updated.GetCurrentGoals(), ElementsAre("ask_name"));
  EXPECT_THAT(updated.GetCompletedGoals(), ElementsAre("greet"));
  EXPECT_EQ(updated.GetReasoning(), "user said hi");
}

TEST(StatementAnswerTest, IndexTextMustEqualAKey) {
  struct Case {
    std::string answer;
    std::vector<std::string> current;
  };
  // Each case starts from current goal greet, so {"greet"} means the answer changed nothing; the
  // substring match lets "my_activated_goal(1)" count, and with two activated_goal statements only
  // the first, index 2, is read.
  const Case cases[] = {
      {"activated_goal( 1 )", {"ask_name"}},  {"activated_goal(\n1\t)", {"ask_name"}},
      {"activated_goal(#1)", {"greet"}},      {"activated_goal(goal 1)", {"greet"}},
      {"activated_goal(01)", {"greet"}},      {"activated_goal(+1)", {"greet"}},
      {"activated_goal(7)", {"greet"}},       {"activated_goal()", {"greet"}},
      {"activated_goal(1", {"greet"}},        {"Activated_goal(1)", {"greet"}},
      {"my_activated_goal(1)", {"ask_name"}}, {"activated_goal(2) activated_goal(1)", {"farewell"}},
  };
  for (const Case& c : cases) {
    BeliefState updated =
        ParseStateUpdateStatementAnswer(c.answer, Belief({{"current_goal", "greet"}}), kIndexTable);
    EXPECT_EQ(updated.GetCurrentGoals(), c.current) << c.answer;
  }
}

TEST(StatementAnswerTest, CompletedListSkipsEmptyAndUnknownPieces) {
  // The pieces are "0", "", "1" and " 7": the empty and the unknown one are skipped.
  BeliefState updated =
      ParseStateUpdateStatementAnswer("completed_goals(0,,1, 7)", Belief(nullptr), kIndexTable);
  EXPECT_THAT(updated.GetCompletedGoals(), ElementsAre("greet", "ask_name"));
  // There is no reasoning statement, so the old reasoning stays.
  EXPECT_EQ(updated.GetReasoning(), "old");
}

TEST(StatementAnswerTest, ActivatedAndCompletedTogetherLeavesNoCurrentGoal) {
  // Activation makes ask_name current and completing it removes it again; the repeated 1 is added
  // to the completed list once, after the earlier farewell.
  BeliefState updated = ParseStateUpdateStatementAnswer(
      "activated_goal(1)\ncompleted_goals(1, 1)",
      Belief({{"current_goal", "greet"}, {"completed_goals", {"farewell"}}}), kIndexTable);
  EXPECT_THAT(updated.GetCurrentGoals(), IsEmpty());
  EXPECT_THAT(updated.GetCompletedGoals(), ElementsAre("farewell", "ask_name"));
}

TEST(StatementAnswerTest, CompletingAnotherGoalKeepsTheCurrentOne) {
  // farewell is not current, so greet stays current.
  BeliefState updated = ParseStateUpdateStatementAnswer(
      "completed_goals(2)", Belief({{"current_goal", "greet"}}), kIndexTable);
  EXPECT_THAT(updated.GetCurrentGoals(), ElementsAre("greet"));
  EXPECT_THAT(updated.GetCompletedGoals(), ElementsAre("farewell"));
}

TEST(StatementAnswerTest, ReasoningEndsAtFirstClosingParenthesis) {
  BeliefState updated =
      ParseStateUpdateStatementAnswer("reasoning(see (a) above)", Belief(nullptr), kIndexTable);
  EXPECT_EQ(updated.GetReasoning(), "see (a");
}

TEST(StatementAnswerTest, AnswerWithoutStatementsChangesNothing) {
  BeliefState belief = Belief({{"current_goal", "greet"}, {"note", 1}});
  BeliefState updated = ParseStateUpdateStatementAnswer("I think so.", belief, kIndexTable);
  // The values compare equal, so the returned copy carries the belief unchanged.
  EXPECT_EQ(updated.GetValues(), belief.GetValues());
  EXPECT_EQ(updated.GetReasoning(), "old");
}

TEST(StatementAnswerTest, MegabyteAnswerWithoutClosingParenthesis) {
  // Neither statement has a closing parenthesis, so neither is read despite the megabyte of text.
  std::string answer = "reasoning(" + std::string(1 << 20, 'a') + " completed_goals(0";
  BeliefState updated = ParseStateUpdateStatementAnswer(answer, Belief(nullptr), kIndexTable);
  EXPECT_EQ(updated.GetReasoning(), "old");
  EXPECT_THAT(updated.GetCompletedGoals(), IsEmpty());

  answer += ")";
  updated = ParseStateUpdateStatementAnswer(answer, Belief(nullptr), kIndexTable);
  // Once a ")" ends the text, reasoning spans everything after the 10-character "reasoning(" up to
  // that last character, so its size is the answer's minus 11, and it swallows the completed_goals
  // text.
  EXPECT_EQ(updated.GetReasoning().size(), answer.size() - 11);
}

// The plain search must find exactly what the statement's regular expression finds.
TEST(StatementAnswerTest, FindsWhatTheRegularExpressionFinds) {
  // [^)]* matches any characters but ")", newlines and "(" included, and the search takes the
  // leftmost match, which is the plain search's rule too.
  const std::regex pattern("ab\\(([^)]*)\\)", std::regex::ECMAScript);
  // A small alphabet makes "ab(" and ")" appear often in texts of up to 12 characters.
  const char alphabet[] = {'a', 'b', '(', ')', ' ', '\n'};
  // A fixed seed keeps the 20000 texts the same on every run.
  std::mt19937 random(28);
  std::uniform_int_distribution<int> letter(0, sizeof(alphabet) - 1);
  std::uniform_int_distribution<int> length(0, 12);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += alphabet[letter(random)];
    std::smatch match;
    const bool expected = std::regex_search(text, match, pattern);
    std::optional<std::string_view> found = FindStatementArguments(text, "ab");
    ASSERT_EQ(found.has_value(), expected) << text;
    if (expected) {
      EXPECT_EQ(*found, match[1].str()) << text;
    }
  }
}

TEST(JsonAnswerTest, ReadsTheObject) {
  // Whitespace before and after the document is accepted.
  absl::StatusOr<BeliefState> belief = ParseStateUpdateJsonAnswer(
      " {\"reasoning\": \"r\", \"updated_belief_state\": {\"current_goal\": \"greet\"}}\n");
  ASSERT_TRUE(belief.ok()) << belief.status();
  EXPECT_EQ(belief->GetReasoning(), "r");
  EXPECT_THAT(belief->GetCurrentGoals(), ElementsAre("greet"));
  // The answer has no "variables", and the belief's variables come out null.
  EXPECT_TRUE(belief->GetVariables().is_null());
}

TEST(JsonAnswerTest, RefusesUnusableAnswers) {
  // 300 nested arrays exceed the answer's limit on their own, with no object at all.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  // 256 arrays inside the values are refused, while the 255 in the next test are accepted.
  const std::string deep_values =
      "{\"updated_belief_state\": {\"a\": " + std::string(256, '[') + std::string(256, ']') + "}}";
  // Covers an empty answer, prose or a code fence around the document, a second document or a
  // comment after it, non-object documents, missing or non-object values, and both depth cases.
  const std::string answers[] = {
      "",
      "Sure! {\"updated_belief_state\": {}}",
      "```json\n{\"updated_belief_state\": {}}\n```",
      "{\"updated_belief_state\": {}} {}",
      "{\"updated_belief_state\": {}} // done",
      "[]",
      "\"ok\"",
      "null",
      "{}",
      "{\"updated_belief_state\": []}",
      "{\"reasoning\": \"r\"}",
      deep,
      deep_values,
  };
  for (const std::string& answer : answers) {
    absl::StatusOr<BeliefState> belief = ParseStateUpdateJsonAnswer(answer);
    EXPECT_EQ(belief.status().code(), absl::StatusCode::kInvalidArgument) << answer.substr(0, 40);
  }
  // For an unterminated object the parser's own message becomes the status message.
  EXPECT_THAT(ParseStateUpdateJsonAnswer("{\"a\": 1").status().message(), HasSubstr("parse"));
}

TEST(JsonAnswerTest, AcceptsNestingUpToTheLimit) {
  // The brackets inside the string "[[[[" do not count as nesting.
  const std::string answer = "{\"updated_belief_state\": {\"a\": " + std::string(255, '[') +
                             std::string(255, ']') + ", \"s\": \"[[[[\"}}";
  EXPECT_TRUE(ParseStateUpdateJsonAnswer(answer).ok());
}

}  // namespace
}  // namespace velkara::library
