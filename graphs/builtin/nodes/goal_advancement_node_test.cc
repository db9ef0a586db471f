// The goal advancement node on the state machine it builds, its LLM the remote client on a loopback
// HTTP service.
#include "graphs/builtin/nodes/goal_advancement_node.h"

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "graphs/builtin/nodes/internal/goal_request.h"
#include "graphs/builtin/nodes/primitive_services_for_testing.h"
#include "gtest/gtest.h"
#include "library/internal/orvak/state_machine_for_testing.h"

namespace velkara::graphs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::velkara::testing::CompletionTextLine;
using ::velkara::testing::ErrorLine;
using ::velkara::testing::NdjsonReply;

// Shorthand for a shared Text input.
std::shared_ptr<Text> T(const std::string& text) { return std::make_shared<Text>(text); }

// The nine inputs of a turn in which "Bob" says `utterance` to "Ada".
std::vector<std::shared_ptr<BaseData>> Turn(const std::string& utterance,
                                            std::shared_ptr<BaseData> intents_or_response,
                                            nlohmann::json belief = nullptr,
                                            std::shared_ptr<BaseData> response = nullptr) {
  // The eight required inputs, in the order of the node's typed Process parameters. The belief
  // defaults to JSON null, as on a first turn.
  std::vector<std::shared_ptr<BaseData>> inputs = {
      std::make_shared<EventHistory>(std::vector<Event>{AgentSpeech{"Ada", "Welcome."}}),
      std::make_shared<Json>(std::move(belief)),
      T(utterance),
      T("Ada"),
      T("An innkeeper"),
      T("Keep guests happy"),
      T("Bob"),
      std::move(intents_or_response)};
  // The optional ninth input is appended only when given, so a plain Turn has eight inputs.
  if (response != nullptr) inputs.push_back(std::move(response));
  return inputs;
}

// Every intent gets the same confidence of 0.9.
std::shared_ptr<MatchedIntents> Intents(const std::vector<std::string>& names) {
  std::vector<IntentMatch> matches;
  for (const std::string& name : names) matches.push_back({name, 0.9f});
  return std::make_shared<MatchedIntents>(std::move(matches));
}

// "greet" opens on the intent "hello" and closes on "bye"; "farewell" opens on "bye". (Only a goal
// with a motivation can be activated.)
GoalAdvancementNodeCreationConfig IntentGoals() {
  // Both goals carry a motivation so that they can be activated.
  return {.goals = {{.name = "greet",
                     .motivation = "Say hello",
                     .activation_condition = Condition{.intents = {"hello"}},
                     .completion_condition = Condition{.intents = {"bye"}}},
                    {.name = "farewell",
                     .motivation = "Say goodbye",
                     .activation_condition = Condition{.intents = {"bye"}}}}};
}

// "greet" opens when the model says the player greets.
GoalAdvancementNodeCreationConfig DetectGoals() {
  return {.goals = {{.name = "greet",
                     .motivation = "Say hello",
                     .activation_condition = Condition{.detect = "the guest greets"}}}};
}

// A failure is recorded without stopping the test and yields nullptr, so callers ASSERT_NE before
// using the result.
std::shared_ptr<GoalAdvancement> Advance(const Node& node,
                                         const std::vector<std::shared_ptr<BaseData>>& inputs) {
  absl::StatusOr<std::shared_ptr<BaseData>> result = node.Process(inputs);
  EXPECT_TRUE(result.ok()) << result.status();
  return result.ok() ? std::dynamic_pointer_cast<GoalAdvancement>(*result) : nullptr;
}

class GoalAdvancementNodeTest : public velkara::testing::PrimitiveServicesTest {};

TEST_F(GoalAdvancementNodeTest, TwoTurnsWithTheBeliefFedBackCompleteAGoalOfTheFirst) {
  // Rules alone decide intent conditions: no model is needed.
  std::shared_ptr<GoalAdvancementNode> node =
      GoalAdvancementNode::Create("goals", nullptr, IntentGoals(), {});
  ::testing::internal::CaptureStdout();
  // The first turn uses a null belief, so no goal is active yet.
  std::shared_ptr<GoalAdvancement> first = Advance(*node, Turn("Hello!", Intents({"hello"})));
  const std::string first_lines = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(first, nullptr);
  EXPECT_THAT(first->activated_goals(), ElementsAre("greet"));
  EXPECT_THAT(first->completed_goals(), IsEmpty());
  EXPECT_THAT(first->current_goals(), ElementsAre("greet"));
  EXPECT_EQ(first_lines, "Activated goal: 'greet'.\n");

  ::testing::internal::CaptureStdout();
  // Feeding back the first turn's belief keeps "greet" active, so "bye" both completes it and
  // activates "farewell" in one turn.
  std::shared_ptr<GoalAdvancement> second =
      Advance(*node, Turn("Bye!", Intents({"bye"}), first->belief_state()));
  const std::string second_lines = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(second, nullptr);
  EXPECT_THAT(second->completed_goals(), ElementsAre("greet"));
  EXPECT_THAT(second->activated_goals(), ElementsAre("farewell"));
  // Activations are announced before completions.
  EXPECT_EQ(second_lines, "Activated goal: 'farewell'.\nCompleted goal: 'greet'.\n");
  // Intent conditions were resolved without any request to the model server.
  EXPECT_TRUE(llm_server_->requests().empty());
}

