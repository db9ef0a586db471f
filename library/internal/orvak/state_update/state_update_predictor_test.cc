/*
 * Exercises StateUpdatePredictor end to end with ScriptedLLM, a fake model that replays queued
 * answers piece by piece and records each call's prompt and settings. The cases check the JSON and
 * statement answer forms, the trace record, the retry rules, the skipped model call, the
 * null-model error, template and settings choice from the input's model config, and host values
 * that are not UTF-8. Every test builds a fresh predictor from the default config provider.
 */
#include "library/internal/orvak/state_update/state_update_predictor.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/internal/orvak/text_proto_for_testing.h"
#include "tests/fakes/scripted_llm.h"

// The trace record's model identity and input are deprecated fields that the record still fills.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace velkara::library {
namespace {

using ai::velkara::orvak::DebugInfo_StateUpdatePrediction;
using ai::velkara::orvak::Input;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using velkara::testing::ScriptedLLM;

// A JSON-form answer; under the default response version it makes ask_name current and greet
// completed, and adds a "mood" value and variables.
constexpr char kV1Answer[] =
    R"({"reasoning": "said hi", "updated_belief_state": {"current_goal": "ask_name",
        "completed_goals": ["greet"], "mood": "happy"}, "variables": {"x": 1}})";

// Two goals: greet with only a completion condition and ask_name with only an activation
// condition. `extra` is appended to the text proto, which lets a test add a model_config. The
// {player} and {character} placeholders end up as the client and agent names, as the record's
// conditions show.
Input GoalsInput(const std::string& extra = "") {
  return velkara::testing::FromText<Input>(
      R"pb(
        interaction_context {
          agent_info { name: "Ada" }
          client_info { name: "Bob" }
          event { query { text: "hi" } }
        }
        belief_state {
          values {
            key: "current_goal"
            value { string_value: "greet" }
          }
        }
        goals_for_evaluation {
          name: "greet"
          motivation: "Say hello"
          completion_condition { detect: "{player} greeted" }
        }
        goals_for_evaluation {
          name: "ask_name"
          activation_condition { detect: "{character} may ask" }
        }
      )pb" +
      extra);
}

// Each piece is one stream element; a non-OK piece is a read failure after the earlier pieces.
ScriptedLLM::Answer Say(std::vector<absl::StatusOr<std::string>> pieces) {
  ScriptedLLM::Answer answer;
  answer.pieces = std::move(pieces);
  return answer;
}

// An answer whose GenerateText call itself fails with `status`.
ScriptedLLM::Answer FailToStart(absl::Status status) {
  ScriptedLLM::Answer answer;
  answer.start_failure = std::move(status);
  return answer;
}

std::unique_ptr<StateUpdatePredictor> MakePredictor() {
  absl::StatusOr<DefaultConfigProvider> provider = DefaultConfigProvider::Create();
  EXPECT_TRUE(provider.ok()) << provider.status();
  absl::StatusOr<std::unique_ptr<StateUpdatePredictor>> predictor =
      StateUpdatePredictor::Create(*std::move(provider));
  EXPECT_TRUE(predictor.ok());
  return *std::move(predictor);
}

// Offers ask_name for activation and greet for completion, the two goals of GoalsInput.
absl::StatusOr<StateUpdateResult> Predict(StateUpdatePredictor& predictor, const Input& input,
                                          std::shared_ptr<const LLMInterface> llm) {
  return predictor.PredictStateUpdate(input, {"ask_name"}, {"greet"}, std::move(llm));
}

