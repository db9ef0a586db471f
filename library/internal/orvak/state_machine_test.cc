/*
 * Checks single goal steps of the state machine against a scripted model that returns one fixed
 * answer: which goals reach the model, how rule and model results merge, what the belief state
 * keeps, the selection reasons and order recorded in the debug trace, the failure statuses, and
 * concurrent use of one machine. Most tests use the four goals of `kGoals`, build the answer with
 * `Values` and read the Output's completed, activated and current goal lists, then the trace's
 * filtered goals with their reasons.
 */
#include "library/internal/orvak/state_machine.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/internal/orvak/state_machine_for_testing.h"
#include "library/internal/orvak/text_proto_for_testing.h"
#include "tests/fakes/scripted_llm.h"

namespace velkara::library {
namespace {

using ai::velkara::orvak::DebugInfo;
using ai::velkara::orvak::Input;
using ai::velkara::orvak::Output;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using velkara::testing::ScriptedLLM;

// greet: activated and completed by the model; wait: passive; door: activated by the trigger
// "door"; ask: activated and completed by the model.
constexpr char kGoals[] = R"pb(
  goals_for_evaluation {
    name: "greet"
    motivation: "m"
    activation_condition { detect: "the user greets" }
    completion_condition { detect: "greeted back" }
  }
  goals_for_evaluation { name: "wait" motivation: "m" }
  goals_for_evaluation {
    name: "door"
    motivation: "m"
    activation_condition { trigger: "door" }
  }
  goals_for_evaluation {
    name: "ask"
    motivation: "m"
    activation_condition { detect: "the user asks" }
    completion_condition { detect: "answered" }
  }
)pb";

// Builds an Input from the event's text-proto body and the goals text; passing "" for `goals`
// gives an input with no goals at all.
Input MakeInput(const std::string& event, const std::string& current_goal,
                const std::string& goals = kGoals) {
  Input input =
      velkara::testing::FromText<Input>("interaction_context { event { " + event + " } } " + goals);
  // An empty name is left unset, so "" means no current goal rather than a goal named "".
  if (!current_goal.empty()) {
    (*input.mutable_belief_state()->mutable_values())["current_goal"].set_string_value(
        current_goal);
  }
  return input;
}

std::unique_ptr<StateMachine> MakeMachine() { return velkara::testing::MakeDefaultStateMachine(); }

// A scripted model holding the one answer `answer`; tests count its `calls()` to see whether the
// step asked the model.
std::shared_ptr<ScriptedLLM> Answering(const std::string& answer) {
  return std::make_shared<ScriptedLLM>(std::vector<absl::StatusOr<std::string>>{answer}, nullptr);
}

// Builds the JSON answer form; `completed` is pasted inside the array unchanged, so it must be
// quoted, comma-separated names: Values("ask", R"("greet")") yields current_goal "ask" and
// completed_goals ["greet"].
std::string Values(const std::string& current, const std::string& completed) {
  return R"({"reasoning": "r", "updated_belief_state": {"current_goal": ")" + current +
         R"(", "completed_goals": [)" + completed + "]}}";
}

std::vector<std::string> Names(const google::protobuf::RepeatedPtrField<std::string>& names) {
  return {names.begin(), names.end()};
}

// Goal name and reason of every goal a selection stage filtered out, in trace order.
std::vector<std::pair<std::string, std::string>> Filtered(
    const DebugInfo::GoalSelectionInfo& info) {
  std::vector<std::pair<std::string, std::string>> goals;
  for (const auto& goal : info.filtered_goals())
    goals.emplace_back(goal.goal_name(), goal.reason());
  return goals;
}

TEST(StateMachineTest, NoGoalsKeepsTheCurrentGoalWithoutTheModel) {
  auto llm = Answering(Values("x", ""));
  // The third argument "" replaces `kGoals`, so the input has no goals for any pass to select.
  absl::StatusOr<Output> output =
      MakeMachine()->AdvanceState(MakeInput("query { text: \"hi\" }", "old", ""), llm);
  ASSERT_TRUE(output.ok()) << output.status();
  EXPECT_THAT(output->completed_goals(), IsEmpty());
  EXPECT_THAT(output->activated_goals(), IsEmpty());
  EXPECT_THAT(Names(output->current_goals()), ElementsAre("old"));
  EXPECT_TRUE(llm->calls().empty());
  EXPECT_FALSE(output->debug_info().has_state_update_prediction());
}