TEST_F(GoalAdvancementNodeTest, TheGenerationSettingsReachTheModel) {
  GoalAdvancementNodeExecutionConfig tuned;
  // Every float is exactly representable in binary, for example 0.125 and 1.25. The values
  // therefore survive conversion to JSON doubles and can be compared with EXPECT_EQ.
  tuned.text_generation_config = TextGenerationConfig{.max_new_tokens = 64,
                                                      .max_prompt_length = 900,
                                                      .temperature = 0.5f,
                                                      .top_p = 0.75f,
                                                      .repetition_penalty = 1.25f,
                                                      .frequency_penalty = 0.125f,
                                                      .presence_penalty = 0.25f,
                                                      .stop_sequences = {"END"}};
  // One pass with the machine's default settings and one with the tuned settings; the sent
  // settings are checked only in the tuned pass.
  for (const GoalAdvancementNodeExecutionConfig& config :
       {GoalAdvancementNodeExecutionConfig{}, tuned}) {
    SCOPED_TRACE(config.text_generation_config.has_value());
    std::shared_ptr<GoalAdvancementNode> node =
        GoalAdvancementNode::Create("goals", RemoteLLM(), DetectGoals(), config);
    // The scripted reply, in two completion lines, makes the model activate the only goal that
    // DetectGoals defines.
    llm_server_->Enqueue(NdjsonReply({CompletionTextLine("reasoning(r)\nactivated_goal(0)\n"),
                                      CompletionTextLine("completed_goals()")}));
    ::testing::internal::CaptureStdout();
    // No intents match, so the detect condition leaves the decision to the model.
    std::shared_ptr<GoalAdvancement> out = Advance(*node, Turn("Hello!", Intents({})));
    ::testing::internal::GetCapturedStdout();
    ASSERT_NE(out, nullptr);
    EXPECT_THAT(out->activated_goals(), ElementsAre("greet"));
    ASSERT_FALSE(llm_server_->requests().empty());
    // Parsing the body also checks that the last request sent was valid JSON.
    const nlohmann::json body = nlohmann::json::parse(llm_server_->requests().back().body);
    EXPECT_THAT(LlmPrompts().back(), HasSubstr("the guest greets"));
    if (config.text_generation_config.has_value()) {
      // max_new_tokens is sent as "max_tokens"; max_prompt_length is not checked here.
      const nlohmann::json& sent = body["text_generation_config"];
      EXPECT_EQ(sent["max_tokens"], 64);
      EXPECT_EQ(sent["temperature"], 0.5);
      EXPECT_EQ(sent["top_p"], 0.75);
      EXPECT_EQ(sent["repetition_penalty"], 1.25);
      EXPECT_EQ(sent["frequency_penalty"], 0.125);
      EXPECT_EQ(sent["presence_penalty"], 0.25);
      // The state machine passes no stop sequences of a request on.
      EXPECT_EQ(sent["stop_sequences"], nlohmann::json::array());
    }
  }
}

