/*
 * Pins the wire encoding of the goal and interaction messages. A Condition is empty only when no
 * field is set, and a single empty string in a repeated field already makes it non-empty. False
 * booleans are left out, while an optional string that has been set is written even when empty.
 * Fields go out in number order regardless of declaration order, and setting one oneof member of
 * an event or agent response replaces the other.
 */
#include <functional>
#include <string>

#include "ai/velkara/orvak/goals_model.pb.h"
#include "ai/velkara/orvak/interaction_context.pb.h"
#include "gtest/gtest.h"
#include "protos/wire_test_util.h"

namespace ai::velkara::orvak {
namespace {

using ::velkara::testing::Bytes;
using ::velkara::testing::Serialize;

// A condition is empty exactly when its encoded size is zero; a list holding one empty string
// already makes it non-empty.
TEST(ConditionSchemaTest, AnySetFieldMakesItNonEmpty) {
  struct Case {
    const char* name;
    std::function<void(Condition&)> fill;
    std::string bytes;
  };
  // Each row sets one field on a fresh Condition and lists its exact encoding. A zero encoded size
  // therefore serves as the emptiness test.
  const Case kCases[] = {
      {"nothing", [](Condition&) {}, ""},
      {"trigger", [](Condition& c) { c.set_trigger("t"); }, Bytes({0x0A, 0x01, 't'})},
      {"detect", [](Condition& c) { c.set_detect("d"); }, Bytes({0x12, 0x01, 'd'})},
      {"empty intent", [](Condition& c) { c.add_intent(""); }, Bytes({0x1A, 0x00})},
      {"only required goals", [](Condition& c) { c.add_required_goals(""); }, Bytes({0x22, 0x00})},
      {"expression", [](Condition& c) { c.set_logical_expression("x"); }, Bytes({0x2A, 0x01, 'x'})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Condition condition;
    c.fill(condition);
    // The size is checked against the serialized length so the two agree for every row.
    EXPECT_EQ(condition.ByteSizeLong(), c.bytes.size());
    EXPECT_EQ(Serialize(condition), c.bytes);
  }
}

TEST(GoalForEvaluationSchemaTest, FalseFlagsAreNotWritten) {
  GoalForEvaluation goal;
  goal.set_name("g");
  goal.set_repeatable(false);
  goal.set_completion_without_activation(false);
  goal.set_has_activation_function(false);
  EXPECT_EQ(Serialize(goal), Bytes({0x0A, 0x01, 'g'}));
  // An empty completion condition is written once touched, and the true flag follows it in field
  // order.
  goal.mutable_completion_condition();
  goal.set_has_activation_function(true);
  EXPECT_EQ(Serialize(goal), Bytes({0x0A, 0x01, 'g', 0x2A, 0x00, 0x38, 0x01}));
}

TEST(InteractionTurnSchemaTest, EmptyOutcomeIsWrittenOnlyWhenSet) {
  InteractionTurn turn;
  EXPECT_FALSE(turn.has_outcome());
  EXPECT_EQ(Serialize(turn), "");
  // outcome has explicit presence, so has_outcome turns true and the empty value is still written.
  turn.set_outcome("");
  EXPECT_TRUE(turn.has_outcome());
  EXPECT_EQ(Serialize(turn), Bytes({0x22, 0x00}));
}

TEST(InteractionTurnSchemaTest, PhraseIsWrittenInNumberOrderNotDeclarationOrder) {
  InteractionTurn_InteractionTurnPhrase phrase;
  // The setters run out of field order, but the output follows field numbers, so talker_id comes
  // third.
  phrase.set_talker_id("i");
  phrase.set_talker_name("n");
  phrase.set_phrase("p");
  // The empty instruction still appears in the output, as a zero-length field at the end.
  phrase.set_instruction("");
  EXPECT_EQ(Serialize(phrase),
            Bytes({0x0A, 0x01, 'n', 0x12, 0x01, 'p', 0x1A, 0x01, 'i', 0x22, 0x00}));
}

TEST(InteractionEventSchemaTest, SettingTheQueryDropsTheResponse) {
  InteractionEvent event;
  event.mutable_response()->set_text("hello");
  ASSERT_EQ(event.event_case(), InteractionEvent::kResponse);
  event.mutable_query()->set_text("q");
  EXPECT_EQ(event.event_case(), InteractionEvent::kQuery);
  EXPECT_FALSE(event.has_response());
  // Reading a oneof member that is no longer set gives the default instance, so text is empty
  // rather than the old value.
  EXPECT_EQ(event.response().text(), "");
  EXPECT_EQ(Serialize(event), Bytes({0x0A, 0x03, 0x0A, 0x01, 'q'}));
  event.clear_event();
  EXPECT_EQ(event.event_case(), InteractionEvent::EVENT_NOT_SET);
}

TEST(InteractionEventSchemaTest, EmptyStateUpdateRequestIsWrittenAsAnEmptyField) {
  InteractionEvent event;
  // The const accessor does not create the submessage; only the mutable accessor marks it present.
  EXPECT_EQ(Serialize(event.state_update_request()), "");
  event.mutable_state_update_request();
  EXPECT_EQ(Serialize(event), Bytes({0x22, 0x00}));
}

TEST(InteractionEventSchemaTest, ResponseTaskReplacesText) {
  InteractionEvent_AgentResponse response;
  response.set_text("t");
  // task and text share the response oneof, so setting task discards text and only task is
  // written.
  response.mutable_task()->set_task("wave");
  EXPECT_EQ(response.response_case(), InteractionEvent_AgentResponse::kTask);
  EXPECT_EQ(Serialize(response), Bytes({0x12, 0x06, 0x0A, 0x04, 'w', 'a', 'v', 'e'}));
}

}  // namespace
}  // namespace ai::velkara::orvak
