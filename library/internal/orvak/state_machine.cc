/*
 * Advances the goal state by one interaction event. AdvanceState reads the completed and current
 * goals from the belief, then runs the rule-based completion pass and a rule-based activation pass
 * without passive goals. Unless the event is a named trigger, AdvanceStateByAI asks the predictor
 * about the goals the rules left open and merges its answers into the same completion list and
 * activation slot. If nothing was activated, a final rule pass allows passive goals. The outcome
 * is written into the belief and the Output, together with the single trace of every decision.
 */
#include "library/internal/orvak/state_machine.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "library/internal/orvak/rule_based_goals.h"

namespace velkara::library {
namespace {

using ai::velkara::orvak::Input;
using ai::velkara::orvak::InteractionEvent;
using ai::velkara::orvak::Output;

// Clears the current goal when it is among `completed_this_turn` and adds their names to the
// completed set and its ordered copy.
void ApplyCompletions(const std::vector<GoalView>& completed_this_turn,
                      std::optional<std::string>* current_goal, GoalNameSet* completed,
                      std::vector<std::string>* completed_in_order) {
  // A current goal that completed this turn stops being current, so a later activation pass can
  // choose a new goal.
  if (RuleBasedGoals::CheckIfCurrentGoalWasCompleted(*current_goal, completed_this_turn)) {
    current_goal->reset();
  }
  for (const GoalView& goal : completed_this_turn) {
    const std::string& name = goal.GetProtoGoal().name();
    // The membership test runs before UpdateComplectedGoals, so only names new to the set are
    // appended. On the second call, rule completions already added are not appended again.
    if (!completed->contains(name)) completed_in_order->push_back(name);
  }
  RuleBasedGoals::UpdateComplectedGoals(completed, completed_this_turn);
}

}  // namespace

StateMachine::StateMachine(std::unique_ptr<IStateUpdatePredictor> predictor)
    : predictor_(std::move(predictor)) {}

absl::StatusOr<std::unique_ptr<StateMachine>> StateMachine::Create(
    std::unique_ptr<IStateUpdatePredictor> predictor) {
  // Never fails, and accepts a null predictor; the predictor is checked only when AdvanceStateByAI
  // needs it.
  return std::make_unique<StateMachine>(std::move(predictor));
}

bool StateMachine::IsPostGenerationEvent(const InteractionEvent& event) {
  // Responses, state-update requests and events with neither field set count as post-generation;
  // these get no activation from the AI selection.
  return !event.has_query() && !event.has_trigger();
}

absl::StatusOr<Output> StateMachine::AdvanceState(const Input& input,
                                                  std::shared_ptr<const LLMInterface> llm) const {
  DebugInfoWrapper trace;
  const InteractionEvent& event = input.interaction_context().event();
  // Built with the event's entities; a failure ends the step before anything is traced.
  absl::StatusOr<BeliefState> belief =
      BeliefState::FromProtoWithEntities(input.belief_state(), event);
  if (!belief.ok()) return belief.status();

  // The completed goals keep the order they had, this step's completions following.
  std::vector<std::string> completed_in_order;
  GoalNameSet completed;
  // insert(...).second is true only for a name's first occurrence, so ['a', 'b', 'a'] gives the
  // ordered list ['a', 'b'].
  for (std::string& name : belief->GetCompletedGoals()) {
    if (completed.insert(name).second) completed_in_order.push_back(std::move(name));
  }
  // Snapshot taken before any completion this turn. The AI completion check uses it, while the AI
  // activation check uses the updated set.
  const GoalNameSet start_of_turn_completed = completed;
  std::optional<std::string> current_goal;
  // Only the first current goal is carried forward; any others are dropped when current goals are
  // written back.
  if (std::vector<std::string> current = belief->GetCurrentGoals(); !current.empty()) {
    current_goal = current.front();
  }

  const GoalsConfigView goals_view(input.goals_for_evaluation());
  const std::vector<GoalView> goals = goals_view.GetGoals();

  absl::StatusOr<std::vector<GoalView>> completed_this_turn =
      RuleBasedGoals::CheckRuleBasedCompletions(goals, event, completed, current_goal, &trace,
                                                *belief);
  if (!completed_this_turn.ok()) return completed_this_turn.status();
  // Applied before activation so a completed current goal no longer blocks, and this turn's
  // completions count toward activation's required goals.
  ApplyCompletions(*completed_this_turn, &current_goal, &completed, &completed_in_order);

  // Passive goals are held back here; they are considered only in the later pass, once the AI
  // phase has also activated nothing.
  absl::StatusOr<std::optional<GoalView>> activated = RuleBasedGoals::FindGoalToActivate(
      goals_view, event, completed, current_goal, /*allow_passive=*/false, &trace, *belief);
  if (!activated.ok()) return activated.status();

  // A named trigger is decided by the rules alone. A query, an unnamed trigger or a
  // post-generation event goes through the AI phase.
  const bool named_trigger = event.has_trigger() && !event.trigger().trigger_name().empty();
  if (!named_trigger) {
    // May append AI completions to the turn's list, fill the activation slot and replace the whole
    // belief.
    absl::Status status =
        AdvanceStateByAI(input, goals_view, &*belief, start_of_turn_completed, completed,
                         &*activated, &*completed_this_turn, current_goal, &trace, llm);
    if (!status.ok()) return status;
    // Applied again to take in the AI completions; the current goal may be cleared here too.
    ApplyCompletions(*completed_this_turn, &current_goal, &completed, &completed_in_order);
  }
  if (!activated->has_value()) {
    // Runs whenever nothing is activated yet, including after a named trigger. For a query or
    // trigger event it records its refusals in the trace a second time.
    activated = RuleBasedGoals::FindGoalToActivate(goals_view, event, completed, current_goal,
                                                   /*allow_passive=*/true, &trace, *belief);
    if (!activated.ok()) return activated.status();
  }

  // An activation replaces the current goal; otherwise the carried goal stays unless it completed.
  // This leaves at most one current goal.
  std::vector<std::string> current_goals;
  if (activated->has_value()) {
    current_goals.push_back((*activated)->GetProtoGoal().name());
  } else if (current_goal.has_value()) {
    current_goals.push_back(*current_goal);
  }
  // These overwrite any goal lists carried by the predictor's belief.
  belief->SetCurrentGoals(current_goals);
  belief->SetCompletedGoals(completed_in_order);
  return CreateOutput(goals_view, *completed_this_turn, *activated, *belief, trace);
}

absl::StatusOr<Output> StateMachine::CreateOutput(const GoalsConfigView& /*goals*/,
                                                  const std::vector<GoalView>& completed_this_turn,
                                                  const std::optional<GoalView>& activated,
                                                  const BeliefState& belief,
                                                  const DebugInfoWrapper& trace) {
  Output output;
  // Serialising the belief is the only step here that can fail.
  absl::StatusOr<ai::velkara::orvak::BeliefState> belief_message = belief.ToProto();
  if (!belief_message.ok()) return belief_message.status();
  *output.mutable_belief_state() = *std::move(belief_message);
  // Rule completions come first, then those accepted from the AI, in the order they were appended.
  for (const GoalView& goal : completed_this_turn) {
    output.add_completed_goals(goal.GetProtoGoal().name());
  }
  if (activated.has_value()) output.add_activated_goals(activated->GetProtoGoal().name());
  // Read back from the belief, where AdvanceState has just set them.
  for (const std::string& goal : belief.GetCurrentGoals()) output.add_current_goals(goal);
  *output.mutable_debug_info() = trace.ToProto();
  return output;
}

absl::Status StateMachine::AdvanceStateByAI(
    const Input& input, const GoalsConfigView& goals, BeliefState* belief,
    const GoalNameSet& start_of_turn_completed, const GoalNameSet& completed,
    std::optional<GoalView>* activated, std::vector<GoalView>* completed_this_turn,
    const std::optional<std::string>& current_goal, DebugInfoWrapper* trace,
    std::shared_ptr<const LLMInterface> llm) const {
  const InteractionEvent& event = input.interaction_context().event();
  // The selection is judged against a belief rebuilt from the request, kept apart from `*belief`,
  // which this method may replace.
  absl::StatusOr<BeliefState> selection_belief =
      BeliefState::FromProtoWithEntities(input.belief_state(), event);
  if (!selection_belief.ok()) return selection_belief.status();

  // Goals completed by rule are left out of both the selection and the AI completions.
  GoalNameSet completed_by_rule;
  for (const GoalView& goal : *completed_this_turn) {
    completed_by_rule.insert(goal.GetProtoGoal().name());
  }
  absl::StatusOr<Selection> selection = CalculateGoalsToEvaluateWithLLM(
      IsPostGenerationEvent(event), goals, start_of_turn_completed, completed, current_goal,
      *activated, completed_by_rule, trace, *selection_belief);
  if (!selection.ok()) return selection.status();
  const GoalNameSet& activation_set = (*selection)[GoalEvaluationType::kActivation];
  const GoalNameSet& completion_set = (*selection)[GoalEvaluationType::kCompletion];
  // With nothing to ask, the predictor is not called, so a state machine without one still handles
  // such turns.
  if (activation_set.empty() && completion_set.empty()) return absl::OkStatus();

  if (predictor_ == nullptr) {
    return absl::InvalidArgumentError(
        "Failed to predict state update: the state machine has no predictor");
  }
  absl::StatusOr<StateUpdateResult> result =
      predictor_->PredictStateUpdate(input, activation_set, completion_set, std::move(llm));
  if (!result.ok()) {
    // Keeps the predictor's status code and prefixes its message.
    return absl::Status(result.status().code(), absl::StrCat("Failed to predict state update: ",
                                                             result.status().message()));
  }
  trace->SetStateUpdatePrediction(result->state_update_prediction);

  // The predictor's completed goals minus the rule completions, resolved to views; unknown names
  // are logged and dropped.
  MergeCompletionsWithLLMResults(
      goals, completion_set,
      goals.FetchAdditionalGoals(completed_by_rule, result->belief_state.GetCompletedGoals()),
      completed_this_turn, trace);
  // All predicted current goals are resolved with no skip set; the merge considers only the first.
  MergeActivationsWithLLMResults(
      goals, activation_set, goals.FetchAdditionalGoals({}, result->belief_state.GetCurrentGoals()),
      current_goal, activated, trace);

  // Reasoning and values come from the prediction; the variables (entity values) stay the step's.
  const nlohmann::json variables = belief->GetVariables();
  *belief = std::move(result->belief_state);
  // The variables were copied before the move, since afterwards *belief holds only the
  // prediction's state.
  belief->SetVariables(variables);
  return absl::OkStatus();
}

// For each goal not completed by rule, runs both admission tests. The goal then either joins the
// activation or completion set, or gets a trace entry saying why it was left out, once for each
// set.
absl::StatusOr<StateMachine::Selection> StateMachine::CalculateGoalsToEvaluateWithLLM(
    bool post_generation, const GoalsConfigView& goals, const GoalNameSet& start_of_turn_completed,
    const GoalNameSet& completed, const std::optional<std::string>& current_goal,
    const std::optional<GoalView>& activated, const GoalNameSet& completed_by_rule,
    DebugInfoWrapper* trace, const BeliefState& belief) {
  GoalNameSet activation_set;
  GoalNameSet completion_set;
  for (const GoalView& goal : goals.GetGoals()) {
    const std::string& name = goal.GetProtoGoal().name();
    if (completed_by_rule.contains(name)) continue;
    // The goal the rules just activated is traced as already scheduled, whatever its own test
    // says.
    const bool rule_activated = activated.has_value() && activated->GetProtoGoal().name() == name;

    // Post-generation events admit no goal for activation, and this refusal is used without
    // running the test.
    EvaluationResult activation{
        .should_evaluate = false,
        .reason = "Goal cannot be activated during post-generation processing",
        .is_warning = false};
    if (!post_generation) {
      // Uses the set updated by this turn's rule completions, so those count toward required
      // goals.
      absl::StatusOr<EvaluationResult> result =
          goal.ShouldEvaluateForActivation(completed, current_goal, belief);
      if (!result.ok()) return result.status();
      activation = *std::move(result);
    }
    // Uses the start-of-turn set, as the rule completion pass did.
    absl::StatusOr<EvaluationResult> completion =
        goal.ShouldEvaluateForCompletion(start_of_turn_completed, current_goal, belief);
    if (!completion.ok()) return completion.status();

    // An admitted goal enters a set only if the matching condition is LLM-compatible; otherwise it
    // gets a refusal entry.
    if (rule_activated) {
      trace->AddAIBasedActivationGoal(
          false, name, "Goal is already scheduled for activation from previous steps");
    } else if (activation.should_evaluate && goal.GetActivationConditionView().IsLlmCompatible()) {
      activation_set.insert(name);
    } else if (activation.should_evaluate) {
      trace->AddAIBasedActivationGoal(false, name, "Goal is not compatible with AI");
    } else {
      trace->AddAIBasedActivationGoal(false, name, activation.reason);
    }

    if (completion->should_evaluate && goal.GetCompletionConditionView().IsLlmCompatible()) {
      completion_set.insert(name);
    } else if (completion->should_evaluate) {
      trace->AddAIBasedCompletionGoal(false, name, "Goal is not compatible with AI");
    } else {
      trace->AddAIBasedCompletionGoal(false, name, completion->reason);
    }
  }
  Selection selection;
  selection[GoalEvaluationType::kActivation] = std::move(activation_set);
  selection[GoalEvaluationType::kCompletion] = std::move(completion_set);
  return selection;
}

void StateMachine::MergeCompletionsWithLLMResults(const GoalsConfigView& /*goals*/,
                                                  const GoalNameSet& completion_set,
                                                  const std::vector<GoalView>& llm_completions,
                                                  std::vector<GoalView>* completed_this_turn,
                                                  DebugInfoWrapper* trace) {
  // Names outside completion_set are traced as merge refusals and not completed. Accepted goals
  // are appended after the rule completions.
  for (const GoalView& goal : llm_completions) {
    const std::string& name = goal.GetProtoGoal().name();
    if (completion_set.contains(name)) {
      completed_this_turn->push_back(goal);
      trace->AddAIBasedCompletionGoal(true, name, "Completed by AI");
    } else {
      trace->AddMergeCompletionGoal(false, name,
                                    "Goal was not marked as evaluable for completion with AI");
    }
  }
}

void StateMachine::MergeActivationsWithLLMResults(const GoalsConfigView& /*goals*/,
                                                  const GoalNameSet& activation_set,
                                                  const std::vector<GoalView>& llm_current_goals,
                                                  const std::optional<std::string>& current_goal,
                                                  std::optional<GoalView>* activated,
                                                  DebugInfoWrapper* trace) {
  // An empty prediction records nothing.
  if (llm_current_goals.empty()) return;
  // A rule activation stands; the entry names the rule-activated goal, not the predicted one.
  if (activated->has_value()) {
    trace->AddMergeActivationGoal(false, (*activated)->GetProtoGoal().name(),
                                  "Goal already activated by rule based processing");
    return;
  }
  // Only the first predicted current goal is weighed.
  const GoalView& goal = llm_current_goals.front();
  const std::string& name = goal.GetProtoGoal().name();
  // A prediction of the goal that is already current activates nothing.
  if (current_goal.has_value() && *current_goal == name) {
    trace->AddMergeActivationGoal(false, name, "Goal is currently active");
    return;
  }
  if (!activation_set.contains(name)) {
    trace->AddMergeActivationGoal(false, name,
                                  "Goal was not marked as evaluable for activation with AI");
    return;
  }
  *activated = goal;
  // The slot was empty, so this is the turn's only activation.
  trace->AddAIBasedActivationGoal(true, name, "Activated by AI");
}

}  // namespace velkara::library
