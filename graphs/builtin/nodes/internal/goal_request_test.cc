// The goal node's request of one turn and its output, message by message.
#include "graphs/builtin/nodes/internal/goal_request.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "library/internal/orvak/text_proto_for_testing.h"

namespace velkara::graphs::nodes_internal {
namespace {

namespace orvak = ::ai::velkara::orvak;
using ::google::protobuf::util::MessageDifferencer;
using ::testing::ElementsAre;
using ::velkara::testing::FromText;

// The inputs of a turn; by default the player says "Hello" and no intent matched.
struct Inputs {
  // A null belief means the request carries no belief state at all.
  std::vector<Event> events = {};
  nlohmann::json belief = nullptr;
  std::string utterance = "Hello";
  // Empty matched intents with no response produce a query with no intents.
  std::variant<MatchedIntents, Text> intents_or_response = MatchedIntents({});
  std::optional<Text> response = std::nullopt;
};

// `GoalTurn` holds references, so the fixed agent and player strings are locals that live until
// `BuildGoalRequest` returns. `response` points into `in`.
absl::StatusOr<orvak::Input> Build(const Inputs& in,
                                   const std::vector<orvak::GoalForEvaluation>& goals = {},
                                   const std::optional<TextGenerationConfig>& config = {}) {
  const std::string agent = "Ada", description = "A guide", motivation = "Help", player = "Bob";
  return BuildGoalRequest({.events = in.events,
                           .belief_state = in.belief,
                           .utterance = in.utterance,
                           .agent_name = agent,
                           .agent_description = description,
                           .agent_motivation = motivation,
                           .player_name = player,
                           .intents_or_response = in.intents_or_response,
                           .response = in.response.has_value() ? &*in.response : nullptr},
                          goals, config);
}

template <typename Message>
void ExpectProto(const Message& actual, const std::string& expected) {
  const Message wanted = FromText<Message>(expected);
  EXPECT_TRUE(MessageDifferencer::Equals(actual, wanted)) << "actual:\n"
                                                          << actual.DebugString() << "expected:\n"
                                                          << wanted.DebugString();
}

// Renders each history turn as "name: phrase" and checks that every turn's talker id equals its
// name.
std::vector<std::string> HistoryLines(const orvak::Input& input) {
  std::vector<std::string> lines;
  for (const auto& turn : input.interaction_context().interaction_history().turns()) {
    EXPECT_EQ(turn.speech().talker_id(), turn.speech().talker_name());
    lines.push_back(turn.speech().talker_name() + ": " + turn.speech().phrase());
  }
  return lines;
}

TEST(GoalRequestTest, TheAgentAndTheSpeechOfTheLastTenEvents) {
  Inputs in;
  // Speech events sit at indices 0, 2, 3, 5, 6, 8, 9 and 11, with Bob on even indices. Only
  // indices 2 to 11 are read, so event 0 drops out and seven speech lines remain.
  for (int i = 0; i < 12; ++i) {
    // Actions at 1 (outside the last ten), 4, 7 and 10.
    if (i % 3 == 1) {
      in.events.push_back(AgentAction{"Ada", "wave", {}});
    } else {
      in.events.push_back(AgentSpeech{i % 2 == 0 ? "Bob" : "Ada", "u" + std::to_string(i)});
    }
  }
  absl::StatusOr<orvak::Input> query = Build(in);
  ASSERT_TRUE(query.ok()) << query.status();
  ExpectProto(query->interaction_context().agent_info(),
              R"pb(name: "Ada" description: "A guide" motivation: "Help")pb");
  EXPECT_THAT(HistoryLines(*query), ElementsAre("Bob: u2", "Ada: u3", "Ada: u5", "Bob: u6",
                                                "Bob: u8", "Ada: u9", "Ada: u11"));

  // Once the agent has answered, the player's utterance closes the history.
  in.intents_or_response.emplace<Text>("Welcome!");
  // The response "Welcome!" and the utterance "Hello" are both non-empty, so 7 + 1 = 8 lines.
  absl::StatusOr<orvak::Input> response = Build(in);
  ASSERT_TRUE(response.ok()) << response.status();
  EXPECT_EQ(HistoryLines(*response).size(), 8u);
  EXPECT_EQ(HistoryLines(*response).back(), "Bob: Hello");
  const orvak::InteractionContext& context = response->interaction_context();
  // Context fields the builder never sets stay at their defaults.
  EXPECT_TRUE(context.session_id().empty() && context.interaction_id().empty() &&
              context.language_code().empty());
  EXPECT_FALSE(context.has_scene_info() || context.has_client_info());
}

TEST(GoalRequestTest, TheEventFollowsInputsSevenAndEight) {
  struct Case {
    std::string name;
    std::string utterance;
    std::variant<MatchedIntents, Text> intents_or_response;
    std::optional<Text> response;
    std::string event;
    // With no events, the only possible history turn is the player's utterance.
    std::size_t history_turns;
  };
  // An empty response from either source falls back to a query. A `Text` alternative wins over
  // input 8 even when input 8 is non-empty. An empty utterance adds no history line.
  const std::vector<Case> kCases = {
      {"intents alone", "Hello", MatchedIntents({{"greet", 0.9f}, {"smalltalk", 0.4f}}),
       std::nullopt,
       R"pb(query {
              text: "Hello"
              intents { intent_name: "greet" }
              intents { intent_name: "smalltalk" }
            })pb",
       0},
      {"intents with a response", "Hello", MatchedIntents({{"greet", 0.9f}}), Text("Hi, Bob."),
       R"pb(response { text: "Hi, Bob." })pb", 1},
      {"intents with an empty response", "Hello", MatchedIntents({{"greet", 0.9f}}), Text(""),
       R"pb(query {
              text: "Hello"
              intents { intent_name: "greet" }
            })pb",
       0},
      {"a response to no utterance", "", Text("Welcome!"), std::nullopt,
       R"pb(response { text: "Welcome!" })pb", 0},
      {"a response beside input 8", "Hello", Text("Welcome!"), Text("Ignored."),
       R"pb(response { text: "Welcome!" })pb", 1},
      {"an empty response", "Hello", Text(""), Text("Ignored."), R"pb(query { text: "Hello" })pb",
       0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<orvak::Input> input = Build({.utterance = c.utterance,
                                                .intents_or_response = c.intents_or_response,
                                                .response = c.response});
    ASSERT_TRUE(input.ok()) << input.status();
    ExpectProto(input->interaction_context().event(), c.event);
    EXPECT_EQ(HistoryLines(*input).size(), c.history_turns);
  }
}

