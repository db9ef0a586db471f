/*
 * Holds a conversation's belief state as JSON and converts it to and from the message form. Maps
 * in the message are read with MapToJson and written back with MapFromJson, and any conversion
 * failure is returned as is. A model answer is read by FromJson, which keeps only well-typed
 * members. The goal accessors read and write their keys inside the values. Every path that changes
 * the variables also copies them into the ordered template form, so the two stay equal.
 */
#include "library/internal/orvak/belief_state.h"

#include <utility>

#include "library/internal/orvak/value_json_conversion.h"

namespace velkara::library {
namespace {

constexpr char kCurrentGoalKey[] = "current_goal";
constexpr char kCompletedGoalsKey[] = "completed_goals";
// Key under the variables where matched entities are kept, one member per entity name.
constexpr char kEntitiesKey[] = "c";

}  // namespace

// template_variables_ is copied from the member, not the parameter, because the parameter has
// already been moved from. This depends on variables_ being declared before template_variables_.
BeliefState::BeliefState(std::string reasoning, nlohmann::json values, nlohmann::json variables)
    : reasoning_(std::move(reasoning)),
      values_(std::move(values)),
      variables_(std::move(variables)),
      template_variables_(variables_) {}

void BeliefState::SetVariables(const nlohmann::json& variables) {
  variables_ = variables;
  template_variables_ = variables_;
}

absl::StatusOr<BeliefState> BeliefState::FromProto(const ai::velkara::orvak::BeliefState& proto) {
  absl::StatusOr<nlohmann::json> values = MapToJson(proto.values());
  if (!values.ok()) return values.status();
  absl::StatusOr<nlohmann::json> variables = MapToJson(proto.variables());
  if (!variables.ok()) return variables.status();
  // Reasoning starts empty because the message carries none.
  return BeliefState("", *std::move(values), *std::move(variables));
}

absl::StatusOr<BeliefState> BeliefState::FromProtoWithEntities(
    const ai::velkara::orvak::BeliefState& proto,
    const ai::velkara::orvak::InteractionEvent& event) {
  absl::StatusOr<BeliefState> belief = FromProto(proto);
  if (!belief.ok()) return belief.status();
  // Only a query event with at least one entity changes the variables; any other event leaves them
  // exactly as read.
  if (event.has_query() && event.query().entities_size() > 0) {
    belief->AddEntitiesToVariables(event.query().entities());
  }
  return belief;
}

BeliefState BeliefState::FromJson(const nlohmann::json& answer) {
  // An empty object, like any non-object, gives reasoning "" and null values and variables.
  if (!answer.is_object() || answer.empty()) return BeliefState("", nullptr, nullptr);
  std::string reasoning;
  if (auto it = answer.find("reasoning"); it != answer.end() && it->is_string()) {
    reasoning = it->get<std::string>();
  }
  nlohmann::json variables;
  if (auto it = answer.find("variables"); it != answer.end() && it->is_object()) variables = *it;
  nlohmann::json values;
  if (auto it = answer.find("updated_belief_state"); it != answer.end() && it->is_object()) {
    values = *it;
  }
  return BeliefState(std::move(reasoning), std::move(values), std::move(variables));
}

absl::StatusOr<ai::velkara::orvak::BeliefState> BeliefState::ToProto() const {
  ai::velkara::orvak::BeliefState proto;
  // Values are converted first; if they fail, the variables are never tried.
  absl::Status status = MapFromJson(values_, proto.mutable_values());
  if (!status.ok()) return status;
  status = MapFromJson(variables_, proto.mutable_variables());
  if (!status.ok()) return status;
  return proto;
}

std::vector<std::string> BeliefState::GetCurrentGoals() const {
  if (!values_.is_object()) return {};
  auto it = values_.find(kCurrentGoalKey);
  if (it == values_.end() || !it->is_string()) return {};
  const std::string& goal = it->get_ref<const std::string&>();
  // An empty name counts as no goal, which is how SetCurrentGoals({}) clears the goal.
  if (goal.empty()) return {};
  return {goal};
}

void BeliefState::SetCurrentGoals(const std::vector<std::string>& goals) {
  // Writing a key into null or a non-object would not work, so such values are replaced by an
  // empty object first.
  if (!values_.is_object()) values_ = nlohmann::json::object();
  // Example: {"A","B"} stores "A"; {} stores "", which GetCurrentGoals then reads as no goal.
  values_[kCurrentGoalKey] = goals.empty() ? std::string() : goals.front();
}

std::vector<std::string> BeliefState::GetCompletedGoals() const {
  if (!values_.is_object()) return {};
  auto it = values_.find(kCompletedGoalsKey);
  if (it == values_.end() || !it->is_array()) return {};
  std::vector<std::string> goals;
  goals.reserve(it->size());
  // The array comes from the host or the model: anything but a string is not a goal name.
  for (const nlohmann::json& goal : *it) {
    if (goal.is_string()) goals.push_back(goal.get<std::string>());
  }
  return goals;
}

void BeliefState::SetCompletedGoals(const std::vector<std::string>& goals) {
  if (!values_.is_object()) values_ = nlohmann::json::object();
  // An empty list is stored as an empty array, not removed.
  values_[kCompletedGoalsKey] = goals;
}

void BeliefState::AddEntitiesToVariables(
    const google::protobuf::RepeatedPtrField<ai::velkara::orvak::InteractionEvent_MatchedEntity>&
        entities) {
  // Writing through a key of a non-object would throw: such variables, or a "c" that is not an
  // object, count as absent.
  if (!variables_.is_object()) variables_ = nlohmann::json::object();
  // operator[] creates "c" as null when it is missing, and the next line turns that null into an
  // object.
  nlohmann::json& matched = variables_[kEntitiesKey];
  if (!matched.is_object()) matched = nlohmann::json::object();
  for (const auto& entity : entities) {
    matched[entity.entity_name()] = {{"name", entity.entry_display_name()},
                                     {"value", entity.entry_value()},
                                     {"text", entity.matched_text()}};
  }
  // Copied once, after all entities are written, so templates see the merged result.
  template_variables_ = variables_;
}

}  // namespace velkara::library
