/*
 * Collects the goal decisions made during one prediction and turns them into a DebugInfo message.
 * Each of the six public goal methods goes through Record. Record files the goal and its reason in
 * a hash set chosen by stage (rule-based, AI-based or merge), kind (completion or activation) and
 * outcome (selected or filtered). It also appends one entry to an ordered log. ToProto copies
 * everything into a new message and leaves the wrapper unchanged, so recording can continue
 * afterwards.
 */
#include "library/internal/orvak/debug_info_wrapper.h"

namespace velkara::library {
namespace {

using ::ai::velkara::orvak::DebugInfo;

// The goals come from a hash set, so their order in the message is not fixed; only the log keeps
// the order of recording.
void FillGoals(
    const absl::flat_hash_set<GoalWithReason>& goals,
    google::protobuf::RepeatedPtrField<ai::velkara::orvak::DebugInfo_GoalWithReason>* out) {
  // Reserve takes int, hence the cast of the set's size.
  out->Reserve(static_cast<int>(goals.size()));
  for (const GoalWithReason& goal : goals) {
    auto* entry = out->Add();
    entry->set_goal_name(goal.goal_name);
    entry->set_reason(goal.reason);
  }
}

void FillSelection(const GoalSelectionInfo& info,
                   ai::velkara::orvak::DebugInfo_GoalSelectionInfo* out) {
  FillGoals(info.selected_goals, out->mutable_selected_goals());
  FillGoals(info.filtered_goals, out->mutable_filtered_goals());
}

// `mutable_` sets both parts even when they stay empty.
void FillStep(const PredictionStepInfo& step,
              ai::velkara::orvak::DebugInfo_PredictionStepInfo* out) {
  FillSelection(step.completion, out->mutable_completion());
  FillSelection(step.activation, out->mutable_activation());
}

}  // namespace

void DebugInfoWrapper::AddGoal(PredictionStepInfo& step, bool completion, bool selected,
                               const std::string& goal_name, const std::string& reason) {
  // An equal GoalWithReason recorded twice is kept once in its set, while AddGoalLog still records
  // every call.
  GoalSelectionInfo& info = completion ? step.completion : step.activation;
  (selected ? info.selected_goals : info.filtered_goals).insert(GoalWithReason{goal_name, reason});
}

void DebugInfoWrapper::AddGoalLog(const std::string& goal_name,
                                  DebugInfo::EvaluationType evaluation_type,
                                  DebugInfo::PredictionStageType stage_type,
                                  DebugInfo::SelectionOutcome outcome, const std::string& text) {
  // Appended per call, so the log holds every decision in call order, repeats included.
  goal_prediction_logs_.push_back(
      GoalPredictionLog{goal_name, evaluation_type, stage_type, outcome, text});
}

void DebugInfoWrapper::Record(PredictionStepInfo& step, bool completion,
                              DebugInfo::PredictionStageType stage_type, bool selected,
                              const std::string& goal_name, const std::string& reason) {
  AddGoal(step, completion, selected, goal_name, reason);
  // The two flags become the message enums: completion picks the completion evaluation type and
  // selected picks the selected outcome, otherwise activation and filtered. The reason becomes the
  // log text.
  AddGoalLog(
      goal_name,
      completion ? DebugInfo::EVALUATION_TYPE_COMPLETION : DebugInfo::EVALUATION_TYPE_ACTIVATION,
      stage_type,
      selected ? DebugInfo::SELECTION_OUTCOME_SELECTED : DebugInfo::SELECTION_OUTCOME_FILTERED,
      reason);
}

void DebugInfoWrapper::AddRuleBasedCompletionGoal(bool selected, const std::string& goal_name,
                                                  const std::string& reason) {
  // Completion goals of the rule-based stage. The five methods below differ only in the step,
  // stage type and completion flag they pass.
  Record(rule_based_prediction_step_, true, DebugInfo::PREDICTION_STAGE_TYPE_RULE_BASED, selected,
         goal_name, reason);
}

void DebugInfoWrapper::AddRuleBasedActivationGoal(bool selected, const std::string& goal_name,
                                                  const std::string& reason) {
  Record(rule_based_prediction_step_, false, DebugInfo::PREDICTION_STAGE_TYPE_RULE_BASED, selected,
         goal_name, reason);
}

void DebugInfoWrapper::AddAIBasedCompletionGoal(bool selected, const std::string& goal_name,
                                                const std::string& reason) {
  Record(ai_based_prediction_step_, true, DebugInfo::PREDICTION_STAGE_TYPE_AI_BASED, selected,
         goal_name, reason);
}

void DebugInfoWrapper::AddAIBasedActivationGoal(bool selected, const std::string& goal_name,
                                                const std::string& reason) {
  Record(ai_based_prediction_step_, false, DebugInfo::PREDICTION_STAGE_TYPE_AI_BASED, selected,
         goal_name, reason);
}

void DebugInfoWrapper::AddMergeCompletionGoal(bool selected, const std::string& goal_name,
                                              const std::string& reason) {
  Record(merge_prediction_step_, true, DebugInfo::PREDICTION_STAGE_TYPE_MERGE, selected, goal_name,
         reason);
}

void DebugInfoWrapper::AddMergeActivationGoal(bool selected, const std::string& goal_name,
                                              const std::string& reason) {
  Record(merge_prediction_step_, false, DebugInfo::PREDICTION_STAGE_TYPE_MERGE, selected, goal_name,
         reason);
}

void DebugInfoWrapper::AddWarning(const std::string& text) { warnings_.insert(text); }

void DebugInfoWrapper::SetStateUpdatePrediction(
    std::optional<ai::velkara::orvak::DebugInfo_StateUpdatePrediction> prediction) {
  // Passing nullopt clears an earlier prediction, and ToProto then omits the field.
  state_update_prediction_ = std::move(prediction);
}

DebugInfo DebugInfoWrapper::ToProto() const {
  DebugInfo debug_info;
  // Every message carries all three steps, even a step for which nothing was recorded.
  FillStep(rule_based_prediction_step_, debug_info.mutable_rule_based_prediction_step());
  FillStep(ai_based_prediction_step_, debug_info.mutable_ai_based_prediction_step());
  FillStep(merge_prediction_step_, debug_info.mutable_merge_prediction_step());
  if (state_update_prediction_.has_value()) {
    *debug_info.mutable_state_update_prediction() = *state_update_prediction_;
  }
  for (const std::string& warning : warnings_) debug_info.add_warnings(warning);
  debug_info.mutable_goal_prediction_log()->Reserve(static_cast<int>(goal_prediction_logs_.size()));
  // Log entries are written in the order they were recorded, unlike the goal sets above.
  for (const GoalPredictionLog& log : goal_prediction_logs_) {
    auto* entry = debug_info.add_goal_prediction_log();
    entry->set_goal_name(log.goal_name);
    entry->set_evaluation_type(log.evaluation_type);
    entry->set_prediction_stage_type(log.prediction_stage_type);
    entry->set_selection_outcome(log.selection_outcome);
    entry->set_text(log.text);
  }
  return debug_info;
}

}  // namespace velkara::library
