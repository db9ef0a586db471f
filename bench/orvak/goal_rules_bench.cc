// The rule phase of a goal state-machine step (every goal's completion and activation checks, each
// evaluating a logical expression over the belief state's variables) for 10, 50 and 200 goals,
// against rendering the same expression templates through `JinjaCompiler` objects compiled once.
// Both sides run in turn within each iteration; the counters "ours_us" and "baseline_us" are their
// mean times per phase and "ratio" is ours / baseline (the target is at most 1.5).
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "ai/velkara/orvak/processing.pb.h"
#include "bench/orvak/side_by_side.h"
#include "benchmark/benchmark.h"
#include "fmt/format.h"
#include "library/common/text/prompts/jinja_compiler.h"
#include "library/internal/orvak/belief_state.h"
#include "library/internal/orvak/debug_info_wrapper.h"
#include "library/internal/orvak/model/goal_condition_view.h"
#include "library/internal/orvak/model/goals_config_view.h"
#include "library/internal/orvak/rule_based_goals.h"

namespace {

using ::velkara::library::BeliefState;
using ::velkara::library::DebugInfoWrapper;
using ::velkara::library::GoalNameSet;
using ::velkara::library::GoalsConfigView;
using ::velkara::library::GoalView;
using ::velkara::library::JinjaCompiler;
using ::velkara::library::RuleBasedGoals;

std::string CompletionExpression(int i) { return absl::StrCat("n > ", i, " and name == 'Ann'"); }
std::string ActivationExpression(int i) { return absl::StrCat("flag and n != ", i); }

// Goals that both checks admit up to their expressions: completion needs no activation, and every
// goal has a motivation.
ai::velkara::orvak::Input MakeInput(int goals) {
  ai::velkara::orvak::Input input;
  for (int i = 0; i < goals; ++i) {
    auto* goal = input.add_goals_for_evaluation();
    goal->set_name(absl::StrCat("goal_", i));
    goal->set_motivation("reach it");
    goal->set_completion_without_activation(true);
    goal->mutable_completion_condition()->set_logical_expression(CompletionExpression(i));
    goal->mutable_activation_condition()->set_logical_expression(ActivationExpression(i));
  }
  input.mutable_interaction_context()->mutable_event()->mutable_query()->set_text("hello");
  return input;
}

const nlohmann::json& Variables() {
  static const nlohmann::json variables = {
      {"n", 5}, {"flag", true}, {"name", "Ann"}, {"c", {{"city", {{"value", "paris"}}}}}};
  return variables;
}

void BM_RulePhase(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const ai::velkara::orvak::Input input = MakeInput(count);
  const std::vector<GoalView> goals = GoalsConfigView(input.goals_for_evaluation()).GetGoals();
  const auto& event = input.interaction_context().event();
  const BeliefState belief("", nullptr, Variables());
  const GoalNameSet completed;

  // The baseline: the same templates compiled once, rendered with the variables converted once.
  std::vector<std::unique_ptr<JinjaCompiler>> compilers;
  for (int i = 0; i < count; ++i) {
    for (const std::string& expression : {CompletionExpression(i), ActivationExpression(i)}) {
      compilers.push_back(JinjaCompiler::Create(
                              fmt::format(velkara::library::kJinjaConditionalTemplate, expression))
                              .value());
    }
  }

  velkara::bench::SideBySide timing;
  int64_t admitted = 0;
  for (auto _ : state) {
    timing.StartOurs();
    DebugInfoWrapper trace;
    auto completions = RuleBasedGoals::CheckRuleBasedCompletions(goals, event, completed,
                                                                 std::nullopt, &trace, belief);
    auto activations = RuleBasedGoals::CheckRuleBasedActivations(goals, event, completed,
                                                                 std::nullopt, &trace, belief);
    benchmark::DoNotOptimize(completions);
    benchmark::DoNotOptimize(activations);
    timing.StartBaseline();
    int64_t trues = 0;
    const nlohmann::ordered_json variables(Variables());
    for (const auto& compiler : compilers) trues += compiler->Build(variables).value() == "true";
    benchmark::DoNotOptimize(trues);
    timing.Stop();
    admitted = static_cast<int64_t>(completions->size() + activations->size());
    if (admitted != trues) state.SkipWithError("The two sides disagree.");
  }
  timing.Report(state, "ratio", /*inverse=*/false);
  state.counters["admitted"] = static_cast<double>(admitted);
}
BENCHMARK(BM_RulePhase)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
