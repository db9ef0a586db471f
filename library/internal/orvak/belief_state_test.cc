/*
 * Tests BeliefState's conversions and goal accessors, the merging of query entities under "c", and
 * the ordered template copy that every change must keep equal to the variables.
 */
#include "library/internal/orvak/belief_state.h"

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace velkara::library {
namespace {

using ::ai::velkara::orvak::InteractionEvent;
using ::nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(BeliefStateTest, EmptyMessageGivesNullPartsAndNoGoals) {
  // A default message has empty maps. They read as null values and null variables, so neither goal
  // getter finds anything.
  absl::StatusOr<BeliefState> belief = BeliefState::FromProto(ai::velkara::orvak::BeliefState());
  ASSERT_TRUE(belief.ok()) << belief.status();
  EXPECT_TRUE(belief->GetValues().is_null());
  EXPECT_TRUE(belief->GetVariables().is_null());
  EXPECT_EQ(belief->GetReasoning(), "");
  EXPECT_THAT(belief->GetCurrentGoals(), IsEmpty());
  EXPECT_THAT(belief->GetCompletedGoals(), IsEmpty());
}

TEST(BeliefStateTest, MessageRoundTripDropsReasoningAndEmptyGoalList) {
  BeliefState belief("why", json{{"mood", "calm"}}, json{{"x", 1}});
  belief.SetCompletedGoals({});
  // An empty list is stored as an empty array, not dropped.
  EXPECT_EQ(belief.GetValues()["completed_goals"], json::array());
  absl::StatusOr<ai::velkara::orvak::BeliefState> proto = belief.ToProto();
  ASSERT_TRUE(proto.ok()) << proto.status();
  // The round trip shows what the message form loses: the reasoning, and the empty array's type.
  absl::StatusOr<BeliefState> back = BeliefState::FromProto(*proto);
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_EQ(back->GetReasoning(), "");
  // An empty list converts to null.
  EXPECT_EQ(back->GetValues(), (json{{"mood", "calm"}, {"completed_goals", nullptr}}));
  EXPECT_EQ(back->GetVariables(), (json{{"x", 1}}));
  // A null completed_goals is not an array, so the getter still gives an empty list.
  EXPECT_THAT(back->GetCompletedGoals(), IsEmpty());
}

TEST(BeliefStateTest, ConversionFailureIsReturned) {
  ai::velkara::orvak::BeliefState proto;
  (*proto.mutable_variables())["k"];  // No kind.
  // A map entry with no kind set fails MapToJson, and FromProto returns that exact status.
  EXPECT_EQ(BeliefState::FromProto(proto).status(),
            absl::InvalidArgumentError("Invalid value type: 0"));
  // A JSON binary value cannot become a message value, so ToProto fails; only the status code is
  // checked.
  BeliefState belief("", nullptr, json{{"b", json::binary({1})}});
  EXPECT_EQ(belief.ToProto().status().code(), absl::StatusCode::kInvalidArgument);
}

TEST(BeliefStateTest, CurrentGoalHoldsAtMostOneNonEmptyName) {
  BeliefState belief("", nullptr, nullptr);
  // Only the first name is stored; "B" is dropped.
  belief.SetCurrentGoals({"A", "B"});
  EXPECT_THAT(belief.GetCurrentGoals(), ElementsAre("A"));
  for (const std::vector<std::string>& goals :
       {std::vector<std::string>{}, std::vector<std::string>{"", "B"}}) {
    belief.SetCurrentGoals(goals);
    EXPECT_EQ(belief.GetValues()["current_goal"], "");
    EXPECT_THAT(belief.GetCurrentGoals(), IsEmpty());
  }
  // A number under current_goal is not a string, so there is no goal.
  EXPECT_THAT(BeliefState("", json{{"current_goal", 3}}, nullptr).GetCurrentGoals(), IsEmpty());
}

TEST(BeliefStateTest, CompletedGoalsSkipElementsThatAreNotStrings) {
  // Numbers, null and objects in the array are skipped; the two strings keep their order.
  BeliefState belief("", json{{"completed_goals", json::array({"a", 1, nullptr, "b", {{"c", 1}}})}},
                     nullptr);
  EXPECT_THAT(belief.GetCompletedGoals(), ElementsAre("a", "b"));
  // A string in place of an array gives no goals.
  EXPECT_THAT(BeliefState("", json{{"completed_goals", "a"}}, nullptr).GetCompletedGoals(),
              IsEmpty());
  belief.SetCompletedGoals({"y", "x"});
  EXPECT_THAT(belief.GetCompletedGoals(), ElementsAre("y", "x"));
}

TEST(BeliefStateTest, FromJsonReadsEachWellTypedMember) {
  const BeliefState belief = BeliefState::FromJson(json{{"reasoning", "R"},
                                                        {"variables", {{"v", 1}}},
                                                        {"updated_belief_state", {{"u", 2}}},
                                                        {"other", true}});
  EXPECT_EQ(belief.GetReasoning(), "R");
  EXPECT_EQ(belief.GetVariables(), (json{{"v", 1}}));
  EXPECT_EQ(belief.GetValues(), (json{{"u", 2}}));

  // Each of these gives an all-null state. The first has every member of the wrong type; the
  // others are not objects, or are empty.
  const json kEmptyAnswers[] = {
      json{{"reasoning", 5}, {"variables", json::array({1})}, {"updated_belief_state", "s"}},
      json::array({1}), json::object(), json(nullptr), json("text")};
  for (const json& answer : kEmptyAnswers) {
    SCOPED_TRACE(answer.dump());
    const BeliefState empty = BeliefState::FromJson(answer);
    EXPECT_EQ(empty.GetReasoning(), "");
    EXPECT_TRUE(empty.GetValues().is_null());
    EXPECT_TRUE(empty.GetVariables().is_null());
  }
}

// Builds a query event with one entity. The display name and matched text are derived from the
// value with distinct prefixes, so the expectations can tell the three fields apart.
InteractionEvent QueryWithEntity(const std::string& name, const std::string& value) {
  InteractionEvent event;
  auto* entity = event.mutable_query()->add_entities();
  entity->set_entity_name(name);
  entity->set_entry_value(value);
  entity->set_entry_display_name("D-" + value);
  entity->set_matched_text("T-" + value);
  return event;
}

TEST(BeliefStateTest, QueryEntitiesMergeIntoTheirOwnKey) {
  ai::velkara::orvak::BeliefState proto;
  (*proto.mutable_variables())["x"].set_number_value(1);
  (*proto.mutable_variables())["c"].mutable_struct_value();  // Empty: reads as null.
  InteractionEvent event = QueryWithEntity("N", "X");
  // The copy keeps name "N" but has value "Y", so it replaces the first entry. The entity that has
  // only a name gets empty strings for all three fields.
  auto* later = event.mutable_query()->add_entities();
  *later = event.query().entities(0);
  later->set_entry_value("Y");
  event.mutable_query()->add_entities()->set_entity_name("M");
  absl::StatusOr<BeliefState> belief = BeliefState::FromProtoWithEntities(proto, event);
  ASSERT_TRUE(belief.ok()) << belief.status();
  // The empty "c" read as null is replaced by an object holding both entities, and "x" is kept
  // beside it.
  EXPECT_EQ(belief->GetVariables(),
            (json{{"x", 1},
                  {"c",
                   {{"N", {{"name", "D-X"}, {"value", "Y"}, {"text", "T-X"}}},
                    {"M", {{"name", ""}, {"value", ""}, {"text", ""}}}}}}));
}

TEST(BeliefStateTest, EntitiesKeepOtherMembersOfAnExistingObject) {
  BeliefState belief("", nullptr, json{{"c", {{"old", 1}}}});
  belief.AddEntitiesToVariables(QueryWithEntity("N", "X").query().entities());
  // An existing object under "c" keeps its other members when entities are added.
  EXPECT_EQ(belief.GetVariables()["c"]["old"], 1);
  EXPECT_EQ(belief.GetVariables()["c"]["N"]["value"], "X");
}

// Templates read the variables through a second form that every change keeps in step.
TEST(BeliefStateTest, TemplateVariablesFollowEveryChange) {
  BeliefState belief("", nullptr, json{{"b", 1}, {"a", 2}});
  // nlohmann::json stores keys sorted, so the ordered copy already lists "a" before "b".
  EXPECT_EQ(belief.GetTemplateVariables().dump(), R"({"a":2,"b":1})");
  belief.AddEntitiesToVariables(QueryWithEntity("N", "X").query().entities());
  // After entities are added, the ordered copy converts back to exactly the variables.
  EXPECT_EQ(json(belief.GetTemplateVariables()), belief.GetVariables());
  belief.SetVariables(json{{"z", true}});
  EXPECT_EQ(belief.GetTemplateVariables().dump(), R"({"z":true})");
  // A copied BeliefState carries its template form with it.
  const BeliefState copy = belief;
  EXPECT_EQ(copy.GetTemplateVariables().dump(), R"({"z":true})");
}

// "c" belongs to the belief state: a host's "c" that is no object, or variables that are no
// object, are replaced instead of failing.
TEST(BeliefStateTest, EntitiesReplaceAForeignShapedKey) {
  // A "c" that is a number or an array, and variables that are an array, a string or null, are
  // each replaced. An object holding the new entity takes their place, while a sibling such as "y"
  // is left alone.
  const json kVariables[] = {json{{"c", 5}, {"y", 2}}, json{{"c", json::array({1})}},
                             json::array({1, 2}), json("s"), json(nullptr)};
  for (const json& variables : kVariables) {
    SCOPED_TRACE(variables.dump());
    BeliefState belief("", nullptr, variables);
    belief.AddEntitiesToVariables(QueryWithEntity("N", "X").query().entities());
    ASSERT_TRUE(belief.GetVariables().is_object());
    EXPECT_EQ(belief.GetVariables()["c"],
              (json{{"N", {{"name", "D-X"}, {"value", "X"}, {"text", "T-X"}}}}));
  }
}

TEST(BeliefStateTest, OtherEventsLeaveTheVariablesAsRead) {
  ai::velkara::orvak::BeliefState proto;
  (*proto.mutable_variables())["x"].set_string_value("v");
  InteractionEvent trigger;
  trigger.mutable_trigger()->set_trigger_name("t");
  InteractionEvent query_without_entities;
  query_without_entities.mutable_query()->set_text("hi");
  // A trigger, a query without entities and an empty event each leave the variables as read.
  for (const InteractionEvent& event : {trigger, query_without_entities, InteractionEvent()}) {
    absl::StatusOr<BeliefState> belief = BeliefState::FromProtoWithEntities(proto, event);
    ASSERT_TRUE(belief.ok());
    EXPECT_EQ(belief->GetVariables(), (json{{"x", "v"}}));
  }
}

}  // namespace
}  // namespace velkara::library