TEST(GoalRequestTest, BeliefStateIsSentWhenItHoldsSomething) {
  struct Case {
    nlohmann::json belief;
    std::optional<std::string> values;  // Absent: no belief state at all.
  };
  // Null, {} and [] send nothing. A bare scalar is stored under the key "". An object gives one
  // value per member.
  const Case kCases[] = {
      {nullptr, std::nullopt},
      {nlohmann::json::object(), std::nullopt},
      {nlohmann::json::array(), std::nullopt},
      {"calm", R"pb(values {
                      key: ""
                      value { string_value: "calm" }
                    })pb"},
      {{{"mood", "calm"}}, R"pb(values {
                                  key: "mood"
                                  value { string_value: "calm" }
                                })pb"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.belief.dump());
    absl::StatusOr<orvak::Input> input = Build({.belief = c.belief});
    ASSERT_TRUE(input.ok()) << input.status();
    EXPECT_EQ(input->has_belief_state(), c.values.has_value());
    if (c.values.has_value()) ExpectProto(input->belief_state(), *c.values);
  }
}

TEST(GoalRequestTest, ABeliefStateThatCannotBeConvertedFailsTheWholeRequest) {
  nlohmann::json deep = "core";
  // 300 nested arrays around a string, alongside a map that also holds a binary value. Both must
  // fail with InvalidArgument, even though "a": 1 alone would convert.
  for (int i = 0; i < 300; ++i) deep = nlohmann::json::array({deep});
  for (const nlohmann::json& belief : {nlohmann::json{{"a", 1}, {"b", nlohmann::json::binary({1})}},
                                       nlohmann::json{{"d", deep}}}) {
    EXPECT_EQ(Build({.belief = belief}).status().code(), absl::StatusCode::kInvalidArgument);
  }
}

