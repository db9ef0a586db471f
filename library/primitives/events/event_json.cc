/*
 * Converts conversation events into ordered JSON. Each speech or action becomes an object whose
 * members are assigned in a fixed order, and an event wraps that object under a key naming its
 * kind. A list converts its trailing events one by one into an array. Because
 * nlohmann::ordered_json keeps insertion order, the order of the assignments below fixes the
 * member order of the output.
 */
#include "library/primitives/events/event_json.h"

#include <cstddef>
#include <cstdint>

#include "absl/status/status.h"

namespace velkara::library {
namespace {

constexpr char kAgentSpeechKey[] = "agent_speech";
constexpr char kAgentActionKey[] = "agent_action";
constexpr char kAgentNameKey[] = "agent_name";
constexpr char kActionNameKey[] = "name";
constexpr char kActionParamsKey[] = "parameters";

}  // namespace

absl::StatusOr<nlohmann::ordered_json> ToJson(const AgentSpeech& speech) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  // Written with literals; "agent_name" is the same text as kAgentNameKey.
  json["agent_name"] = speech.agent_name;
  json["utterance"] = speech.utterance;
  return json;
}

absl::StatusOr<nlohmann::ordered_json> ToJson(const AgentAction& action) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json[kAgentNameKey] = action.agent_name;
  json[kActionNameKey] = action.name;
  // A default ordered_json is null, and operator[] with a key turns it into an object, so an empty
  // map leaves "parameters": null.
  nlohmann::ordered_json parameters;  // null unless there is a parameter
  for (const auto& [key, value] : action.parameters) parameters[key] = value;
  json[kActionParamsKey] = std::move(parameters);
  return json;
}

absl::StatusOr<nlohmann::ordered_json> ToJson(const Event& event) {
  const char* key = nullptr;
  absl::StatusOr<nlohmann::ordered_json> inner;
  // get_if selects the form; a valueless variant matches neither alternative and falls through to
  // the error branch.
  if (const auto* speech = std::get_if<AgentSpeech>(&event.value)) {
    key = kAgentSpeechKey;
    inner = ToJson(*speech);
  } else if (const auto* action = std::get_if<AgentAction>(&event.value)) {
    key = kAgentActionKey;
    inner = ToJson(*action);
  } else {
    return absl::InvalidArgumentError("Unsupported event type");
  }
  if (!inner.ok()) return inner.status();
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json[key] = *std::move(inner);
  return json;
}

absl::StatusOr<nlohmann::ordered_json> ToJson(const std::vector<Event>& events,
                                              std::optional<int> n) {
  std::size_t first = 0;
  // Widened with its sign and compared as unsigned: a negative limit takes everything.
  if (n.has_value() && static_cast<std::uint64_t>(static_cast<std::int64_t>(*n)) < events.size()) {
    first = events.size() - static_cast<std::size_t>(*n);
  }
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (std::size_t i = first; i < events.size(); ++i) {
    absl::StatusOr<nlohmann::ordered_json> json = ToJson(events[i]);
    // The first failing event returns its status and discards the array built so far.
    if (!json.ok()) return json.status();
    array.push_back(*std::move(json));
  }
  return array;
}

}  // namespace velkara::library
