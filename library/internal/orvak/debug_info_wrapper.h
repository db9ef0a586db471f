#ifndef VELKARA_LIBRARY_INTERNAL_ORVAK_DEBUG_INFO_WRAPPER_H_
#define VELKARA_LIBRARY_INTERNAL_ORVAK_DEBUG_INFO_WRAPPER_H_

// The decision trace of one advance step of the goal state machine: why each goal was selected or
// filtered out for completion or activation at each stage (rule-based, AI-based, merge), a log of
// every decision in call order, warnings, and the record of the state-update model call. It only
// records; `ToProto` turns it into the step's debug message.
//
// Example:
//   DebugInfoWrapper trace;
//   trace.AddRuleBasedCompletionGoal(/*selected=*/false, "greet", "Goal is not activatable");
//   trace.AddWarning("Failed to evaluate goal: ...");
//   ai::velkara::orvak::DebugInfo debug_info = trace.ToProto();
//
// Thread-safety: not thread-safe; one step's thread owns it.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/btree_set.h"
#include "absl/container/flat_hash_set.h"
#include "ai/velkara/orvak/processing.pb.h"

namespace velkara::library {

struct GoalWithReason {
  std::string goal_name;
  std::string reason;

  friend bool operator==(const GoalWithReason& a, const GoalWithReason& b) {
    return a.goal_name == b.goal_name && a.reason == b.reason;
  }
  template <typename H>
  friend H AbslHashValue(H state, const GoalWithReason& goal) {
    return H::combine(std::move(state), goal.goal_name, goal.reason);
  }
};

struct GoalSelectionInfo {
  absl::flat_hash_set<GoalWithReason> selected_goals;
  absl::flat_hash_set<GoalWithReason> filtered_goals;
};

struct PredictionStepInfo {
  GoalSelectionInfo completion;
  GoalSelectionInfo activation;
};

struct GoalPredictionLog {
  std::string goal_name;
  ai::velkara::orvak::DebugInfo_EvaluationType evaluation_type;
  ai::velkara::orvak::DebugInfo_PredictionStageType prediction_stage_type;
  ai::velkara::orvak::DebugInfo_SelectionOutcome selection_outcome;
  std::string text;
};

class DebugInfoWrapper {
 public:
  // Each records one decision: the pair (goal name, reason) once in the stage's selected or
  // filtered set, and one log entry, repeats included.
  void AddRuleBasedCompletionGoal(bool selected, const std::string& goal_name,
                                  const std::string& reason);
  void AddRuleBasedActivationGoal(bool selected, const std::string& goal_name,
                                  const std::string& reason);
  void AddAIBasedCompletionGoal(bool selected, const std::string& goal_name,
                                const std::string& reason);
  void AddAIBasedActivationGoal(bool selected, const std::string& goal_name,
                                const std::string& reason);
  void AddMergeCompletionGoal(bool selected, const std::string& goal_name,
                              const std::string& reason);
  void AddMergeActivationGoal(bool selected, const std::string& goal_name,
                              const std::string& reason);

  // Keeps each text once; they come out in ascending byte order.
  void AddWarning(const std::string& text);

  // Stores the record of the model call; an empty argument clears a stored one.
  void SetStateUpdatePrediction(
      std::optional<ai::velkara::orvak::DebugInfo_StateUpdatePrediction> prediction);

  // A new message with all three stages set (each with completion and activation), the record if
  // any, the warnings and the log. The wrapper is unchanged.
  ai::velkara::orvak::DebugInfo ToProto() const;

 private:
  void AddGoal(PredictionStepInfo& step, bool completion, bool selected,
               const std::string& goal_name, const std::string& reason);
  void AddGoalLog(const std::string& goal_name,
                  ai::velkara::orvak::DebugInfo_EvaluationType evaluation_type,
                  ai::velkara::orvak::DebugInfo_PredictionStageType stage_type,
                  ai::velkara::orvak::DebugInfo_SelectionOutcome outcome, const std::string& text);
  // Records into `step` and the log with the evaluation type and stage of the caller.
  void Record(PredictionStepInfo& step, bool completion,
              ai::velkara::orvak::DebugInfo_PredictionStageType stage_type, bool selected,
              const std::string& goal_name, const std::string& reason);

  PredictionStepInfo rule_based_prediction_step_;
  PredictionStepInfo ai_based_prediction_step_;
  PredictionStepInfo merge_prediction_step_;
  std::vector<GoalPredictionLog> goal_prediction_logs_;
  absl::btree_set<std::string> warnings_;
  std::optional<ai::velkara::orvak::DebugInfo_StateUpdatePrediction> state_update_prediction_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_INTERNAL_ORVAK_DEBUG_INFO_WRAPPER_H_