TEST(GoalRequestTest, GoalDescriptionsKeepSetConditionsAndDropEmptyDetects) {
  // greet's completion `detect` is empty and must be dropped. idle's empty activation condition
  // must remain present.
  std::vector<Goal> goals = {
      {.name = "greet",
       .motivation = "Be polite",
       .repeatable = true,
       .activation_condition = Condition{.intents = {"hello", "hi"}, .detect = "{player} waves"},
       .completion_condition = Condition{.detect = "", .required_goals = {"intro"}}},
      {.name = "idle", .activation_condition = Condition{}},
  };
  const std::vector<orvak::GoalForEvaluation> descriptions = BuildGoalDescriptions(goals);
  ASSERT_EQ(descriptions.size(), 2u);
  ExpectProto(descriptions[0],
              R"pb(name: "greet"
                   motivation: "Be polite"
                   repeatable: true
                   activation_condition { intent: "hello" intent: "hi" detect: "{player} waves" }
                   completion_condition { required_goals: "intro" })pb");
  ExpectProto(descriptions[1], R"pb(name: "idle"
                                    activation_condition {})pb");
  // Presence is checked explicitly, next to the text comparison.
  EXPECT_TRUE(descriptions[1].has_activation_condition());
  EXPECT_FALSE(descriptions[1].has_completion_condition());

  // The descriptions are passed straight into a request, which must keep their order and contents.
  absl::StatusOr<orvak::Input> input = Build({}, descriptions);
  ASSERT_TRUE(input.ok()) << input.status();
  ASSERT_EQ(input->goals_for_evaluation_size(), 2);
  ExpectProto(input->goals_for_evaluation(1), descriptions[1].DebugString());
}

TEST(GoalRequestTest, ModelConfigIsVersionTwoWithTheGenerationFieldsWhenGiven) {
  absl::StatusOr<orvak::Input> plain = Build({});
  ASSERT_TRUE(plain.ok());
  ExpectProto(plain->model_config(), "response_version: RESPONSE_VERSION_V2");

  // Every value is an exact binary fraction, so the float fields compare exactly against the text
  // proto.
  const TextGenerationConfig config{.max_new_tokens = 64,
                                    .max_prompt_length = 900,
                                    .temperature = 0.5f,
                                    .top_p = 0.75f,
                                    .repetition_penalty = 1.25f,
                                    .frequency_penalty = 0.125f,
                                    .presence_penalty = 0.25f,
                                    .stop_sequences = {"\n\n", "END"}};
  absl::StatusOr<orvak::Input> tuned = Build({}, {}, config);
  ASSERT_TRUE(tuned.ok());
  ExpectProto(tuned->model_config(), R"pb(response_version: RESPONSE_VERSION_V2
                                          text_generation_config {
                                            max_new_tokens: 64
                                            max_prompt_length: 900
                                            temperature: 0.5
                                            top_p: 0.75
                                            repetition_penalty: 1.25
                                            presence_penalty: 0.25
                                            frequency_penalty: 0.125
                                            stop_sequences: "\n\n"
                                            stop_sequences: "END"
                                          })pb");
}

TEST(GoalOutputTest, BeliefValuesBecomeJson) {
  struct Case {
    std::string output;
    nlohmann::json belief;
  };
  // No belief state gives {}. An empty belief state gives null. A number value gives {"n": 2}.
  const Case kCases[] = {
      {R"pb(activated_goals: "a" completed_goals: "c" current_goals: "a" current_goals: "b")pb",
       nlohmann::json::object()},
      {R"pb(belief_state {})pb", nullptr},
      {R"pb(belief_state {
              values {
                key: "n"
                value { number_value: 2 }
              }
            })pb",
       {{"n", 2}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.output);
    absl::StatusOr<std::shared_ptr<GoalAdvancement>> out =
        ToGoalAdvancement(FromText<orvak::Output>(c.output));
    ASSERT_TRUE(out.ok()) << out.status();
    EXPECT_EQ((*out)->belief_state(), c.belief);
  }
  // The goal lists keep their order, and a name may appear in more than one list, as "a" does in
  // activated and current.
  absl::StatusOr<std::shared_ptr<GoalAdvancement>> lists =
      ToGoalAdvancement(FromText<orvak::Output>(kCases[0].output));
  ASSERT_TRUE(lists.ok());
  EXPECT_THAT((*lists)->activated_goals(), ElementsAre("a"));
  EXPECT_THAT((*lists)->completed_goals(), ElementsAre("c"));
  EXPECT_THAT((*lists)->current_goals(), ElementsAre("a", "b"));
}

}  // namespace
}  // namespace velkara::graphs::nodes_internal