TEST(StateUpdatePredictorTest, ReadsAJsonAnswerAndRecordsTheCall) {
  auto llm = std::make_shared<ScriptedLLM>();
  // Split at 20 characters, so the answer arrives as two pieces that must be joined before
  // parsing.
  llm->AddAnswer(Say({std::string(kV1Answer).substr(0, 20), std::string(kV1Answer).substr(20)}));
  auto predictor = MakePredictor();
  absl::StatusOr<StateUpdateResult> result = Predict(*predictor, GoalsInput(), llm);
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_THAT(result->belief_state.GetCurrentGoals(), ElementsAre("ask_name"));
  EXPECT_EQ(result->belief_state.GetValues()["mood"], "happy");

  const DebugInfo_StateUpdatePrediction& record = result->state_update_prediction;
  // With no model_config in the input, the provider and model name come from the default config
  // provider.
  EXPECT_EQ(record.model_id().service_provider(),
            DebugInfo_StateUpdatePrediction::SERVICE_PROVIDER_ANTHROPIC);
  EXPECT_EQ(record.model_id().model_name(), "claude-3-5-sonnet-20241022");
  EXPECT_EQ(record.model_output().text_response(), kV1Answer);
  EXPECT_EQ(record.model_output().reasoning(), "said hi");
  EXPECT_EQ(record.model_config().response_version(),
            ai::velkara::orvak::ModelConfig::RESPONSE_VERSION_V1);
  // The default identity is recorded in model_id only; the copied model config keeps the input's
  // lack of one.
  EXPECT_TRUE(record.model_config().has_model_id() == false);
  EXPECT_EQ(record.model_input().text_generation_config().max_new_tokens(), 500);
  ASSERT_EQ(record.goals_size(), 2);
  EXPECT_EQ(record.goals(0).name(), "greet");
  EXPECT_EQ(record.goals(0).motivation(), "Say hello");
  // {player} became Bob and {character} Ada; ask_name has no completion condition, so its list is
  // empty.
  EXPECT_THAT(record.goals(0).completion_detects(), ElementsAre("Bob greeted"));
  EXPECT_THAT(record.goals(1).activation_detects(), ElementsAre("Ada may ask"));
  EXPECT_THAT(record.goals(1).completion_detects(), IsEmpty());

  ASSERT_EQ(llm->calls().size(), 1u);
  // The record holds exactly the prompt that was sent.
  EXPECT_EQ(record.model_input().prompt(), *llm->calls()[0].prompt);
  EXPECT_THAT(*llm->calls()[0].prompt, HasSubstr("updated_belief_state"));
  const TextGenerationConfig config = *llm->calls()[0].config;
  EXPECT_EQ(config.max_new_tokens, 500);
  EXPECT_EQ(config.max_prompt_length, 8192);
  EXPECT_EQ(config.top_p, 0.9f);
  EXPECT_EQ(config.repetition_penalty, 1.01f);
}

TEST(StateUpdatePredictorTest, RetriesOnceThenFails) {
  const absl::Status down = absl::UnavailableError("down");
  const std::string fenced = std::string("```json\n") + kV1Answer + "\n```";
  struct Case {
    std::string name;
    std::vector<ScriptedLLM::Answer> answers;
    absl::StatusCode code;
    std::string message_start;
    size_t calls;
  };
  // "parse twice" fails first on the fence and then on "[]", and the message names the second
  // failure; "parse then generation" spends one attempt on "{}" and ends on the generic error; in
  // "read failure" the second answer is never requested.
  const std::vector<Case> cases = {
      {"generation twice",
       {FailToStart(down), FailToStart(down)},
       absl::StatusCode::kInternal,
       "Failed to update belief state.",
       2},
      {"parse twice",
       {Say({fenced}), Say({"[]"})},
       absl::StatusCode::kInternal,
       "Failed to parse updated belief state: Answer is not a JSON object",
       2},
      {"parse then generation",
       {Say({"{}"}), FailToStart(down)},
       absl::StatusCode::kInternal,
       "Failed to update belief state.",
       2},
      {"read failure",
       {Say({"{", absl::DataLossError("cut")}), Say({kV1Answer})},
       absl::StatusCode::kDataLoss,
       "cut",
       1},
      {"generation then success",
       {FailToStart(down), Say({kV1Answer})},
       absl::StatusCode::kOk,
       "",
       2},
      {"parse then success", {Say({"\"ok\""}), Say({kV1Answer})}, absl::StatusCode::kOk, "", 2},
  };
  for (const Case& c : cases) {
    auto llm = std::make_shared<ScriptedLLM>();
    for (const ScriptedLLM::Answer& answer : c.answers) llm->AddAnswer(answer);
    auto predictor = MakePredictor();
    absl::StatusOr<StateUpdateResult> result = Predict(*predictor, GoalsInput(), llm);
    EXPECT_EQ(result.status().code(), c.code) << c.name << ": " << result.status();
    EXPECT_THAT(std::string(result.status().message()), StartsWith(c.message_start)) << c.name;
    EXPECT_EQ(llm->calls().size(), c.calls) << c.name;
    if (c.calls == 2) {
      // A retry reuses the prompt of the first attempt.
      EXPECT_EQ(llm->calls()[0].prompt, llm->calls()[1].prompt) << c.name;
    }
  }
}