TEST(StateMachineTest, NamedTriggersNeverReachTheModel) {
  struct Case {
    std::string event;
    std::string current;
    std::vector<std::string> activated;
    size_t calls;
  };
  // `calls` is how often the model must be asked, zero for every named trigger; with the unmatched
  // "bell" and "ask" already current, no passive goal is taken.
  const Case cases[] = {
      {R"pb(trigger { trigger_name: "door" })pb", "", {"door"}, 0},
      // No trigger goal matches: the second pass may take the passive goal.
      {R"pb(trigger { trigger_name: "bell" })pb", "", {"wait"}, 0},
      {R"pb(trigger { trigger_name: "bell" })pb", "ask", {}, 0},
      // An empty-named trigger is judged by the model like a query.
      {R"pb(trigger {})pb", "", {"greet"}, 1},
      {R"pb(query { text: "hello" })pb", "", {"greet"}, 1},
  };
  for (const Case& c : cases) {
    // A fresh model and machine per case, so call counts of earlier cases don't add up.
    auto llm = Answering(Values("greet", ""));
    absl::StatusOr<Output> output = MakeMachine()->AdvanceState(MakeInput(c.event, c.current), llm);
    ASSERT_TRUE(output.ok()) << output.status();
    EXPECT_EQ(Names(output->activated_goals()), c.activated) << c.event << " " << c.current;
    EXPECT_EQ(llm->calls().size(), c.calls) << c.event;
  }
}

TEST(StateMachineTest, UnsetEventIsPostGeneration) {
  auto llm = Answering(Values("ask", R"("greet")"));
  // An empty event string leaves the event unset; the model's completion of the current "greet" is
  // accepted, its pick of "ask" is dropped in the merge, and no current goal remains.
  absl::StatusOr<Output> output = MakeMachine()->AdvanceState(MakeInput("", "greet"), llm);
  ASSERT_TRUE(output.ok()) << output.status();
  EXPECT_THAT(Names(output->completed_goals()), ElementsAre("greet"));
  EXPECT_THAT(output->activated_goals(), IsEmpty());
  EXPECT_THAT(output->current_goals(), IsEmpty());
  const DebugInfo& trace = output->debug_info();
  // Every goal the AI activation stage filtered carries the post-generation reason, since no
  // activation may be judged after generation.
  for (const auto& [goal, reason] : Filtered(trace.ai_based_prediction_step().activation())) {
    EXPECT_EQ(reason, "Goal cannot be activated during post-generation processing") << goal;
  }
  EXPECT_THAT(Filtered(trace.merge_prediction_step().activation()),
              ElementsAre(Pair("ask", "Goal was not marked as evaluable for activation with AI")));
}

TEST(StateMachineTest, ModelActivationReplacesTheCurrentGoalUncompleted) {
  // The model's current_goal "ask" differs from the current "greet", so "ask" is activated and
  // takes its place, while "greet" is not counted as completed because the completed list is
  // empty.
  auto llm = Answering(Values("ask", ""));
  absl::StatusOr<Output> output =
      MakeMachine()->AdvanceState(MakeInput("query { text: \"what?\" }", "greet"), llm);
  ASSERT_TRUE(output.ok()) << output.status();
  EXPECT_THAT(Names(output->activated_goals()), ElementsAre("ask"));
  EXPECT_THAT(Names(output->current_goals()), ElementsAre("ask"));
  EXPECT_THAT(output->completed_goals(), IsEmpty());
  EXPECT_EQ(output->belief_state().values().at("current_goal").string_value(), "ask");
}

