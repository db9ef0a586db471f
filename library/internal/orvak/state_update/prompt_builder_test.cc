#include "library/internal/orvak/state_update/prompt_builder.h"

#include <string>

#include "absl/status/status.h"
#include "ai/velkara/orvak/processing.pb.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/common/text/prompts/builtin_prompts_provider.h"
#include "library/internal/orvak/text_proto_for_testing.h"

namespace velkara::library {
namespace {

using ai::velkara::orvak::Input;
using ai::velkara::orvak::ModelConfig;
using ::testing::HasSubstr;

constexpr auto kV1 = ModelConfig::RESPONSE_VERSION_V1;
constexpr auto kV2 = ModelConfig::RESPONSE_VERSION_V2;

Input GoalsInput() {
  return velkara::testing::FromText<Input>(R"pb(
    goals_for_evaluation {
      name: "greet"
      motivation: "Be kind to {player}"
      repeatable: true
      activation_condition { detect: "{{ player }} says hi" required_goals: "intro" }
    }
    goals_for_evaluation {
      name: "empty"
      motivation: "{% if false %}x{% endif %}"
      activation_condition { detect: "{% if false %}x{% endif %}" }
    }
    goals_for_evaluation {
      name: "ask_name"
      activation_condition { detect: "{character} asks" }
      completion_condition { detect: "{player} answers" }
    }
    goals_for_evaluation {
      name: "not_offered"
      completion_condition { detect: "never offered" }
    }
  )pb");
}

// The process id in the directory name keeps concurrent test processes sharing one TempDir from
// writing the same model directory.
TEST(PromptBuilderTest, GoalsThatRenderEmptyTakeNoIndex) {
  PromptBuilder builder;
  absl::StatusOr<GoalsConfig> config =
      builder.ParseGoalsConfig(GoalsInput().goals_for_evaluation(), {"greet", "empty", "ask_name"},
                               "Ada", "Bob", {{"player", "Variable Bob"}}, {}, kV1);
  ASSERT_TRUE(config.ok()) << config.status();
  EXPECT_EQ(config->goals_graph, nlohmann::json::parse(R"([
    {"index": 0, "id": "greet", "repeatable": true, "instruction": "Be kind to Bob",
     "dependencies": ["intro"], "activation_conditions": ["Variable Bob says hi"]},
    {"index": 1, "id": "ask_name", "activation_conditions": ["Ada asks"],
     "completion_conditions": ["Bob answers"]}])"));
  EXPECT_EQ(config->goal_names_by_index, nlohmann::json({{"0", "greet"}, {"1", "ask_name"}}));
  EXPECT_TRUE(config->has_goals_with_activation_conditions);
  EXPECT_TRUE(config->has_goals_with_completion_conditions);
}

TEST(PromptBuilderTest, CurrentGoalIsOnlyOfferedForCompletionInStatementForm) {
  PromptBuilder builder;
  const Input input = GoalsInput();
  absl::StatusOr<GoalsConfig> v2 =
      builder.ParseGoalsConfig(input.goals_for_evaluation(), {"greet", "ask_name"}, "Ada", "Bob",
                               nullptr, {"ask_name"}, kV2);
  ASSERT_TRUE(v2.ok()) << v2.status();
  EXPECT_FALSE(v2->goals_graph[1].contains("activation_conditions"));
  EXPECT_TRUE(v2->goals_graph[1].contains("completion_conditions"));

  // Without a completion text the current goal drops out.
  v2 = builder.ParseGoalsConfig(input.goals_for_evaluation(), {"greet", "ask_name"}, "Ada", "Bob",
                                nullptr, {"greet"}, kV2);
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ(v2->goal_names_by_index, nlohmann::json({{"0", "ask_name"}}));
  EXPECT_TRUE(v2->has_goals_with_activation_conditions);

  absl::StatusOr<GoalsConfig> v1 = builder.ParseGoalsConfig(
      input.goals_for_evaluation(), {"greet", "ask_name"}, "Ada", "Bob", nullptr, {"greet"}, kV1);
  ASSERT_TRUE(v1.ok());
  EXPECT_EQ(v1->goals_graph.size(), 2u);
}

// Under V1 the answer must parse as JSON. Random words do not, so the step fails with kInternal
// and the nested parse-error prefix.
TEST(PromptBuilderTest, GoalTextThatDoesNotCompileFails) {
  PromptBuilder builder;
  Input input = GoalsInput();
  input.mutable_goals_for_evaluation(0)->mutable_activation_condition()->set_detect("{% if %}");
  EXPECT_FALSE(
      builder
          .ParseGoalsConfig(input.goals_for_evaluation(), {"greet"}, "Ada", "Bob", nullptr, {}, kV1)
          .ok());
}

TEST(PromptBuilderTest, BuildFillsTheContext) {
  Input input = velkara::testing::FromText<Input>(R"pb(
    interaction_context {
      agent_info { name: "Ada" description: "{{ raw }} {character} meets {player}" }
      client_info { name: "Bob" }
      scene_info { description: "A {player} {% scene %}" }
      interaction_history {
        turns { speech { talker_name: "Bob" phrase: "hi" } }
        turns { context { text: "door opens" } }
        turns {
          task {
            task: "wave"
            parameters { name: "hand" value: "left \"one\"" }
            parameters { name: "n" value: "2" }
          }
        }
        turns { outcome: "done" }
        turns {}
      }
      event { query { text: "who are you?" } }
    }
    belief_state {
      values {
        key: "note"
        value { string_value: "caf\xc3\xa9 \xff" }
      }
    }
  )pb");
  const std::string kTemplate =
      "{{ agent_info.name }}|{{ agent_info.description }}|{{ character }}|{{ player }}|"
      "{{ scene_description }}|{{ goals_graph | length }}|"
      "{{ has_goals_with_activation_conditions }}|{{ has_goals_with_completion_conditions }}|"
      "{% for turn in interaction_history %}[{{ turn.talker }}:{{ turn.phrase }}]{% endfor %}|"
      "{{ belief_state }}";
  GoalsConfig goals;
  goals.goals_graph.push_back({{"index", 0}, {"id", "greet"}});
  goals.has_goals_with_completion_conditions = true;
  PromptBuilder builder;
  absl::StatusOr<std::string> prompt = builder.Build(input, kTemplate, goals);
  ASSERT_TRUE(prompt.ok()) << prompt.status();
  EXPECT_EQ(*prompt,
            "Ada|{{ raw }} Ada meets Bob|Ada|Bob|A Bob {% scene %}|1|False|True|"
            "[Bob:hi][:<door opens>][:Ada: wave(hand=\"left \"one\"\", n=\"2\")]"
            "[Bob:who are you?]|{\n \"note\": \"caf\xc3\xa9 \xef\xbf\xbd\"\n}");
}

TEST(PromptBuilderTest, ResponseEventsAddTheirEntry) {
  struct Case {
    std::string event;
    std::string history;
  };
  const Case cases[] = {
      {R"pb(response { text: "I am Ada" })pb", "[Ada:I am Ada]"},
      {R"pb(response { task { task: "nod" } })pb", "[:Ada: nod()]"},
      {R"pb(trigger { trigger_name: "t" })pb", ""},
      {R"pb(state_update_request {})pb", ""},
      {"", ""},
  };
  // With a model_config present, its response_version is returned as it stands, even when the
  // field was never set.
  PromptBuilder builder;
  for (const Case& c : cases) {
    Input input;
    input.mutable_interaction_context()->mutable_agent_info()->set_name("Ada");
    *input.mutable_interaction_context()->mutable_event() =
        velkara::testing::FromText<ai::velkara::orvak::InteractionEvent>(c.event);
    absl::StatusOr<std::string> prompt = builder.Build(
        input,
        "{% for turn in interaction_history %}[{{ turn.talker }}:{{ turn.phrase }}]{% endfor %}",
        GoalsConfig());
    ASSERT_TRUE(prompt.ok()) << prompt.status();
    EXPECT_EQ(*prompt, c.history) << c.event;
  }
}

TEST(PromptBuilderTest, BuiltinTemplatesRender) {
  PromptBuilder builder;
  const Input input = GoalsInput();
  absl::StatusOr<GoalsConfig> goals = builder.ParseGoalsConfig(
      input.goals_for_evaluation(), {"greet", "ask_name"}, "Ada", "Bob", nullptr, {}, kV1);
  ASSERT_TRUE(goals.ok());
  auto provider = BuiltinPromptsProvider::Create();
  ASSERT_TRUE(provider.ok());
  for (const char* id : {"state_update_v1", "state_update_v2"}) {
    absl::StatusOr<std::string> text = (*provider)->GetPromptTemplate(id);
    ASSERT_TRUE(text.ok()) << text.status();
    absl::StatusOr<std::string> prompt = builder.Build(input, *text, *goals);
    ASSERT_TRUE(prompt.ok()) << prompt.status();
    EXPECT_THAT(*prompt, HasSubstr("Bob answers")) << id;
  }
}

TEST(PromptBuilderTest, CacheEvictsTheLeastRecentlyUsedText) {
  PromptBuilder builder;
  ASSERT_TRUE(builder.RenderTemplate("", nullptr).ok());
  EXPECT_EQ(builder.cache().size(), 0u);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(builder.RenderTemplate("t" + std::to_string(i), nullptr).ok());
  }
  // Using the oldest text makes "t1" the least recently used.
  ASSERT_TRUE(builder.RenderTemplate("t0", nullptr).ok());
  ASSERT_TRUE(builder.RenderTemplate("t100", nullptr).ok());
  EXPECT_EQ(builder.cache().size(), 100u);
  EXPECT_TRUE(builder.cache().Contains("t0"));
  EXPECT_FALSE(builder.cache().Contains("t1"));
  EXPECT_TRUE(builder.cache().Contains("t100"));
}

TEST(PromptBuilderTest, ParseTask) {
  ai::velkara::orvak::CustomTask task;
  task.set_task("wave");
  EXPECT_EQ(ParseTask(task), "wave()");
  auto* parameter = task.add_parameters();
  parameter->set_name("to");
  parameter->set_value("\"you\"");
  parameter->add_entities("ignored");
  EXPECT_EQ(ParseTask(task), "wave(to=\"\"you\"\")");
}

}  // namespace
}  // namespace velkara::library
