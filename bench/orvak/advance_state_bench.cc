// One goal step with an instant model against the same work done directly: rendering the
// state-update template with the same variables and parsing the same answer. And the prompt
// builder's cached template against compiling it anew.

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "bench/orvak/side_by_side.h"
#include "benchmark/benchmark.h"
#include "library/common/text/prompts/builtin_prompts_provider.h"
#include "library/common/text/prompts/jinja_compiler.h"
#include "library/internal/orvak/state_machine.h"
#include "library/internal/orvak/state_update/prompt_builder.h"
#include "tests/fakes/scripted_llm.h"

namespace velkara::library {
namespace {

// The scripted model reply, which the baseline also parses, so both sides pay for one parse of the
// same text.
constexpr char kAnswer[] =
    R"({"reasoning": "r", "updated_belief_state": {"current_goal": "g0", "completed_goals": []}})";

// Builds a step input with `goals` goals whose texts use {player} and {character} placeholders.
// For example, goal 3 is named "g3" and activates on "{player} mentions 3".
ai::velkara::orvak::Input MakeInput(int goals) {
  ai::velkara::orvak::Input input;
  auto* context = input.mutable_interaction_context();
  context->mutable_agent_info()->set_name("Ada");
  context->mutable_client_info()->set_name("Bob");
  context->mutable_event()->mutable_query()->set_text("hello there");
  for (int i = 0; i < goals; ++i) {
    auto* goal = input.add_goals_for_evaluation();
    goal->set_name(absl::StrCat("g", i));
    goal->set_motivation("Keep {player} busy");
    goal->mutable_activation_condition()->set_detect(absl::StrCat("{player} mentions ", i));
    goal->mutable_completion_condition()->set_detect(absl::StrCat("{character} answered ", i));
  }
  return input;
}

// The template context that the step renders, built once by hand.
nlohmann::ordered_json BaselineVariables(int goals) {
  nlohmann::json graph = nlohmann::json::array();
  nlohmann::json by_index = nlohmann::json::object();
  for (int i = 0; i < goals; ++i) {
    // The placeholders are filled in by hand: {player} becomes Bob, the client name that MakeInput
    // sets.
    graph.push_back({{"index", i},
                     {"id", absl::StrCat("g", i)},
                     {"instruction", "Keep Bob busy"},
                     {"activation_conditions", {absl::StrCat("Bob mentions ", i)}}});
    by_index[std::to_string(i)] = absl::StrCat("g", i);
  }
  nlohmann::json variables = {
      {"agent_info", {{"name", "Ada"}, {"description", ""}}},
      {"character", "Ada"},
      {"player", "Bob"},
      {"scene_description", ""},
      {"goals_graph", graph},
      {"has_goals_with_activation_conditions", true},
      {"has_goals_with_completion_conditions", false},
      {"interaction_history", {{{"talker", "Bob"}, {"phrase", "hello there"}}}},
      {"belief_state", "null"},
  };
  // JinjaCompiler::Build receives this ordered_json in the timed loop.
  return nlohmann::ordered_json(variables);
}

void BM_AdvanceState(benchmark::State& state) {
  // The goal count comes from the registered arguments 10, 50 and 200.
  const int goals = static_cast<int>(state.range(0));
  absl::StatusOr<DefaultConfigProvider> provider = DefaultConfigProvider::Create();
  // The machine is built once, outside the loop, so only AdvanceState itself is timed.
  auto machine = *StateMachine::Create(*StateUpdatePredictor::Create(*std::move(provider)));
  auto llm = std::make_shared<velkara::testing::ScriptedLLM>(
      std::vector<absl::StatusOr<std::string>>{kAnswer}, nullptr);
  const ai::velkara::orvak::Input input = MakeInput(goals);

  // The baseline compiles the state_update_v1 template once, so its timing covers only rendering
  // and parsing.
  auto prompts = *BuiltinPromptsProvider::Create();
  std::shared_ptr<JinjaCompiler> compiler =
      *JinjaCompiler::Create(*prompts->GetPromptTemplate("state_update_v1"));
  const nlohmann::ordered_json variables = BaselineVariables(goals);

  velkara::bench::SideBySide timing;
  // StartOurs, StartBaseline and Stop split each iteration: the step counts as ours, and the
  // render plus parse count as the baseline.
  for (auto _ : state) {
    timing.StartOurs();
    absl::StatusOr<ai::velkara::orvak::Output> output = machine->AdvanceState(input, llm);
    timing.StartBaseline();
    absl::StatusOr<std::string> prompt = compiler->Build(variables);
    nlohmann::json answer = nlohmann::json::parse(kAnswer);
    timing.Stop();
    // A failed step or render marks the run as errored, so an early-exit path is not reported as a
    // timing.
    if (!output.ok() || !prompt.ok()) state.SkipWithError("step failed");
    // This keeps the baseline parse from being optimized away.
    benchmark::DoNotOptimize(answer);
  }
  // The ratio is ours / baseline. For example, 120 us against 40 us reports 3.
  timing.Report(state, "ours_per_baseline", /*inverse=*/false);
}
BENCHMARK(BM_AdvanceState)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

// Compares rendering through PromptBuilder's cached compiler with compiling the template anew on
// every iteration.
void BM_PromptCacheHit(benchmark::State& state) {
  auto prompts = *BuiltinPromptsProvider::Create();
  const std::string text = *prompts->GetPromptTemplate("state_update_v1");
  const nlohmann::ordered_json variables = BaselineVariables(10);
  PromptBuilder builder;
  // The first lookup compiles the template and caches it, so every timed RenderTemplate call is a
  // hit.
  if (!builder.GetJinjaCompiler(text).ok()) state.SkipWithError("compile failed");
  velkara::bench::SideBySide timing;
  for (auto _ : state) {
    timing.StartOurs();
    absl::StatusOr<std::string> hit = builder.RenderTemplate(text, nlohmann::json(variables));
    timing.StartBaseline();
    // The miss side builds a fresh compiler each iteration and then renders the same variables.
    absl::StatusOr<std::string> miss = (*JinjaCompiler::Create(text))->Build(variables);
    timing.Stop();
    benchmark::DoNotOptimize(hit);
    benchmark::DoNotOptimize(miss);
  }
  // With inverse set, the ratio is miss / hit. For example, 50 us against 5 us reports 10.
  timing.Report(state, "miss_per_hit", /*inverse=*/true);
}
BENCHMARK(BM_PromptCacheHit)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velkara::library
