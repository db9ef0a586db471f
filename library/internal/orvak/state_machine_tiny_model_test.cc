// One whole goal step on a tiny random-weight chat model: its random words are no JSON answer,
// which fails the step cleanly, and hold no statement, which leaves the belief state unchanged.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "absl/strings/match.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/internal/orvak/state_machine.h"
#include "library/internal/orvak/state_machine_for_testing.h"
#include "library/internal/orvak/text_proto_for_testing.h"
#include "library/llm/llm_factory.h"
#include "tools/tiny_models/tiny_llm.h"

namespace velkara::library {
namespace {

using ai::velkara::orvak::Input;

TEST(StateMachineTinyModelTest, RandomWordsInEachAnswerForm) {
  const std::string dir =
      (std::filesystem::path(::testing::TempDir()) / ("orvak_tiny_llm_" + std::to_string(getpid())))
          .string();
  velkara::testing::TinyLlmOptions options;
  // Long enough for the state-update prompt.
  options.context_length = 4096;
  absl::StatusOr<std::string> made = velkara::testing::MakeTinyLlmDirectory(dir, options);
  ASSERT_TRUE(made.ok()) << made.status();
  LocalLLMConfig config;
  config.model_path = dir;
  std::shared_ptr<const LLMInterface> shared = velkara::testing::MakeSharedLLM(config);
  ASSERT_NE(shared, nullptr);

  std::unique_ptr<StateMachine> machine = velkara::testing::MakeDefaultStateMachine();
  auto make_input = [](const std::string& version) {
    return velkara::testing::FromText<Input>(
        R"pb(
          interaction_context { event { query { text: "hello" } } }
          belief_state {
            values {
              key: "mood"
              value { string_value: "calm" }
            }
          }
          goals_for_evaluation {
            name: "greet"
            motivation: "m"
            activation_condition { detect: "the user greets" }
          }
          model_config { text_generation_config {
            max_new_tokens: 12
            max_prompt_length: 4000
            top_p: 1
            repetition_penalty: 1
          }
                         response_version:)pb" +
        version + " }");
  };

  absl::StatusOr<ai::velkara::orvak::Output> v1 =
      machine->AdvanceState(make_input("RESPONSE_VERSION_V1"), shared);
  EXPECT_EQ(v1.status().code(), absl::StatusCode::kInternal) << v1.status();
  EXPECT_TRUE(absl::StartsWith(v1.status().message(),
                               "Failed to predict state update: Failed to parse updated belief "
                               "state: "))
      << v1.status();

  absl::StatusOr<ai::velkara::orvak::Output> v2 =
      machine->AdvanceState(make_input("RESPONSE_VERSION_V2"), shared);
  ASSERT_TRUE(v2.ok()) << v2.status();
  EXPECT_EQ(v2->activated_goals_size(), 0);
  EXPECT_EQ(v2->belief_state().values().at("mood").string_value(), "calm");

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace velkara::library