TEST(StateMachineTest, ModelCompletionOfTheCurrentGoalLetsAPassiveGoalIn) {
  // The model completes "greet", the current goal, and "ask", which the merge rejects; "nobody"
  // names no goal and shows up neither among completions nor among the filtered goals. With
  // nothing activated, the second rule pass picks the passive "wait".
  auto llm = Answering(Values("greet", R"("greet", "ask", "nobody")"));
  Input input = MakeInput("query { text: \"hi\" }", "greet");
  auto* completed =
      (*input.mutable_belief_state()->mutable_values())["completed_goals"].mutable_list_value();
  // Earlier completions are kept in order before this turn's "greet", even though neither names a
  // configured goal.
  completed->add_values()->set_string_value("z");
  completed->add_values()->set_string_value("a");
  absl::StatusOr<Output> output = MakeMachine()->AdvanceState(input, llm);
  ASSERT_TRUE(output.ok()) << output.status();
  EXPECT_THAT(Names(output->completed_goals()), ElementsAre("greet"));
  EXPECT_THAT(Names(output->activated_goals()), ElementsAre("wait"));
  EXPECT_THAT(Names(output->current_goals()), ElementsAre("wait"));
  std::vector<std::string> stored;
  for (const auto& value :
       output->belief_state().values().at("completed_goals").list_value().values()) {
    stored.push_back(value.string_value());
  }
  EXPECT_THAT(stored, ElementsAre("z", "a", "greet"));

  const DebugInfo& trace = output->debug_info();
  // The model's current_goal "greet" is the goal already current, so the merge records it as
  // filtered instead of activating it.
  EXPECT_THAT(Filtered(trace.merge_prediction_step().activation()),
              ElementsAre(Pair("greet", "Goal is currently active")));
  // "ask" is not current, so the model may not complete it.
  EXPECT_THAT(Filtered(trace.merge_prediction_step().completion()),
              ElementsAre(Pair("ask", "Goal was not marked as evaluable for completion with AI")));
  // Trace order: AI selection per goal in list order, the merge, then the second rule pass.
  std::vector<std::string> log;
  // Each entry joins goal, stage, evaluation and outcome as the trace's enum numbers, so the
  // expected list fixes the order of every selection decision and its result.
  for (const auto& entry : trace.goal_prediction_log()) {
    log.push_back(absl::StrCat(entry.goal_name(), "/", entry.prediction_stage_type(), "/",
                               entry.evaluation_type(), "/", entry.selection_outcome()));
  }
  // Rule completions, the first rule activation, the model's selection per goal, its completion
  // and merge, then the second rule activation.
  EXPECT_THAT(log,
              ElementsAre("greet/1/1/2", "wait/1/1/2", "door/1/1/2", "ask/1/1/2", "greet/1/2/2",
                          "door/1/2/2", "ask/1/2/2", "greet/2/2/2", "wait/2/2/2", "wait/2/1/2",
                          "door/2/2/2", "door/2/1/2", "ask/2/1/2", "greet/2/1/1", "ask/3/1/2",
                          "greet/3/2/2", "greet/1/2/2", "door/1/2/2", "ask/1/2/2", "wait/1/2/1"));
}

// "greet" is completed this turn by the "bye" intent, yet the completion of "next", which requires
// "greet", is filtered because completion dependencies are checked against the goals completed at
// the start of the turn; activation of "next" is not filtered, so "next" is the only goal sent to
// the model.
TEST(StateMachineTest, SelectionUsesStartOfTurnCompletionsForCompletion) {
  constexpr char kChain[] = R"pb(
    goals_for_evaluation {
      name: "greet"
      motivation: "m"
      completion_condition { intent: "bye" }
    }
    goals_for_evaluation {
      name: "next"
      motivation: "m"
      completion_without_activation: true
      activation_condition { detect: "x" required_goals: "greet" }
      completion_condition { detect: "y" required_goals: "greet" }
    }
  )pb";
  // Values("", "") answers with an empty current_goal and no completions, so only the rule
  // completion of "greet" is expected.
  auto llm = Answering(Values("", ""));
  absl::StatusOr<Output> output =
      MakeMachine()->AdvanceState(MakeInput(R"pb(query {
                                                   text: "bye"
                                                   intents { intent_name: "bye" }
                                                 })pb",
                                            "greet", kChain),
                                  llm);
  ASSERT_TRUE(output.ok()) << output.status();
  EXPECT_THAT(Names(output->completed_goals()), ElementsAre("greet"));
  const DebugInfo& trace = output->debug_info();
  EXPECT_THAT(
      Filtered(trace.ai_based_prediction_step().completion()),
      ElementsAre(Pair("next", "Goal's completion condition dependencies are not satisfied")));
  EXPECT_THAT(Filtered(trace.ai_based_prediction_step().activation()), IsEmpty());
  ASSERT_EQ(trace.state_update_prediction().goals_size(), 1);
  EXPECT_EQ(trace.state_update_prediction().goals(0).name(), "next");
}

// The rule activation of "open" by its intent stands over the model's "greet"; the model is still
// asked once, for the goals the rules left open.
TEST(StateMachineTest, RuleActivationWinsOverTheModel) {
  constexpr char kIntentGoal[] = R"pb(
    goals_for_evaluation {
      name: "open"
      motivation: "m"
      activation_condition { intent: "open" }
    }
  )pb";
  auto llm = Answering(Values("greet", ""));
  absl::StatusOr<Output> output =
      MakeMachine()->AdvanceState(MakeInput(R"pb(query {
                                                   text: "open"
                                                   intents { intent_name: "open" }
                                                 })pb",
                                            "", std::string(kGoals) + kIntentGoal),
                                  llm);
  ASSERT_TRUE(output.ok()) << output.status();
  EXPECT_THAT(Names(output->activated_goals()), ElementsAre("open"));
  EXPECT_EQ(llm->calls().size(), 1u);
  const DebugInfo& trace = output->debug_info();
  const auto ai_activation = Filtered(trace.ai_based_prediction_step().activation());
  // "door" is never offered to the model, and "greet" cannot be completed because no goal is
  // current.
  EXPECT_THAT(ai_activation, ::testing::Contains(Pair("door", "Goal is not compatible with AI")));
  EXPECT_THAT(ai_activation,
              ::testing::Contains(
                  Pair("open", "Goal is already scheduled for activation from previous steps")));
  EXPECT_THAT(
      Filtered(trace.ai_based_prediction_step().completion()),
      ::testing::Contains(Pair("greet", "Goal requires activation but is not currently active")));
  EXPECT_THAT(Filtered(trace.merge_prediction_step().activation()),
              ElementsAre(Pair("open", "Goal already activated by rule based processing")));
}