TEST(StateUpdatePredictorTest, SkipsTheModelWhenNoGoalHasAConditionText) {
  auto predictor = MakePredictor();
  // An empty offer and an offer naming no known goal both lead to the skip path.
  for (const absl::flat_hash_set<std::string>& offered :
       {absl::flat_hash_set<std::string>{}, absl::flat_hash_set<std::string>{"unknown"}}) {
    // Neither goal has a condition text on this side: greet's activation is empty.
    Input input = GoalsInput();
    // With ask_name's activation text cleared, no offered goal has a condition text left, since
    // ask_name is offered only for completion and has no completion condition.
    input.mutable_goals_for_evaluation(1)->mutable_activation_condition()->clear_detect();
    // A null model is accepted because the skip happens before the model is checked.
    absl::StatusOr<StateUpdateResult> result =
        predictor->PredictStateUpdate(input, offered, {"ask_name"}, /*llm=*/nullptr);
    ASSERT_TRUE(result.ok()) << result.status();
    EXPECT_EQ(result->state_update_prediction.model_output().text_response(), kSkippedLlmCallText);
    // The skip record carries no model identity.
    EXPECT_FALSE(result->state_update_prediction.has_model_id());
    // The belief comes back as it was in the input.
    EXPECT_THAT(result->belief_state.GetCurrentGoals(), ElementsAre("greet"));
  }
}

TEST(StateUpdatePredictorTest, RefusesANullModelWhenItIsNeeded) {
  auto predictor = MakePredictor();
  // The goals here have condition texts, so the model is needed and null is refused.
  absl::StatusOr<StateUpdateResult> result = Predict(*predictor, GoalsInput(), nullptr);
  EXPECT_EQ(result.status().code(), absl::StatusCode::kInvalidArgument);
}

TEST(StateUpdatePredictorTest, ChoosesTheTemplateAndSettings) {
  struct Case {
    std::string model_config;
    std::string prompt_part;
  };
  // The default V1 template asks for updated_belief_state and the V2 one for activated_goal(
  // statements; a prompt_template from the input replaces either, with {{ character }} rendered as
  // Ada and {{ player }} as Bob.
  const Case cases[] = {
      {"", "updated_belief_state"},
      {"model_config { response_version: RESPONSE_VERSION_V2 }", "activated_goal("},
      {R"pb(model_config { prompt_template: "own {{ character }}" })pb", "own Ada"},
      {R"pb(model_config {
              prompt_template: "own {{ player }}"
              response_version: RESPONSE_VERSION_V2
            })pb",
       "own Bob"},
  };
  for (const Case& c : cases) {
    // The same JSON answer serves every case; under V2 the statement reader simply finds no
    // statements in it and still succeeds.
    auto llm =
        std::make_shared<ScriptedLLM>(std::vector<absl::StatusOr<std::string>>{kV1Answer}, nullptr);
    auto predictor = MakePredictor();
    absl::StatusOr<StateUpdateResult> result = Predict(*predictor, GoalsInput(c.model_config), llm);
    ASSERT_TRUE(result.ok()) << result.status();
    ASSERT_EQ(llm->calls().size(), 1u);
    EXPECT_THAT(*llm->calls()[0].prompt, HasSubstr(c.prompt_part)) << c.model_config;
  }
}

