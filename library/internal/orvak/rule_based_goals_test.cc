/*
 * Drives RuleBasedGoals through a fixture that parses goal lists from text and runs passes against
 * a belief holding x = 1. The rule-based trace is read back as "name + reason" for a selection and
 * "name - reason" for a refusal. The trace accumulates across calls unless reset, so a later log
 * check also proves what earlier calls did not record. Tests cover completion, how completion
 * feeds activation, the trace reasons, which entries are kept, and the priority between passive
 * and non-passive candidates.
 */
#include "library/internal/orvak/rule_based_goals.h"

#include <optional>
#include <string>
#include <vector>

#include "ai/velkara/orvak/processing.pb.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/internal/orvak/text_proto_for_testing.h"

namespace velkara::library {
namespace {

using ::ai::velkara::orvak::DebugInfo;
using ::ai::velkara::orvak::Input;
using ::ai::velkara::orvak::InteractionEvent;
using ::nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::velkara::testing::FromText;
using ::velkara::testing::GoalNames;

// (goal, selected, reason) of every log entry of one evaluation type, in order.
std::vector<std::string> Log(const DebugInfoWrapper& trace, DebugInfo::EvaluationType type) {
  std::vector<std::string> entries;
  // Entries are filtered by evaluation type only, so completion and activation entries in one
  // shared trace can be checked apart.
  const DebugInfo debug_info = trace.ToProto();
  for (const auto& log : debug_info.goal_prediction_log()) {
    if (log.evaluation_type() != type) continue;
    // Every entry these passes write must carry the rule-based stage.
    EXPECT_EQ(log.prediction_stage_type(), DebugInfo::PREDICTION_STAGE_TYPE_RULE_BASED);
    const bool selected = log.selection_outcome() == DebugInfo::SELECTION_OUTCOME_SELECTED;
    entries.push_back(log.goal_name() + (selected ? " + " : " - ") + log.text());
  }
  return entries;
}

// Each helper builds a fresh GoalsConfigView over input_, which keeps a reference to input_'s goal
// list.
class RuleBasedGoalsTest : public ::testing::Test {
 protected:
  void SetGoals(const std::string& text) { input_ = FromText<Input>(text); }

  std::vector<GoalView> Complete(const std::string& event, const GoalNameSet& completed,
                                 std::optional<std::string> current) {
    absl::StatusOr<std::vector<GoalView>> goals = RuleBasedGoals::CheckRuleBasedCompletions(
        GoalsConfigView(input_.goals_for_evaluation()).GetGoals(),
        FromText<InteractionEvent>(event), completed, std::move(current), &trace_, belief_);
    EXPECT_TRUE(goals.ok()) << goals.status();
    // A failed status has already failed the test; returning an empty list lets the caller's
    // checks keep running.
    return goals.value_or(std::vector<GoalView>());
  }

  std::optional<std::string> Activate(const std::string& event, const GoalNameSet& completed,
                                      std::optional<std::string> current, bool allow_passive) {
    absl::StatusOr<std::optional<GoalView>> goal = RuleBasedGoals::FindGoalToActivate(
        GoalsConfigView(input_.goals_for_evaluation()), FromText<InteractionEvent>(event),
        completed, std::move(current), allow_passive, &trace_, belief_);
    EXPECT_TRUE(goal.ok()) << goal.status();
    // A failed status and an absent goal both come back as nullopt, so each call reduces to a goal
    // name for comparison.
    if (!goal.ok() || !goal->has_value()) return std::nullopt;
    return (*goal)->GetProtoGoal().name();
  }

