/*
 * Converts between the goal node's turn inputs and the goal state machine's messages.
 * `BuildGoalDescriptions` turns the host's goals into `GoalForEvaluation` messages once.
 * `BuildGoalRequest` copies those into each turn's `Input`, together with the agent info, speech
 * from the most recent `kGoalHistoryEvents` events, the belief state, the turn's event (a response
 * or a query) and a version-two model config. `ToGoalAdvancement` maps the machine's `Output` back
 * into the node's goal lists and JSON belief values.
 */
#include "graphs/builtin/nodes/internal/goal_request.h"

#include <utility>

#include "library/internal/orvak/value_json_conversion.h"

namespace velkara::graphs::nodes_internal {
namespace {

namespace orvak = ::ai::velkara::orvak;

// Intents and required goals are copied in order. `detect` is set only when it is present and
// non-empty, so an empty string is never sent.
void FillCondition(const Condition& condition, orvak::Condition* message) {
  for (const std::string& intent : condition.intents) message->add_intent(intent);
  if (condition.detect.has_value() && !condition.detect->empty()) {
    message->set_detect(*condition.detect);
  }
  for (const std::string& goal : condition.required_goals) message->add_required_goals(goal);
}

// The talker's name is used as both name and id, because events carry only a name.
void AddSpeechTurn(const std::string& talker, const std::string& phrase,
                   orvak::InteractionHistory* history) {
  orvak::InteractionTurn::InteractionTurnPhrase* speech = history->add_turns()->mutable_speech();
  speech->set_talker_name(talker);
  speech->set_talker_id(talker);
  speech->set_phrase(phrase);
}

// Null, {} and [] count as empty. Scalars and non-empty containers are converted, so a plain
// string belief still produces a belief state.
bool IsEmptyBelief(const nlohmann::json& belief) {
  return belief.is_null() || ((belief.is_object() || belief.is_array()) && belief.empty());
}

// Copies the repeated field in its original order.
std::vector<std::string> Names(const google::protobuf::RepeatedPtrField<std::string>& names) {
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace

std::vector<orvak::GoalForEvaluation> BuildGoalDescriptions(const std::vector<Goal>& goals) {
  std::vector<orvak::GoalForEvaluation> descriptions;
  descriptions.reserve(goals.size());
  for (const Goal& goal : goals) {
    // `emplace_back` returns the new element, so it is filled in place; the earlier reserve avoids
    // reallocating while the loop runs.
    orvak::GoalForEvaluation& description = descriptions.emplace_back();
    description.set_name(goal.name);
    if (goal.motivation.has_value()) description.set_motivation(*goal.motivation);
    description.set_repeatable(goal.repeatable);
    if (goal.activation_condition.has_value()) {
      // `mutable_activation_condition` creates the submessage even when the condition is empty, so
      // a goal's set-but-empty condition stays present.
      FillCondition(*goal.activation_condition, description.mutable_activation_condition());
    }
    if (goal.completion_condition.has_value()) {
      FillCondition(*goal.completion_condition, description.mutable_completion_condition());
    }
  }
  return descriptions;
}

absl::StatusOr<orvak::Input> BuildGoalRequest(
    const GoalTurn& turn, const std::vector<orvak::GoalForEvaluation>& goals,
    const std::optional<TextGenerationConfig>& text_generation_config) {
  // `intents` stays null when the variant holds `Text`, so no intents are attached in that case.
  const std::vector<IntentMatch>* intents = nullptr;
  std::string response;
  // With matched intents, the response comes from input 8 when it is given. A `Text` alternative
  // is itself the response, and input 8 is then ignored.
  if (const auto* matched = std::get_if<MatchedIntents>(&turn.intents_or_response)) {
    intents = &matched->intent_matches();
    if (turn.response != nullptr) response = turn.response->value();
  } else {
    response = std::get<Text>(turn.intents_or_response).value();
  }

  orvak::Input input;
  orvak::InteractionContext* context = input.mutable_interaction_context();
  orvak::AgentInfo* agent = context->mutable_agent_info();
  agent->set_name(turn.agent_name);
  agent->set_description(turn.agent_description);
  agent->set_motivation(turn.agent_motivation);

  orvak::InteractionHistory* history = context->mutable_interaction_history();
  // The history starts at the tenth-from-last event. With 12 events, first = 12 - 10 = 2, so
  // indices 2 to 11 are read. Actions in that window are skipped, so the history can hold fewer
  // than ten turns.
  const std::size_t first =
      turn.events.size() > kGoalHistoryEvents ? turn.events.size() - kGoalHistoryEvents : 0;
  for (std::size_t i = first; i < turn.events.size(); ++i) {
    if (const auto* speech = std::get_if<AgentSpeech>(&turn.events[i].value)) {
      AddSpeechTurn(speech->agent_name, speech->utterance, history);
    }
  }
  // The player's utterance belongs to the history only once the agent has answered it.
  if (!response.empty() && !turn.utterance.empty()) {
    AddSpeechTurn(turn.player_name, turn.utterance, history);
  }

  if (!IsEmptyBelief(turn.belief_state)) {
    // A conversion failure returns at once, so no request is built with part of the belief state.
    absl::Status converted =
        library::MapFromJson(turn.belief_state, input.mutable_belief_state()->mutable_values());
    if (!converted.ok()) return converted;
  }

  orvak::InteractionEvent* event = context->mutable_event();
  // Only a non-empty response makes the event a response. An empty one, from either source, falls
  // back to a query with the utterance and the matched intent names; scores are not sent.
  if (!response.empty()) {
    event->mutable_response()->set_text(response);
  } else {
    orvak::InteractionEvent::Query* query = event->mutable_query();
    query->set_text(turn.utterance);
    if (intents != nullptr) {
      for (const IntentMatch& match : *intents)
        query->add_intents()->set_intent_name(match.intent_name);
    }
  }

  // The prebuilt descriptions are copied into each request, in order.
  for (const orvak::GoalForEvaluation& goal : goals) *input.add_goals_for_evaluation() = goal;

  orvak::ModelConfig* model_config = input.mutable_model_config();
  model_config->set_response_version(orvak::ModelConfig::RESPONSE_VERSION_V2);
  // Without a generation config, no `text_generation_config` submessage is created. With one,
  // every field is copied one to one, and the stop sequences keep their order.
  if (text_generation_config.has_value()) {
    const TextGenerationConfig& from = *text_generation_config;
    ai::velkara::brakon_pb::TextGenerationConfig* to =
        model_config->mutable_text_generation_config();
    to->set_max_new_tokens(from.max_new_tokens);
    to->set_max_prompt_length(from.max_prompt_length);
    to->set_temperature(from.temperature);
    to->set_top_p(from.top_p);
    to->set_repetition_penalty(from.repetition_penalty);
    to->set_presence_penalty(from.presence_penalty);
    to->set_frequency_penalty(from.frequency_penalty);
    for (const std::string& stop : from.stop_sequences) to->add_stop_sequences(stop);
  }
  return input;
}

absl::StatusOr<std::shared_ptr<GoalAdvancement>> ToGoalAdvancement(const orvak::Output& output) {
  // Without a belief state the result is {}. With one, it is whatever `MapToJson` makes of the
  // values, which the tests show is null for an empty map.
  nlohmann::json belief_state = nlohmann::json::object();
  if (output.has_belief_state()) {
    absl::StatusOr<nlohmann::json> values = library::MapToJson(output.belief_state().values());
    if (!values.ok()) return values.status();
    belief_state = *std::move(values);
  }
  return std::make_shared<GoalAdvancement>(Names(output.activated_goals()),
                                           Names(output.completed_goals()),
                                           Names(output.current_goals()), std::move(belief_state));
}

}  // namespace velkara::graphs::nodes_internal