TEST(StateUpdatePredictorTest, RequestSettingsDropStopSequences) {
  auto llm =
      std::make_shared<ScriptedLLM>(std::vector<absl::StatusOr<std::string>>{kV1Answer}, nullptr);
  auto predictor = MakePredictor();
  ASSERT_TRUE(Predict(*predictor, GoalsInput(R"pb(
                model_config {
                  text_generation_config {
                    max_new_tokens: 7
                    top_p: 0.5
                    stop_sequences: "END"
                    random_seed: 3
                  }
                })pb"),
                      llm)
                  .ok());
  const TextGenerationConfig config = *llm->calls()[0].config;
  EXPECT_EQ(config.max_new_tokens, 7);
  EXPECT_EQ(config.top_p, 0.5f);
  // Unset fields of the input's text_generation_config do not fall back to the defaults:
  // max_prompt_length comes through as 0 rather than 8192.
  EXPECT_EQ(config.max_prompt_length, 0);
  // The stop sequence "END" given in the input does not reach the model.
  EXPECT_THAT(config.stop_sequences, IsEmpty());
}

TEST(StateUpdatePredictorTest, StatementAnswerAndModelIdentity) {
  auto llm = std::make_shared<ScriptedLLM>();
  // The break falls inside "activated_goal", so the statements are found only in the joined text.
  llm->AddAnswer(Say({"reasoning(ok) activ", "ated_goal(1) completed_goals(0)"}));
  auto predictor = MakePredictor();
  // Service provider 9 names no provider, so the record shows it as unspecified while keeping the
  // model name "m".
  absl::StatusOr<StateUpdateResult> result = Predict(*predictor, GoalsInput(R"pb(
    model_config {
      response_version: RESPONSE_VERSION_V2
      model_id { service_provider: 9 model_name: "m" }
    })pb"),
                                                     llm);
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_THAT(result->belief_state.GetCurrentGoals(), ElementsAre("ask_name"));
  EXPECT_THAT(result->belief_state.GetCompletedGoals(), ElementsAre("greet"));
  const DebugInfo_StateUpdatePrediction& record = result->state_update_prediction;
  EXPECT_EQ(record.model_id().service_provider(),
            DebugInfo_StateUpdatePrediction::SERVICE_PROVIDER_UNSPECIFIED);
  EXPECT_EQ(record.model_id().model_name(), "m");
  EXPECT_EQ(record.model_output().reasoning(), "ok");
  EXPECT_EQ(record.model_config().response_version(),
            ai::velkara::orvak::ModelConfig::RESPONSE_VERSION_V2);
  // The copied model config keeps the input's own model_id.
  EXPECT_EQ(record.model_config().model_id().model_name(), "m");
}

// Host values need not be UTF-8: the prompt (JSON form) and the log line of the kept values
// (statement form) write them as U+FFFD.
TEST(StateUpdatePredictorTest, InvalidUtf8ValuesDoNotThrow) {
  for (const char* model_config : {"", "model_config { response_version: RESPONSE_VERSION_V2 }"}) {
    auto llm = std::make_shared<ScriptedLLM>();
    // A JSON document followed by a statement: the JSON reader refuses it for the trailing text,
    // while the statement reader finds completed_goals(0).
    llm->AddAnswer(Say({R"({"updated_belief_state": {}} completed_goals(0))"}));
    auto predictor = MakePredictor();
    // The "bad" value's bytes are not valid UTF-8.
    Input input = GoalsInput(model_config);
    (*input.mutable_belief_state()->mutable_values())["bad"].set_string_value("\xff\xfe");
    absl::StatusOr<StateUpdateResult> result = Predict(*predictor, input, llm);
    // An empty model_config text is the JSON-form case.
    if (*model_config == '\0') {
      EXPECT_FALSE(result.ok());
      // The JSON-form prompt carries the bad value as the UTF-8 bytes of U+FFFD.
      EXPECT_THAT(*llm->calls()[0].prompt, HasSubstr("\xef\xbf\xbd"));
    } else {
      ASSERT_TRUE(result.ok()) << result.status();
      // The statement reader keeps the original bytes in the belief values.
      EXPECT_EQ(result->belief_state.GetValues()["bad"], "\xff\xfe");
    }
  }
}

}  // namespace
}  // namespace velkara::library
