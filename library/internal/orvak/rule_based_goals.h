#ifndef VELKARA_LIBRARY_INTERNAL_ORVAK_RULE_BASED_GOALS_H_
#define VELKARA_LIBRARY_INTERNAL_ORVAK_RULE_BASED_GOALS_H_

// The rule-based phase of a goal state-machine step: which goals the turn's event completes and
// which single goal it activates, decided from the goals' conditions alone. The goal list order is
// the priority order. Every completion, every refusal and the chosen activation are recorded in the
// rule-based part of the decision trace; a logical expression that cannot be evaluated refuses its
// goal and is recorded as a warning first.
//
// Example:
//   absl::StatusOr<std::vector<GoalView>> completed_now =
//   RuleBasedGoals::CheckRuleBasedCompletions(
//       goals, event, completed, current_goal, &trace, belief);
//   RuleBasedGoals::UpdateComplectedGoals(&completed, *completed_now);
//   absl::StatusOr<std::optional<GoalView>> activated = RuleBasedGoals::FindGoalToActivate(
//       goals_view, event, completed, current_goal, /*allow_passive=*/false, &trace, belief);
//
// Thread-safety: stateless; calls on different traces may run on any threads.

#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "ai/velkara/orvak/interaction_context.pb.h"
#include "library/internal/orvak/belief_state.h"
#include "library/internal/orvak/debug_info_wrapper.h"
#include "library/internal/orvak/model/evaluation_result.h"
#include "library/internal/orvak/model/goal_view.h"
#include "library/internal/orvak/model/goals_config_view.h"

namespace velkara::library {

class RuleBasedGoals {
 public:
  RuleBasedGoals() = delete;

  // The goals completed by rule, in list order. `completed` is the set at the start of the pass: a
  // goal completed earlier in the pass does not count for another's required goals. The status is
  // always OK.
  static absl::StatusOr<std::vector<GoalView>> CheckRuleBasedCompletions(
      const std::vector<GoalView>& goals, const ai::velkara::orvak::InteractionEvent& event,
      const GoalNameSet& completed, std::optional<std::string> current_goal,
      DebugInfoWrapper* trace, const BeliefState& belief);

  // True iff the current goal is set and is the name of one of `goals`.
  static bool CheckIfCurrentGoalWasCompleted(const std::optional<std::string>& current_goal,
                                             const std::vector<GoalView>& goals);

  // Adds the names of `goals` to `*completed`.
  static void UpdateComplectedGoals(GoalNameSet* completed, const std::vector<GoalView>& goals);

  // The goal that a query or trigger event activates, if any; other events activate nothing and
  // record nothing. Passive goals (activation condition needing no event) are chosen only when
  // `allow_passive` is set, no goal is current and no other candidate qualifies. The status is
  // always OK.
  static absl::StatusOr<std::optional<GoalView>> FindGoalToActivate(
      const GoalsConfigView& goals, const ai::velkara::orvak::InteractionEvent& event,
      const GoalNameSet& completed, std::optional<std::string> current_goal, bool allow_passive,
      DebugInfoWrapper* trace, const BeliefState& belief);

  // The goals whose activation condition the event meets, in list order; refusals are recorded,
  // candidates are not. The status is always OK.
  static absl::StatusOr<std::vector<GoalView>> CheckRuleBasedActivations(
      const std::vector<GoalView>& goals, const ai::velkara::orvak::InteractionEvent& event,
      const GoalNameSet& completed, std::optional<std::string> current_goal,
      DebugInfoWrapper* trace, const BeliefState& belief);

  // The first candidate that is not passive, else (when allowed and no goal is current) the first
  // passive one; nothing while the current goal is itself a candidate. Records the chosen goal
  // with the reason that names the trigger or intent that activated it.
  static std::optional<GoalView> ChooseNewGoalToActivate(
      const std::vector<GoalView>& candidates, const std::optional<std::string>& current_goal,
      bool allow_passive, DebugInfoWrapper* trace,
      const ai::velkara::orvak::InteractionEvent& event);
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_INTERNAL_ORVAK_RULE_BASED_GOALS_H_