  Input input_;
  // Shared by every call in a test; tests that loop over cases reset it for each case.
  DebugInfoWrapper trace_;
  // The expressions in the goal texts are evaluated against x = 1.
  BeliefState belief_{"", nullptr, json{{"x", 1}}};
};

// 'a' is current and has no completion condition, so it completes on every event, including the
// empty one. 'b' is neither current nor marked to complete without activation, so it is refused.
TEST_F(RuleBasedGoalsTest, CurrentGoalWithEmptyConditionCompletesWhateverTheEvent) {
  SetGoals("goals_for_evaluation { name: 'a' } goals_for_evaluation { name: 'b' }");
  for (const char* event : {"", "response { text: 'r' }", "trigger { trigger_name: 'x' }"}) {
    SCOPED_TRACE(event);
    // Reset so each event's log holds only its own two entries.
    trace_ = DebugInfoWrapper();
    EXPECT_THAT(GoalNames(Complete(event, {}, "a")), ElementsAre("a"));
    EXPECT_THAT(Log(trace_, DebugInfo::EVALUATION_TYPE_COMPLETION),
                ElementsAre("a + ", "b - Goal requires activation but is not currently active"));
  }
}

// Completion checks against the empty start set, so 'b', which requires 'a', is refused although
// 'a' completes in the same pass. After UpdateComplectedGoals adds 'a', activation sees it and
// chooses 'c'. 'a' is refused as completed, and 'b' lacks both a motivation and an activation
// function.
TEST_F(RuleBasedGoalsTest, CompletionsSeeTheStartOfPassSetActivationsTheUpdatedOne) {
  SetGoals(
      "goals_for_evaluation { name: 'a' }"
      "goals_for_evaluation { name: 'b' completion_without_activation: true"
      "                       completion_condition { required_goals: 'a' } }"
      "goals_for_evaluation { name: 'c' motivation: 'm'"
      "                       activation_condition { required_goals: 'a' trigger: 't' } }");
  GoalNameSet completed;
  const std::vector<GoalView> completed_now =
      Complete("trigger { trigger_name: 't' }", completed, "a");
  EXPECT_THAT(GoalNames(completed_now), ElementsAre("a"));
  // Only a current goal among the completions counts, so none and 'b' both give false.
  EXPECT_TRUE(RuleBasedGoals::CheckIfCurrentGoalWasCompleted("a", completed_now));
  EXPECT_FALSE(RuleBasedGoals::CheckIfCurrentGoalWasCompleted(std::nullopt, completed_now));
  EXPECT_FALSE(RuleBasedGoals::CheckIfCurrentGoalWasCompleted("b", completed_now));
  EXPECT_THAT(Log(trace_, DebugInfo::EVALUATION_TYPE_COMPLETION),
              ElementsAre("a + ", "b - Goal's completion condition dependencies are not satisfied",
                          "c - Goal requires activation but is not currently active"));
  RuleBasedGoals::UpdateComplectedGoals(&completed, completed_now);
  EXPECT_EQ(Activate("trigger { trigger_name: 't' }", completed, std::nullopt, false), "c");
  EXPECT_THAT(Log(trace_, DebugInfo::EVALUATION_TYPE_ACTIVATION),
              ElementsAre("a - Goal is not repeatable and already completed",
                          "b - Goal is not activatable", "c + Activated with 't' trigger"));
}

// Each event yields a different reason. A named trigger names the trigger, an intent query names
// the matched intent rather than the event's first intent, and an unnamed trigger gets the generic
// text.
TEST_F(RuleBasedGoalsTest, ActivationReasons) {
  SetGoals(
      "goals_for_evaluation { name: 'trig' motivation: 'm' activation_condition { trigger: 't' } }"
      "goals_for_evaluation { name: 'int' motivation: 'm'"
      "                       activation_condition { intent: 'x' intent: 'i' } }"
      "goals_for_evaluation { name: 'det' motivation: 'm' activation_condition { detect: 'd' } }");
  struct Case {
    const char* event;
    std::optional<std::string> goal;
    std::string entry;
  };
  const Case kCases[] = {
      {"trigger { trigger_name: 't' }", "trig", "trig + Activated with 't' trigger"},
      {"query { intents { intent_name: 'z' } intents { intent_name: 'i' } }", "int",
       "int + Activated with 'i' intent"},
      // An unnamed trigger matches the conditions that name no trigger.
      {"trigger {}", "int", "int + Activated with rule based logic"},
      {"response { text: 'r' }", std::nullopt, ""},
      {"state_update_request {}", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.event);
    trace_ = DebugInfoWrapper();
    // Another goal being current does not stop an activation.
    EXPECT_EQ(Activate(c.event, {}, "other", false), c.goal);
    const std::vector<std::string> log = Log(trace_, DebugInfo::EVALUATION_TYPE_ACTIVATION);
    if (c.goal.has_value()) {
      // Refusals of the non-matching goals come first, so only the last entry, the selection, is
      // compared.
      EXPECT_EQ(log.back(), c.entry);
    } else {
      EXPECT_THAT(log, IsEmpty());  // Events after the answer record nothing.
    }
  }
}

// 'now' is current and refused as such, so it is not a candidate and blocks nothing. 'first' and
// 'second' both match 't'. 'first' wins by list order, and 'second' loses and leaves no entry.
TEST_F(RuleBasedGoalsTest, RefusalsAreRecordedAndLosingCandidatesAreNot) {
  SetGoals(
      "goals_for_evaluation { name: 'first' motivation: 'm' activation_condition { trigger: 't' } }"
      "goals_for_evaluation { name: 'second' motivation: 'm' activation_condition { trigger: 't' } "
      "}"
      "goals_for_evaluation { name: 'other' motivation: 'm' activation_condition { trigger: 'u' } }"
      "goals_for_evaluation { name: 'now' motivation: 'm' }");
  EXPECT_EQ(Activate("trigger { trigger_name: 't' }", {}, "now", false), "first");
  // The refusals appear in list order ahead of the selection because the pass records them before
  // the choice is made.
  EXPECT_THAT(Log(trace_, DebugInfo::EVALUATION_TYPE_ACTIVATION),
              ElementsAre("other - Goal doesn't match condition criteria",
                          "now - Goal is currently active", "first + Activated with 't' trigger"));
}

// 'passive' has only a motivation and comes first, yet the triggered goal is chosen and the
// passive candidate is not recorded.
TEST_F(RuleBasedGoalsTest, NonPassiveCandidateBeatsAnEarlierPassiveOne) {
  SetGoals(
      "goals_for_evaluation { name: 'passive' motivation: 'm' }"
      "goals_for_evaluation { name: 'triggered' motivation: 'm'"
      "                       activation_condition { trigger: 't' } }");
  EXPECT_EQ(Activate("trigger { trigger_name: 't' }", {}, std::nullopt, true), "triggered");
  EXPECT_THAT(Log(trace_, DebugInfo::EVALUATION_TYPE_ACTIVATION),
              ElementsAre("triggered + Activated with 't' trigger"));
}

// Both goals are passive candidates for a query without intents. Nothing is chosen without
// allow_passive, nor with it while a goal is current. Only when neither applies is 'p1' taken, as
// the first in list order.
TEST_F(RuleBasedGoalsTest, PassiveGoalsOnlyOnTheSecondCallAndWithoutCurrentGoal) {
  SetGoals(
      "goals_for_evaluation { name: 'p1' motivation: 'm'"
      "                       activation_condition { logical_expression: 'x == 1' } }"
      "goals_for_evaluation { name: 'p2' motivation: 'm' }");
  const std::string kQuery = "query { text: 'hi' }";
  EXPECT_EQ(Activate(kQuery, {}, std::nullopt, false), std::nullopt);
  EXPECT_THAT(Log(trace_, DebugInfo::EVALUATION_TYPE_ACTIVATION), IsEmpty());
  EXPECT_EQ(Activate(kQuery, {}, "elsewhere", true), std::nullopt);
  EXPECT_EQ(Activate(kQuery, {}, std::nullopt, true), "p1");
  // The log holds only this call's entry, which shows the two earlier calls recorded nothing.
  EXPECT_THAT(Log(trace_, DebugInfo::EVALUATION_TYPE_ACTIVATION),
              ElementsAre("p1 + Activated with rule based logic (passive condition)"));
}

// Calls the choice directly with both goals as candidates. The current goal 'b' is among them, so
// no goal is activated, even with passive goals allowed, and no entry is written. An empty
// candidate list also gives nothing.
TEST_F(RuleBasedGoalsTest, CurrentGoalAmongTheCandidatesBlocksActivation) {
  SetGoals(
      "goals_for_evaluation { name: 'a' motivation: 'm' activation_condition { trigger: 't' } }"
      "goals_for_evaluation { name: 'b' motivation: 'm' activation_condition { trigger: 't' } }");
  const GoalsConfigView goals(input_.goals_for_evaluation());
  EXPECT_EQ(RuleBasedGoals::ChooseNewGoalToActivate(goals.GetGoals(), "b", true, &trace_,
                                                    FromText<InteractionEvent>("trigger {}")),
            std::nullopt);
  EXPECT_EQ(trace_.ToProto().goal_prediction_log_size(), 0);
  EXPECT_EQ(RuleBasedGoals::ChooseNewGoalToActivate({}, std::nullopt, true, &trace_,
                                                    FromText<InteractionEvent>("trigger {}")),
            std::nullopt);
}

// 'a' is current but its expression cannot be parsed, so the pass adds a warning and refuses 'a'
// with the warning as its reason. 'b' is admitted without activation, but the 'u' trigger does not
// meet its 't' condition.
TEST_F(RuleBasedGoalsTest, FailedExpressionIsAWarningBeforeTheRefusal) {
  SetGoals(
      "goals_for_evaluation { name: 'a' completion_condition { logical_expression: '(' } }"
      "goals_for_evaluation { name: 'b' completion_without_activation: true"
      "                       completion_condition { trigger: 't' } }");
  EXPECT_THAT(GoalNames(Complete("trigger { trigger_name: 'u' }", {}, "a")), IsEmpty());
  const DebugInfo debug_info = trace_.ToProto();
  ASSERT_EQ(debug_info.warnings_size(), 1);
  EXPECT_EQ(debug_info.warnings(0).rfind("Failed to evaluate goal: a with error: INTERNAL: ", 0),
            0u);
  // The refusal text equals the whole warning, not only its fixed start.
  EXPECT_THAT(
      Log(trace_, DebugInfo::EVALUATION_TYPE_COMPLETION),
      ElementsAre("a - " + debug_info.warnings(0), "b - Goal doesn't match condition criteria"));
}

}  // namespace
}  // namespace velkara::library
