/*
 * Table-driven checks of GoalView's two admission tests, ShouldEvaluateForCompletion and
 * ShouldEvaluateForActivation. Each case gives the text of one goal named "g", the completed set
 * and the current goal. Check runs the chosen test against a belief holding only x = 1, so 'x ==
 * 1' holds and 'x > 1' does not. The rows show which refusal wins when several apply: for example,
 * a current goal is refused for activation as active before its completed state is looked at.
 */
#include "library/internal/orvak/model/goal_view.h"

#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "library/internal/orvak/text_proto_for_testing.h"

namespace velkara::library {
namespace {

using ::ai::velkara::orvak::GoalForEvaluation;
using ::nlohmann::json;
using ::velkara::testing::FromText;

// One scenario. The field order matches the brace lists in the tables, and is_warning defaults to
// false, so only warning rows write the trailing value.
struct Case {
  const char* name;
  const char* goal;  // Text of the goal named "g".
  GoalNameSet completed;
  std::optional<std::string> current;
  bool should_evaluate;
  std::string reason;  // A prefix for the warning row.
  bool is_warning = false;
};

// The scenario fails unless the call succeeds and matches should_evaluate, reason and is_warning.
// `completion` picks which of the two tests runs.
void Check(const Case& c, bool completion) {
  SCOPED_TRACE(c.name);
  // The name is fixed as 'g', so a `current` of "g" makes this goal current and any other value
  // makes another goal current.
  const GoalForEvaluation goal = FromText<GoalForEvaluation>(std::string("name: 'g' ") + c.goal);
  const BeliefState belief("", nullptr, json{{"x", 1}});
  absl::StatusOr<EvaluationResult> result =
      completion ? GoalView(goal).ShouldEvaluateForCompletion(c.completed, c.current, belief)
                 : GoalView(goal).ShouldEvaluateForActivation(c.completed, c.current, belief);
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(result->should_evaluate, c.should_evaluate);
  if (c.is_warning) {
    // A warning reason ends with the expression engine's error text, so only its start is
    // compared. rfind at position 0 returns 0 exactly when `c.reason` is a prefix.
    EXPECT_EQ(result->reason.rfind(c.reason, 0), 0u) << result->reason;
  } else {
    // Other reasons, including the empty reason of an admitted goal, must match exactly.
    EXPECT_EQ(result->reason, c.reason);
  }
  EXPECT_EQ(result->is_warning, c.is_warning);
}

// A non-repeatable completed goal is refused even while current. A goal that is not current is
// refused unless completion_without_activation is set. An empty completion_condition admits the
// goal without looking at required goals or the expression.
TEST(GoalViewTest, ShouldEvaluateForCompletion) {
  const Case kCases[] = {
      {"completed and not repeatable, although current",
       "",
       {"g"},
       "g",
       false,
       "Goal is not repeatable and already completed"},
      {"repeatable and completed", "repeatable: true", {"g"}, "g", true, ""},
      {"another goal is current",
       "",
       {},
       "h",
       false,
       "Goal requires activation but is not currently active"},
      {"no goal is current",
       "",
       {},
       std::nullopt,
       false,
       "Goal requires activation but is not currently active"},
      {"completes without activation",
       "completion_without_activation: true",
       {},
       std::nullopt,
       true,
       ""},
      {"current, condition unset", "", {}, "g", true, ""},
      {"empty condition skips the later checks", "completion_condition {}", {}, "g", true, ""},
      {"required goal missing",
       "completion_condition { required_goals: 'r' }",
       {},
       "g",
       false,
       "Goal's completion condition dependencies are not satisfied"},
      {"expression fails",
       "completion_condition { logical_expression: '(x' }",
       {},
       "g",
       false,
       "Failed to evaluate goal: g with error: INTERNAL: ",
       true},
      {"expression false",
       "completion_condition { logical_expression: 'x > 1' }",
       {},
       "g",
       false,
       "Goal's completion condition logical expression is not satisfied"},
      {"all pass",
       "completion_condition { required_goals: 'r' logical_expression: 'x == 1' }",
       {"r"},
       "g",
       true,
       ""},
  };
  for (const Case& c : kCases) Check(c, /*completion=*/true);
}

// A goal needs a motivation or has_activation_function to be activatable. The test takes no event,
// so the trigger in the last row plays no part; that row passes on the expression alone while 'h'
// is current.
TEST(GoalViewTest, ShouldEvaluateForActivation) {
  const Case kCases[] = {
      {"current, although completed and not repeatable",
       "motivation: 'm'",
       {"g"},
       "g",
       false,
       "Goal is currently active"},
      {"completed and not repeatable",
       "motivation: 'm'",
       {"g"},
       "h",
       false,
       "Goal is not repeatable and already completed"},
      {"neither motivation nor activation function",
       "",
       {},
       std::nullopt,
       false,
       "Goal is not activatable"},
      {"activation function, empty condition",
       "has_activation_function: true",
       {},
       std::nullopt,
       true,
       ""},
      {"repeatable and completed",
       "motivation: 'm' repeatable: true",
       {"g"},
       std::nullopt,
       true,
       ""},
      {"required goal missing",
       "motivation: 'm' activation_condition { required_goals: 'r' }",
       {},
       std::nullopt,
       false,
       "Goal's activation condition dependencies are not satisfied"},
      {"expression fails",
       "motivation: 'm' activation_condition { logical_expression: 'x +' }",
       {},
       std::nullopt,
       false,
       "Failed to evaluate goal: g with error: INTERNAL: ",
       true},
      {"expression false",
       "motivation: 'm' activation_condition { logical_expression: 'not x' }",
       {},
       std::nullopt,
       false,
       "Goal's activation condition logical expression is not satisfied"},
      {"all pass",
       "motivation: 'm' activation_condition { trigger: 't' logical_expression: 'x' }",
       {},
       "h",
       true,
       ""},
  };
  for (const Case& c : kCases) Check(c, /*completion=*/false);
}

}  // namespace
}  // namespace velkara::library
