#ifndef VELKARA_LIBRARY_INTERNAL_ORVAK_MODEL_GOAL_VIEW_H_
#define VELKARA_LIBRARY_INTERNAL_ORVAK_MODEL_GOAL_VIEW_H_

// A read-only view of one goal of a state-machine request that answers whether the goal takes part
// in a turn's completion or activation evaluation. The view is one pointer wide, copied by value,
// and valid while the request it was taken from is alive and unchanged.
//
// Example:
//   absl::StatusOr<EvaluationResult> result =
//       goal.ShouldEvaluateForCompletion(completed, current_goal, belief);
//   if (result->should_evaluate) ...
//
// Thread-safety: all methods are const and may run on any thread.

#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "ai/velkara/orvak/goals_model.pb.h"
#include "library/internal/orvak/belief_state.h"
#include "library/internal/orvak/model/evaluation_result.h"
#include "library/internal/orvak/model/goal_condition_view.h"

namespace velkara::library {

class GoalView {
 public:
  explicit GoalView(const ai::velkara::orvak::GoalForEvaluation& goal) : goal_(&goal) {}

  const ai::velkara::orvak::GoalForEvaluation& GetProtoGoal() const { return *goal_; }
  // An unset condition is viewed as the empty condition.
  GoalConditionView GetCompletionConditionView() const {
    return GoalConditionView(goal_->completion_condition());
  }
  GoalConditionView GetActivationConditionView() const {
    return GoalConditionView(goal_->activation_condition());
  }

  // True iff the goal is repeatable or not yet completed.
  bool IsRepeatableOrNonCompleted(const GoalNameSet& completed) const;
  // True iff the goal has an activation function or a motivation.
  bool IsActivatable() const;

  // Whether the goal takes part in completion evaluation this turn; the first failing check gives
  // the reason. The status is always OK: an expression that cannot be evaluated gives a warning
  // result instead.
  absl::StatusOr<EvaluationResult> ShouldEvaluateForCompletion(
      const GoalNameSet& completed, const std::optional<std::string>& current_goal,
      const BeliefState& belief) const;
  // As `ShouldEvaluateForCompletion`, for activation.
  absl::StatusOr<EvaluationResult> ShouldEvaluateForActivation(
      const GoalNameSet& completed, const std::optional<std::string>& current_goal,
      const BeliefState& belief) const;

 private:
  // The checks that both evaluations share once the goal may be considered: required goals, then
  // the logical expression. `kind` is "completion" or "activation".
  EvaluationResult CheckCondition(const GoalConditionView& condition, const GoalNameSet& completed,
                                  const BeliefState& belief, const char* kind) const;

  const ai::velkara::orvak::GoalForEvaluation* goal_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_INTERNAL_ORVAK_MODEL_GOAL_VIEW_H_
