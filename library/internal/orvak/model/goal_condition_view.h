#ifndef VELKARA_LIBRARY_INTERNAL_ORVAK_MODEL_GOAL_CONDITION_VIEW_H_
#define VELKARA_LIBRARY_INTERNAL_ORVAK_MODEL_GOAL_CONDITION_VIEW_H_

// A read-only view of one goal condition that answers whether a turn meets it. Names are compared
// byte for byte. The view is one pointer wide and valid while the condition it views is alive and
// unchanged.
//
// Example:
//   GoalConditionView condition = goal.GetActivationConditionView();
//   if (condition.MatchesConditionCriteria(event, completed)) ...
//
// Thread-safety: all methods are const and may run on any thread.

#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "ai/velkara/orvak/goals_model.pb.h"
#include "ai/velkara/orvak/interaction_context.pb.h"
#include "library/internal/orvak/belief_state.h"
#include "library/internal/orvak/model/evaluation_result.h"

namespace velkara::library {

// Wraps a logical expression into a Jinja template that renders exactly "true" or "false".
inline constexpr char kJinjaConditionalTemplate[] =
    "{{%- if {} -%}}\n"
    "  {{{{- \"true\" -}}}}\n"
    "{{%- else -%}}\n"
    "  {{{{- \"false\" -}}}}\n"
    "{{%- endif -%}}";

class GoalConditionView {
 public:
  explicit GoalConditionView(const ai::velkara::orvak::Condition& condition)
      : condition_(&condition) {}

  const ai::velkara::orvak::Condition& GetProtoCondition() const { return *condition_; }

  // True iff nothing in the condition is set (a list holding one empty string is something).
  bool IsEmpty() const;
  // True iff the condition needs no event: empty, or no trigger, detect text nor intent.
  bool IsAutoActivatable() const;
  // True iff the condition has a description that a language model can judge.
  bool IsLlmCompatible() const;
  bool MatchesTrigger(const ai::velkara::orvak::InteractionEvent_Trigger& trigger) const;
  // The first of the condition's intents, in the condition's order, that the query matched.
  std::optional<std::string> MatchIntent(
      const ai::velkara::orvak::InteractionEvent_Query& query) const;
  // True iff every required goal is completed; empty names are ignored.
  bool SatisfiesDependencyCriteria(const GoalNameSet& completed) const;
  // True iff the required goals are completed and the event matches the condition's trigger or
  // intents, or, for any other event, the condition has no trigger, detect text nor intent. The
  // logical expression is not consulted.
  bool MatchesConditionCriteria(const ai::velkara::orvak::InteractionEvent& event,
                                const GoalNameSet& completed) const;
  // Evaluates the logical expression ("&&" read as "and", "||" as "or") as a Jinja `if` over the
  // belief state's variables. An empty expression is true. Compile and render failures are
  // returned; a render that is neither "true" nor "false" is logged and counts as false.
  absl::StatusOr<bool> LogicalExpressionSatisfied(const BeliefState& belief) const;

 private:
  const ai::velkara::orvak::Condition* condition_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_INTERNAL_ORVAK_MODEL_GOAL_CONDITION_VIEW_H_
