/*
 * Decides whether a goal joins a turn's completion or activation evaluation. Goal-level checks run
 * first, then `CheckCondition` applies the shared condition checks. The first check that fails
 * supplies the reason, and an expression that cannot be evaluated becomes a warning result rather
 * than an error status.
 */
#include "library/internal/orvak/model/goal_view.h"

#include "absl/strings/str_cat.h"

namespace velkara::library {
namespace {

// The reason is moved into the result; `is_warning` is set only by the evaluation-failure path.
EvaluationResult Refused(std::string reason, bool is_warning = false) {
  return EvaluationResult{false, std::move(reason), is_warning};
}

EvaluationResult Admitted() { return EvaluationResult{true, "", false}; }

}  // namespace

bool GoalView::IsRepeatableOrNonCompleted(const GoalNameSet& completed) const {
  return goal_->repeatable() || !completed.contains(goal_->name());
}

bool GoalView::IsActivatable() const {
  return goal_->has_activation_function() || !goal_->motivation().empty();
}

EvaluationResult GoalView::CheckCondition(const GoalConditionView& condition,
                                          const GoalNameSet& completed, const BeliefState& belief,
                                          const char* kind) const {
  // An empty condition admits without checking dependencies or touching the belief state.
  if (condition.IsEmpty()) return Admitted();
  if (!condition.SatisfiesDependencyCriteria(completed)) {
    return Refused(absl::StrCat("Goal's ", kind, " condition dependencies are not satisfied"));
  }
  // Runs only after dependencies pass, so a refused dependency never compiles the expression.
  absl::StatusOr<bool> satisfied = condition.LogicalExpressionSatisfied(belief);
  if (!satisfied.ok()) {
    // The status text goes into the reason, and the caller records it as a warning too.
    return Refused(absl::StrCat("Failed to evaluate goal: ", goal_->name(),
                                " with error: ", satisfied.status().ToString()),
                   /*is_warning=*/true);
  }
  if (!*satisfied) {
    return Refused(absl::StrCat("Goal's ", kind, " condition logical expression is not satisfied"));
  }
  return Admitted();
}

absl::StatusOr<EvaluationResult> GoalView::ShouldEvaluateForCompletion(
    const GoalNameSet& completed, const std::optional<std::string>& current_goal,
    const BeliefState& belief) const {
  if (!IsRepeatableOrNonCompleted(completed)) {
    return Refused("Goal is not repeatable and already completed");
  }
  // A `std::optional` compared with a string is false when empty. So with no active goal only
  // goals with `completion_without_activation` pass.
  if (!(current_goal == goal_->name()) && !goal_->completion_without_activation()) {
    return Refused("Goal requires activation but is not currently active");
  }
  return CheckCondition(GetCompletionConditionView(), completed, belief, "completion");
}

absl::StatusOr<EvaluationResult> GoalView::ShouldEvaluateForActivation(
    const GoalNameSet& completed, const std::optional<std::string>& current_goal,
    const BeliefState& belief) const {
  // Checked before completion, so an active goal gets this reason even when it is also completed
  // and not repeatable.
  if (current_goal == goal_->name()) return Refused("Goal is currently active");
  if (!IsRepeatableOrNonCompleted(completed)) {
    return Refused("Goal is not repeatable and already completed");
  }
  if (!IsActivatable()) return Refused("Goal is not activatable");
  return CheckCondition(GetActivationConditionView(), completed, belief, "activation");
}

}  // namespace velkara::library
