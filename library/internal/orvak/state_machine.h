#ifndef VELKARA_LIBRARY_INTERNAL_ORVAK_STATE_MACHINE_H_
#define VELKARA_LIBRARY_INTERNAL_ORVAK_STATE_MACHINE_H_

// Advances an agent's goals by one step per interaction event: rules complete and activate goals
// first, the state-update predictor decides what the rules leave open (never for a named trigger),
// and a second rule pass may pick a passive goal when nothing was activated. The machine keeps
// nothing between steps: the belief state in the input carries the current and completed goals.
//
// Example:
//   absl::StatusOr<std::unique_ptr<StateMachine>> machine =
//       StateMachine::Create(*std::move(predictor));
//   absl::StatusOr<ai::velkara::orvak::Output> output = (*machine)->AdvanceState(input, llm);
//
// Thread-safety: `AdvanceState` changes no member; concurrent steps are safe when the predictor's
// are.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "ai/velkara/orvak/processing.pb.h"
#include "library/internal/orvak/belief_state.h"
#include "library/internal/orvak/debug_info_wrapper.h"
#include "library/internal/orvak/model/goals_config_view.h"
#include "library/internal/orvak/state_update/state_update_predictor.h"
#include "library/llm/llm_interface.h"

namespace velkara::library {

enum class GoalEvaluationType { kActivation = 0, kCompletion = 1 };

class StateMachine {
 public:
  explicit StateMachine(std::unique_ptr<IStateUpdatePredictor> predictor);
  StateMachine(const StateMachine&) = delete;
  StateMachine& operator=(const StateMachine&) = delete;

  // Always OK. A null predictor is refused by the first step that needs it.
  static absl::StatusOr<std::unique_ptr<StateMachine>> Create(
      std::unique_ptr<IStateUpdatePredictor> predictor);

  // One step for the input's event. A failed prediction is returned with its code and the message
  // "Failed to predict state update: " + its message; a step that needs the predictor without
  // having one is InvalidArgument. `llm` is only handed to the predictor.
  absl::StatusOr<ai::velkara::orvak::Output> AdvanceState(
      const ai::velkara::orvak::Input& input, std::shared_ptr<const LLMInterface> llm) const;

  // True for every event that is neither a query nor a trigger, an unset one included.
  static bool IsPostGenerationEvent(const ai::velkara::orvak::InteractionEvent& event);

  static absl::StatusOr<ai::velkara::orvak::Output> CreateOutput(
      const GoalsConfigView& goals, const std::vector<GoalView>& completed_this_turn,
      const std::optional<GoalView>& activated, const BeliefState& belief,
      const DebugInfoWrapper& trace);

 private:
  using Selection = absl::flat_hash_map<GoalEvaluationType, GoalNameSet>;

  absl::Status AdvanceStateByAI(const ai::velkara::orvak::Input& input,
                                const GoalsConfigView& goals, BeliefState* belief,
                                const GoalNameSet& start_of_turn_completed,
                                const GoalNameSet& completed, std::optional<GoalView>* activated,
                                std::vector<GoalView>* completed_this_turn,
                                const std::optional<std::string>& current_goal,
                                DebugInfoWrapper* trace,
                                std::shared_ptr<const LLMInterface> llm) const;

  static absl::StatusOr<Selection> CalculateGoalsToEvaluateWithLLM(
      bool post_generation, const GoalsConfigView& goals,
      const GoalNameSet& start_of_turn_completed, const GoalNameSet& completed,
      const std::optional<std::string>& current_goal, const std::optional<GoalView>& activated,
      const GoalNameSet& completed_by_rule, DebugInfoWrapper* trace, const BeliefState& belief);

  static void MergeCompletionsWithLLMResults(const GoalsConfigView& goals,
                                             const GoalNameSet& completion_set,
                                             const std::vector<GoalView>& llm_completions,
                                             std::vector<GoalView>* completed_this_turn,
                                             DebugInfoWrapper* trace);

  static void MergeActivationsWithLLMResults(const GoalsConfigView& goals,
                                             const GoalNameSet& activation_set,
                                             const std::vector<GoalView>& llm_current_goals,
                                             const std::optional<std::string>& current_goal,
                                             std::optional<GoalView>* activated,
                                             DebugInfoWrapper* trace);

  std::unique_ptr<IStateUpdatePredictor> predictor_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_INTERNAL_ORVAK_STATE_MACHINE_H_