TEST_F(GoalAdvancementNodeTest, FailuresAreTheResultVerbatim) {
  // The model's failure, as the state machine reports it for the same request.
  std::shared_ptr<GoalAdvancementNode> node =
      GoalAdvancementNode::Create("goals", RemoteLLM(), DetectGoals(), {});
  // SetDefault answers every request with the error, both the node's and the reference machine's
  // below.
  llm_server_->SetDefault(NdjsonReply({ErrorLine("model down")}));
  const std::vector<std::shared_ptr<BaseData>> inputs = Turn("Hello!", Intents({}));
  // The node's status is compared with a reference status built independently from the same turn.
  const absl::Status status = node->Process(inputs).status();
  ASSERT_FALSE(status.ok());
  const std::vector<Event> events = {AgentSpeech{"Ada", "Welcome."}};
  const nlohmann::json belief = nullptr;
  const std::string utterance = "Hello!", ada = "Ada", role = "An innkeeper",
                    motivation = "Keep guests happy", bob = "Bob";
  const std::variant<MatchedIntents, Text> intents = MatchedIntents({});
  // Rebuilds the node's request by hand from the same turn values. std::nullopt matches the
  // default execution config's absent generation settings.
  absl::StatusOr<ai::velkara::orvak::Input> request = nodes_internal::BuildGoalRequest(
      {events, belief, utterance, ada, role, motivation, bob, intents, nullptr},
      nodes_internal::BuildGoalDescriptions(DetectGoals().goals), std::nullopt);
  ASSERT_TRUE(request.ok());
  // Equal statuses show the node returns the state machine's failure unchanged.
  EXPECT_EQ(
      status,
      velkara::testing::MakeDefaultStateMachine()->AdvanceState(*request, RemoteLLM()).status());

  // Without a model, a turn that needs one is refused by the state machine.
  absl::Status no_model =
      GoalAdvancementNode::Create("goals", nullptr, DetectGoals(), {})->Process(inputs).status();
  // A null LLM is refused only once a turn needs the model; the intent-only tests above use a null
  // LLM and succeed.
  EXPECT_EQ(no_model.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(no_model.message(), HasSubstr("needs an LLM"));
}

TEST_F(GoalAdvancementNodeTest, ABeliefStateThatCannotBeConvertedSendsNothing) {
  std::shared_ptr<GoalAdvancementNode> node =
      GoalAdvancementNode::Create("goals", RemoteLLM(), DetectGoals(), {});
  // A binary JSON value cannot be converted for the state machine, so the turn fails with
  // InvalidArgument before any request goes out.
  const nlohmann::json belief = {{"mood", "calm"}, {"blob", nlohmann::json::binary({1, 2})}};
  EXPECT_EQ(node->Process(Turn("Hello!", Intents({}), belief)).status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(llm_server_->requests().empty());
}

TEST_F(GoalAdvancementNodeTest, ChecksItsInputsAndReadsInputEightOnlyAsAText) {
  std::shared_ptr<GoalAdvancementNode> node =
      GoalAdvancementNode::Create("goals", nullptr, IntentGoals(), {});
  // A Turn with a response has nine inputs; pushing one more makes ten, one over the maximum.
  std::vector<std::shared_ptr<BaseData>> ten = Turn("Hello!", Intents({"hello"}), nullptr, T("a"));
  ten.push_back(T("b"));
  EXPECT_EQ(node->Process(ten).status(),
            absl::InvalidArgumentError("Too many inputs for node: goals. Expected at most 9"));
  // A Json where the MatchedIntents-or-Text variant is required counts as a type mismatch.
  EXPECT_EQ(
      node->Process(Turn("Hello!", std::make_shared<Json>(1))).status(),
      absl::InvalidArgumentError("Input type mismatch or missing required input for node: goals"));
  // Input 8 of another kind is an absent response: the intents still open the goal.
  ::testing::internal::CaptureStdout();
  // A Json in the ninth slot is not rejected; it is read as an absent response.
  std::shared_ptr<GoalAdvancement> out =
      Advance(*node, Turn("Hello!", Intents({"hello"}), nullptr, std::make_shared<Json>(1)));
  ::testing::internal::GetCapturedStdout();
  ASSERT_NE(out, nullptr);
  EXPECT_THAT(out->activated_goals(), ElementsAre("greet"));

  auto history = std::make_shared<EventHistory>(std::vector<Event>{});
  auto belief = std::make_shared<Json>(nullptr);
  auto intents = std::make_shared<std::variant<MatchedIntents, Text>>(MatchedIntents({}));
  // Calling the typed Process directly with a null intents_or_response is rejected as a null
  // input.
  EXPECT_EQ(
      node->Process(history, belief, T("Hi"), T("Ada"), T(""), T(""), T("Bob"), nullptr, nullptr)
          .status(),
      absl::InvalidArgumentError("Null input for node: goals"));
  // A null response, unlike the other inputs, is accepted.
  EXPECT_TRUE(
      node->Process(history, belief, T("Hi"), T("Ada"), T(""), T(""), T("Bob"), intents, nullptr)
          .ok());
}

// Eight threads each run twenty turns with a null belief. Every turn activates "greet", giving 8 ×
// 20 = 160 announcement lines.
TEST_F(GoalAdvancementNodeTest, ConcurrentAnnouncementsStayWholeLines) {
  std::shared_ptr<GoalAdvancementNode> node =
      GoalAdvancementNode::Create("goals", nullptr, IntentGoals(), {});
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&node] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(node->Process(Turn("Hello!", Intents({"hello"}))).ok());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string lines = ::testing::internal::GetCapturedStdout();
  // Splitting on newlines and checking each piece shows that no line was interleaved with another.
  std::vector<std::string> split = absl::StrSplit(lines, '\n', absl::SkipEmpty());
  EXPECT_EQ(split.size(), 160u);
  for (const std::string& line : split) EXPECT_EQ(line, "Activated goal: 'greet'.");
}

}  // namespace
}  // namespace velkara::graphs
