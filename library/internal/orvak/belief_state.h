#ifndef VELKARA_LIBRARY_INTERNAL_ORVAK_BELIEF_STATE_H_
#define VELKARA_LIBRARY_INTERNAL_ORVAK_BELIEF_STATE_H_

// What the goal state machine knows about a conversation between turns: the goal bookkeeping and
// other values ("current_goal", "completed_goals"), the variables that goal conditions' logical
// expressions read (matched entities under "c"), and the model's reasoning for its last update.
// Values and variables are each null or a JSON object; the reasoning never travels in the message.
//
// Example:
//   absl::StatusOr<BeliefState> belief =
//       BeliefState::FromProtoWithEntities(input.belief_state(),
//       input.interaction_context().event());
//   if (!belief.ok()) return belief.status();
//   belief->SetCompletedGoals({"greet"});
//   absl::StatusOr<ai::velkara::orvak::BeliefState> message = belief->ToProto();
//
// Thread-safety: a plain value; concurrent const calls are safe.

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "ai/velkara/orvak/belief_state.pb.h"
#include "ai/velkara/orvak/interaction_context.pb.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "nlohmann/json.hpp"

namespace velkara::library {

class BeliefState {
 public:
  BeliefState(std::string reasoning, nlohmann::json values, nlohmann::json variables);

  // Values and variables from the message's maps (an empty map gives null); empty reasoning.
  // A value that cannot be converted is returned as its conversion failure.
  static absl::StatusOr<BeliefState> FromProto(const ai::velkara::orvak::BeliefState& proto);

  // As `FromProto`, then a query event's matched entities are added to the variables.
  static absl::StatusOr<BeliefState> FromProtoWithEntities(
      const ai::velkara::orvak::BeliefState& proto,
      const ai::velkara::orvak::InteractionEvent& event);

  // From a model answer: "reasoning" if a string, "variables" and "updated_belief_state" (the
  // values) if objects; anything else is ignored. Never fails.
  static BeliefState FromJson(const nlohmann::json& answer);

  // The values and variables as message maps; the reasoning is not carried.
  absl::StatusOr<ai::velkara::orvak::BeliefState> ToProto() const;

  const nlohmann::json& GetValues() const { return values_; }
  const nlohmann::json& GetVariables() const { return variables_; }
  // The variables as templates take them, kept in step with `GetVariables` so that evaluating many
  // logical expressions converts them once.
  const nlohmann::ordered_json& GetTemplateVariables() const { return template_variables_; }
  const std::string& GetReasoning() const { return reasoning_; }
  void SetReasoning(const std::string& reasoning) { reasoning_ = reasoning; }
  void SetVariables(const nlohmann::json& variables);

  // The current goal as a list of at most one name; empty when "current_goal" is missing, not a
  // string or empty.
  std::vector<std::string> GetCurrentGoals() const;
  // Stores the first name (or the empty string) as "current_goal"; later names are ignored.
  void SetCurrentGoals(const std::vector<std::string>& goals);

  // The strings of the "completed_goals" array in order; other elements are skipped.
  std::vector<std::string> GetCompletedGoals() const;
  void SetCompletedGoals(const std::vector<std::string>& goals);

  // Stores each entity under variables["c"][entity name] as {"name", "value", "text"}; a later
  // entity of the same name replaces an earlier one. Variables or a "c" that is not an object is
  // replaced: "c" belongs to the belief state.
  void AddEntitiesToVariables(
      const google::protobuf::RepeatedPtrField<ai::velkara::orvak::InteractionEvent_MatchedEntity>&
          entities);

 private:
  std::string reasoning_;
  nlohmann::json values_;
  nlohmann::json variables_;
  // A copy of `variables_`; every change of `variables_` renews it.
  nlohmann::ordered_json template_variables_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_INTERNAL_ORVAK_BELIEF_STATE_H_
