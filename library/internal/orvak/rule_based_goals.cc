/*
 * Runs the rule-only completion and activation passes over the goal list. Both passes go through
 * MetGoals, which admits each goal with GoalView's completion or activation test, then matches its
 * condition against the event, tracing refusals as they occur. ChooseNewGoalToActivate then
 * narrows the activation candidates. A current goal among them blocks any change, the first
 * non-passive candidate wins, and a passive one is the last resort. Completion selections are
 * recorded during the pass; an activation selection is recorded only when it is chosen.
 */
#include "library/internal/orvak/rule_based_goals.h"

#include "absl/strings/str_cat.h"

namespace velkara::library {
namespace {

// Trace texts for two cases: an admitted goal whose condition the event does not meet, and the
// fallback reasons when no named trigger or matching intent explains an activation.
constexpr char kNoMatchReason[] = "Goal doesn't match condition criteria";
constexpr char kRuleBasedReason[] = "Activated with rule based logic";
constexpr char kPassiveReason[] = "Activated with rule based logic (passive condition)";

// A goal is passive when its activation condition reports itself auto-activatable.
// ChooseNewGoalToActivate holds such goals back behind every other candidate.
bool IsPassive(const GoalView& goal) {
  return goal.GetActivationConditionView().IsAutoActivatable();
}

std::string ActivationReason(const GoalView& goal,
                             const ai::velkara::orvak::InteractionEvent& event) {
  // A named trigger is reported first. An unnamed trigger falls through and, when the event has no
  // query, ends at the generic reason.
  if (event.has_trigger() && !event.trigger().trigger_name().empty()) {
    return absl::StrCat("Activated with '", event.trigger().trigger_name(), "' trigger");
  }
  if (event.has_query() && event.query().intents_size() > 0) {
    // A non-passive candidate meets a query only through one of its intents.
    std::optional<std::string> intent =
        goal.GetActivationConditionView().MatchIntent(event.query());
    // For an event with intents 'z' and 'i' and a condition listing 'x' and 'i', the match yields
    // 'i', giving "Activated with 'i' intent".
    if (intent.has_value()) return absl::StrCat("Activated with '", *intent, "' intent");
  }
  return kRuleBasedReason;
}

// One rule pass over `goals` for completion or activation: the goals admitted to evaluation whose
// condition the event meets, in list order. Warnings and refusals are recorded; a met goal is
// recorded as selected for completion only: an activation candidate is recorded once chosen.
absl::StatusOr<std::vector<GoalView>> MetGoals(const std::vector<GoalView>& goals,
                                               const ai::velkara::orvak::InteractionEvent& event,
                                               const GoalNameSet& completed,
                                               const std::optional<std::string>& current_goal,
                                               DebugInfoWrapper* trace, const BeliefState& belief,
                                               bool completion) {
  // Member-function pointers pick the admission test, the condition and the trace recorder for
  // this pass, so one loop serves both passes.
  const auto should_evaluate =
      completion ? &GoalView::ShouldEvaluateForCompletion : &GoalView::ShouldEvaluateForActivation;
  const auto condition_of =
      completion ? &GoalView::GetCompletionConditionView : &GoalView::GetActivationConditionView;
  const auto record = completion ? &DebugInfoWrapper::AddRuleBasedCompletionGoal
                                 : &DebugInfoWrapper::AddRuleBasedActivationGoal;
  std::vector<GoalView> met;
  for (const GoalView& goal : goals) {
    const std::string& name = goal.GetProtoGoal().name();
    absl::StatusOr<EvaluationResult> result =
        (goal.*should_evaluate)(completed, current_goal, belief);
    // Only an error status from the admission test stops the pass. An expression that fails to
    // evaluate arrives as an OK result with is_warning set.
    if (!result.ok()) return result.status();
    // The warning goes into the trace before the refusal entry, which carries the same reason.
    if (result->is_warning) trace->AddWarning(result->reason);
    if (!result->should_evaluate) {
      (trace->*record)(false, name, result->reason);
      continue;
    }
    const GoalConditionView condition = (goal.*condition_of)();
    // An empty condition admits the goal whatever the event. This is how a current goal with no
    // completion condition completes on a response or an empty event.
    if (condition.IsEmpty() || condition.MatchesConditionCriteria(event, completed)) {
      met.push_back(goal);
      // Activation candidates are not recorded here, so candidates that lose in
      // ChooseNewGoalToActivate leave no trace entry.
      if (completion) trace->AddRuleBasedCompletionGoal(true, name, "");
    } else {
      (trace->*record)(false, name, kNoMatchReason);
    }
  }
  return met;
}

}  // namespace

absl::StatusOr<std::vector<GoalView>> RuleBasedGoals::CheckRuleBasedCompletions(
    const std::vector<GoalView>& goals, const ai::velkara::orvak::InteractionEvent& event,
    const GoalNameSet& completed, std::optional<std::string> current_goal, DebugInfoWrapper* trace,
    const BeliefState& belief) {
  return MetGoals(goals, event, completed, current_goal, trace, belief, /*completion=*/true);
}

bool RuleBasedGoals::CheckIfCurrentGoalWasCompleted(const std::optional<std::string>& current_goal,
                                                    const std::vector<GoalView>& goals) {
  if (!current_goal.has_value()) return false;
  for (const GoalView& goal : goals) {
    if (goal.GetProtoGoal().name() == *current_goal) return true;
  }
  return false;
}

void RuleBasedGoals::UpdateComplectedGoals(GoalNameSet* completed,
                                           const std::vector<GoalView>& goals) {
  for (const GoalView& goal : goals) completed->insert(goal.GetProtoGoal().name());
}

absl::StatusOr<std::optional<GoalView>> RuleBasedGoals::FindGoalToActivate(
    const GoalsConfigView& goals, const ai::velkara::orvak::InteractionEvent& event,
    const GoalNameSet& completed, std::optional<std::string> current_goal, bool allow_passive,
    DebugInfoWrapper* trace, const BeliefState& belief) {
  // Events after the agent's answer (a response, a state-update request, none) activate nothing.
  if (!event.has_query() && !event.has_trigger()) return std::optional<GoalView>();
  // Candidates come from the whole list in list order, so list position decides priority in the
  // choice that follows.
  absl::StatusOr<std::vector<GoalView>> candidates =
      CheckRuleBasedActivations(goals.GetGoals(), event, completed, current_goal, trace, belief);
  if (!candidates.ok()) return candidates.status();
  return ChooseNewGoalToActivate(*candidates, current_goal, allow_passive, trace, event);
}

absl::StatusOr<std::vector<GoalView>> RuleBasedGoals::CheckRuleBasedActivations(
    const std::vector<GoalView>& goals, const ai::velkara::orvak::InteractionEvent& event,
    const GoalNameSet& completed, std::optional<std::string> current_goal, DebugInfoWrapper* trace,
    const BeliefState& belief) {
  return MetGoals(goals, event, completed, current_goal, trace, belief, /*completion=*/false);
}

std::optional<GoalView> RuleBasedGoals::ChooseNewGoalToActivate(
    const std::vector<GoalView>& candidates, const std::optional<std::string>& current_goal,
    bool allow_passive, DebugInfoWrapper* trace,
    const ai::velkara::orvak::InteractionEvent& event) {
  if (candidates.empty()) return std::nullopt;
  // When the current goal is itself a candidate, it keeps its place: nothing is chosen and nothing
  // is recorded.
  if (current_goal.has_value()) {
    for (const GoalView& candidate : candidates) {
      if (candidate.GetProtoGoal().name() == *current_goal) return std::nullopt;
    }
  }
  // List order decides among non-passive candidates. For goals [passive, triggered] and a 't'
  // trigger, 'triggered' is chosen even when passive goals are allowed.
  for (const GoalView& candidate : candidates) {
    if (IsPassive(candidate)) continue;
    trace->AddRuleBasedActivationGoal(true, candidate.GetProtoGoal().name(),
                                      ActivationReason(candidate, event));
    return candidate;
  }
  // A passive candidate is used only when allowed and no goal is current; otherwise there is no
  // activation.
  if (allow_passive && !current_goal.has_value()) {
    // Every candidate left is passive.
    const GoalView& first = candidates.front();
    trace->AddRuleBasedActivationGoal(true, first.GetProtoGoal().name(), kPassiveReason);
    return first;
  }
  return std::nullopt;
}

}  // namespace velkara::library
