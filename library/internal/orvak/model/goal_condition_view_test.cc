/*
 * Tests `GoalConditionView` on conditions and events parsed from text protos. The tests cover the
 * emptiness and kind predicates, which intent wins a match, dependency checks, and
 * `MatchesConditionCriteria` for each event kind. They also cover logical expressions rendered
 * over a belief state, nesting limits, broken expressions and the exact template text.
 */
#include "library/internal/orvak/model/goal_condition_view.h"

#include <optional>
#include <string>

#include "absl/status/status.h"
#include "fmt/format.h"
#include "gtest/gtest.h"
#include "library/internal/orvak/text_proto_for_testing.h"

namespace velkara::library {
namespace {

using ::ai::velkara::orvak::Condition;
using ::ai::velkara::orvak::InteractionEvent;
using ::nlohmann::json;
using ::velkara::testing::FromText;

TEST(GoalConditionViewTest, EmptinessAndKinds) {
  struct Case {
    const char* text;
    bool empty;
    bool auto_activatable;
    bool llm_compatible;
  };
  // "required_goals: ''" and "logical_expression: 'x'" are non-empty yet auto-activatable, since
  // neither is a trigger, detect or intent. Only detect makes a condition LLM compatible.
  const Case kCases[] = {
      {"", true, true, false},
      {"intent: ''", false, false, false},  // A list holding "" is not empty.
      {"required_goals: ''", false, true, false},
      {"logical_expression: 'x'", false, true, false},
      {"trigger: 't'", false, false, false},
      {"detect: 'the player waves'", false, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const Condition condition = FromText<Condition>(c.text);
    const GoalConditionView view(condition);
    EXPECT_EQ(view.IsEmpty(), c.empty);
    EXPECT_EQ(view.IsAutoActivatable(), c.auto_activatable);
    EXPECT_EQ(view.IsLlmCompatible(), c.llm_compatible);
  }
}

TEST(GoalConditionViewTest, ConditionOrderDecidesTheMatchedIntent) {
  // The condition lists "B" before "G" while the query lists "G" first, so the expected "B" shows
  // the condition's order decides.
  const Condition condition = FromText<Condition>("intent: 'B' intent: 'G'");
  const InteractionEvent event = FromText<InteractionEvent>(
      "query { intents { intent_name: 'G' } intents { intent_name: 'B' } }");
  EXPECT_EQ(GoalConditionView(condition).MatchIntent(event.query()), "B");
  EXPECT_EQ(GoalConditionView(condition).MatchIntent(InteractionEvent::Query()), std::nullopt);
  // An intent with an empty name matches a condition listing the empty name.
  const Condition empty_intent = FromText<Condition>("intent: ''");
  EXPECT_EQ(GoalConditionView(empty_intent)
                .MatchIntent(FromText<InteractionEvent>("query { intents {} }").query()),
            "");
}

TEST(GoalConditionViewTest, RequiredGoalsIgnoreEmptyNames) {
  // {"a"} passes because the empty name is skipped; {"b"} fails on the missing "a".
  const Condition condition = FromText<Condition>("required_goals: 'a' required_goals: ''");
  EXPECT_TRUE(GoalConditionView(condition).SatisfiesDependencyCriteria({"a"}));
  EXPECT_FALSE(GoalConditionView(condition).SatisfiesDependencyCriteria({"b"}));
}

TEST(GoalConditionViewTest, MatchesConditionCriteriaPerEventKind) {
  const std::string kTrigger = "trigger { trigger_name: 't' }";
  const std::string kEmptyTrigger = "trigger {}";
  const std::string kQuery = "query { intents { intent_name: 'i' } }";
  const std::string kResponse = "response { text: 'r' }";
  const std::string kStateUpdate = "state_update_request {}";
  const std::string kNone = "";
  struct Case {
    const char* condition;
    std::string event;
    bool matches;
  };
  // Every case is checked against the completed set {"done"}. For "intent: 'i'" with an empty
  // trigger, the event's empty trigger name equals the condition's unset trigger, so it matches
  // without the intent. Responses, state updates and events with no kind reach only the fallback,
  // which needs no trigger, intent or detect.
  const Case kCases[] = {
      {"trigger: 't'", kTrigger, true},
      {"trigger: 'u'", kTrigger, false},
      {"intent: 'i'", kEmptyTrigger, true},
      {"intent: 'i'", kQuery, true},
      {"intent: 'j'", kQuery, false},
      {"detect: 'd'", kQuery, false},
      // A trigger with an empty name matches a condition without a trigger.
      {"detect: 'd'", kEmptyTrigger, true},
      {"intent: 'i'", kResponse, false},
      {"trigger: 't'", kStateUpdate, false},
      {"detect: 'd'", kNone, false},
      {"required_goals: 'done'", kResponse, true},
      {"logical_expression: 'false'", kNone, true},  // Not consulted here.
      {"", kStateUpdate, true},
      {"required_goals: 'missing' trigger: 't'", kTrigger, false},
      {"required_goals: 'missing'", kResponse, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.condition) + " / " + c.event);
    const Condition condition = FromText<Condition>(c.condition);
    EXPECT_EQ(GoalConditionView(condition).MatchesConditionCriteria(
                  FromText<InteractionEvent>(c.event), {"done"}),
              c.matches);
  }
}

TEST(GoalConditionViewTest, LogicalExpressionsOverTheVariables) {
  // Variables cover numbers, strings, booleans and a nested map, so comparisons and dotted access
  // such as c.city.value are exercised.
  const BeliefState belief(
      "", nullptr,
      json{{"n", 5},
           {"name", "Ann"},
           {"yes", true},
           {"no", false},
           {"a", true},
           {"b", true},
           {"c", {{"city", {{"name", "Paris"}, {"value", "paris"}, {"text", "Paris"}}}}}});
  struct Case {
    const char* expression;
    bool expected;
  };
  // After the rewrite "yes && n >= 5" reads "yes and n >= 5". "a&&b" has no spaces and turns into
  // the single name "aandb", which renders false.
  const Case kCases[] = {
      {"", true},
      {"yes", true},
      {"no", false},
      {"n > 3", true},
      {"n == 4", false},
      {"name == 'Ann'", true},
      {"yes && n >= 5", true},
      {"no || n < 6", true},
      {"c.city.value == 'paris'", true},
      // "&&" glued to its names makes one name, "aandb", which no variable has.
      {"a&&b", false},
      {"a && b", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expression);
    Condition condition;
    condition.set_logical_expression(c.expression);
    // Twice: the second evaluation reuses the compiled expression.
    for (int i = 0; i < 2; ++i) {
      // Each expression is evaluated twice; the second run must give the same answer from the
      // cached template.
      absl::StatusOr<bool> satisfied =
          GoalConditionView(condition).LogicalExpressionSatisfied(belief);
      ASSERT_TRUE(satisfied.ok()) << satisfied.status();
      EXPECT_EQ(*satisfied, c.expected);
    }
  }
}

TEST(GoalConditionViewTest, EveryBeliefStateThatConvertsAlsoRenders) {
  // The conversion of a belief state and the template engine hold JSON to the same nesting limit:
  // a belief state the conversion accepts never fails a goal expression with a template error.
  struct Case {
    int levels;  // containers in all, the variables map included
    bool converts;
  };
  // Traced for 201: the variables map is one container, and the loop wraps "deep" in 200 lists
  // before the string, giving 201. 256 still converts, while 257 is refused by `FromProto` with
  // kInvalidArgument.
  for (const Case& c : {Case{201, true}, Case{256, true}, Case{257, false}}) {
    SCOPED_TRACE(c.levels);
    ai::velkara::orvak::BeliefState proto;
    (*proto.mutable_variables())["n"].set_number_value(5);
    google::protobuf::Value* deep = &(*proto.mutable_variables())["deep"];
    for (int i = 1; i < c.levels; ++i) deep = deep->mutable_list_value()->add_values();
    deep->set_string_value("bottom");
    absl::StatusOr<BeliefState> belief = BeliefState::FromProto(proto);
    if (!c.converts) {
      EXPECT_EQ(belief.status().code(), absl::StatusCode::kInvalidArgument);
      continue;
    }
    ASSERT_TRUE(belief.ok()) << belief.status();
    Condition condition;
    condition.set_logical_expression("n > 3");
    absl::StatusOr<bool> satisfied =
        GoalConditionView(condition).LogicalExpressionSatisfied(*belief);
    ASSERT_TRUE(satisfied.ok()) << satisfied.status();
    EXPECT_TRUE(*satisfied);
  }
}

TEST(GoalConditionViewTest, BrokenExpressionsFailOrCountAsFalse) {
  // "(a" fails to compile and is reported as kInternal on both passes, since failures are not
  // cached.
  const BeliefState belief("", nullptr, nullptr);
  Condition condition;
  condition.set_logical_expression("(a");
  for (int i = 0; i < 2; ++i) {  // Failures are not cached.
    EXPECT_EQ(GoalConditionView(condition).LogicalExpressionSatisfied(belief).status().code(),
              absl::StatusCode::kInternal);
  }
  // An expression that closes the `if` early renders text besides "true": false, no failure.
  condition.set_logical_expression("true -%}X{%- endif -%}{%- if true");
  // The early-closing expression renders "X" and other text rather than exactly "true", so it is
  // false without an error.
  absl::StatusOr<bool> satisfied = GoalConditionView(condition).LogicalExpressionSatisfied(belief);
  ASSERT_TRUE(satisfied.ok()) << satisfied.status();
  EXPECT_FALSE(*satisfied);
}

TEST(GoalConditionViewTest, TemplateText) {
  // The format string's doubled braces become single ones and {} becomes the expression.
  EXPECT_EQ(fmt::format(kJinjaConditionalTemplate, "x"),
            "{%- if x -%}\n  {{- \"true\" -}}\n{%- else -%}\n  {{- \"false\" -}}\n{%- endif -%}");
}

}  // namespace
}  // namespace velkara::library