// The model's answer also carries `variables`; the step keeps the input's variable `v` at 1 and
// adopts the new value "mood".
TEST(StateMachineTest, KeepsTheStepsVariablesAndAdoptsTheValues) {
  auto llm = Answering(
      R"({"reasoning": "r", "updated_belief_state": {"mood": "glad"}, "variables": {"v": 2}})");
  Input input = MakeInput("query { text: \"hi\" }", "");
  (*input.mutable_belief_state()->mutable_variables())["v"].set_number_value(1);
  absl::StatusOr<Output> output = MakeMachine()->AdvanceState(input, llm);
  ASSERT_TRUE(output.ok()) << output.status();
  EXPECT_EQ(output->belief_state().variables().at("v").number_value(), 1);
  EXPECT_EQ(output->belief_state().values().at("mood").string_value(), "glad");
  EXPECT_EQ(output->debug_info().state_update_prediction().model_output().reasoning(), "r");
}

TEST(StateMachineTest, FailuresOfThePrediction) {
  auto failing = std::make_shared<ScriptedLLM>();
  failing->FailWith(absl::InternalError("boom"));
  auto wrong_shape = Answering("[]");
  struct Case {
    std::shared_ptr<const LLMInterface> llm;
    bool predictor;
    absl::StatusCode code;
    std::string message;
  };
  // Each case is a model that fails, one that answers a JSON array instead of an object, no model,
  // and no predictor; only the status code and the message prefix are checked.
  const Case cases[] = {
      {failing, true, absl::StatusCode::kInternal,
       "Failed to predict state update: Failed to update belief state."},
      {wrong_shape, true, absl::StatusCode::kInternal,
       "Failed to predict state update: Failed to parse updated belief state: Answer is not a "
       "JSON object"},
      {nullptr, true, absl::StatusCode::kInvalidArgument, "Failed to predict state update: "},
      {failing, false, absl::StatusCode::kInvalidArgument, "Failed to predict state update: "},
  };
  for (const Case& c : cases) {
    // Constructing directly with null gives a machine without predictor, which fails only once a
    // step needs it.
    std::unique_ptr<StateMachine> machine =
        c.predictor ? MakeMachine() : std::make_unique<StateMachine>(nullptr);
    absl::StatusOr<Output> output =
        machine->AdvanceState(MakeInput("query { text: \"hi\" }", ""), c.llm);
    EXPECT_EQ(output.status().code(), c.code) << output.status();
    EXPECT_TRUE(absl::StartsWith(output.status().message(), c.message)) << output.status();
  }
  // Without a goal for the model, neither the predictor nor the model is needed.
  absl::StatusOr<Output> output = std::make_unique<StateMachine>(nullptr)->AdvanceState(
      MakeInput(R"pb(trigger { trigger_name: "door" })pb", ""), nullptr);
  // The "door" trigger is settled by rule, so the step succeeded with neither predictor nor model.
  ASSERT_TRUE(output.ok()) << output.status();
  EXPECT_THAT(Names(output->activated_goals()), ElementsAre("door"));
}

// Steps share nothing but the predictor's prompt cache.
TEST(StateMachineTest, ConcurrentSteps) {
  // Four threads run 20 steps each on one machine and one scripted model; every step must activate
  // one goal. Each thread writes only its own slot of `activated`, so the counters need no lock.
  std::unique_ptr<StateMachine> machine = MakeMachine();
  auto llm = Answering(Values("ask", ""));
  std::vector<std::thread> threads;
  std::vector<int> activated(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        absl::StatusOr<Output> output =
            machine->AdvanceState(MakeInput("query { text: \"q\" }", "greet"), llm);
        if (output.ok() && output->activated_goals_size() == 1) ++activated[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_THAT(activated, ElementsAre(20, 20, 20, 20));
}

}  // namespace
}  // namespace velkara::library
