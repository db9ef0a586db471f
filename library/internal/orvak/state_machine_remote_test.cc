// One whole goal step through the factory's remote client against a real HTTP server on
// 127.0.0.1, in both answer forms.

#include <memory>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/internal/orvak/state_machine.h"
#include "library/internal/orvak/state_machine_for_testing.h"
#include "library/internal/orvak/text_proto_for_testing.h"
#include "library/llm/llm_factory.h"
#include "tests/fakes/loopback_http_server.h"
#include "tests/fakes/loopback_llm_endpoint.h"

namespace velkara::library {
namespace {

using ai::velkara::orvak::Input;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velkara::testing::CompletionTextLine;
using velkara::testing::NdjsonReply;

// The fixture supplies `server_`, a loopback HTTP server whose queued replies the factory's remote
// client receives and whose recorded requests the test reads back.
class StateMachineRemoteTest : public velkara::testing::LoopbackLlmEndpointTest {};

TEST_F(StateMachineRemoteTest, OneStepInEachAnswerForm) {
  RemoteLLMConfig config;
  config.provider = "velkara";
  config.model_name = "m";
  config.api_key = "k";
  std::shared_ptr<const LLMInterface> shared = velkara::testing::MakeSharedLLM(config);
  ASSERT_NE(shared, nullptr);

  std::unique_ptr<StateMachine> machine = velkara::testing::MakeDefaultStateMachine();

  // Both cases must end with "greet" activated and reasoning "r": the first uses the default JSON
  // answer form, the second the line form, where activated_goal(0) picks "greet", the only goal.
  struct Case {
    std::string model_config;
    std::string answer;
  };
  const Case cases[] = {
      {"", R"({"reasoning": "r", "updated_belief_state": {"current_goal": "greet"}})"},
      {"model_config { response_version: RESPONSE_VERSION_V2 }",
       "reasoning(r)\nactivated_goal(0)\ncompleted_goals()"},
  };
  for (const Case& c : cases) {
    // Failures are labelled with the model config, which is empty for the JSON case.
    SCOPED_TRACE(c.model_config);
    const Input input =
        velkara::testing::FromText<Input>(R"pb(
                                            interaction_context {
                                              agent_info { name: "Ada" }
                                              client_info { name: "Bob" }
                                              event { query { text: "hello" } }
                                            }
                                            goals_for_evaluation {
                                              name: "greet"
                                              motivation: "m"
                                              activation_condition { detect: "{player} greets" }
                                            }
                                          )pb" +
                                          c.model_config);
    // The answer is streamed as two NDJSON completion lines split at character 10, so the client
    // must join the pieces; the line-form answer splits into "reasoning(" and the rest.
    server_->Enqueue(NdjsonReply(
        {CompletionTextLine(c.answer.substr(0, 10)), CompletionTextLine(c.answer.substr(10))}));
    // The same machine serves both cases, and each step stands on its own input.
    absl::StatusOr<ai::velkara::orvak::Output> output = machine->AdvanceState(input, shared);
    ASSERT_TRUE(output.ok()) << output.status();
    EXPECT_THAT(output->activated_goals(), ElementsAre("greet"));
    EXPECT_EQ(output->debug_info().state_update_prediction().model_output().reasoning(), "r");
    // The prompt sent to the server must show the detect condition with "{player}" filled in by
    // the client's name "Bob".
    EXPECT_THAT(server_->requests().back().body, HasSubstr("Bob greets"));
  }
}

}  // namespace
}  // namespace velkara::library
