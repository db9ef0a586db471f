#ifndef VELKARA_LIBRARY_PRIMITIVES_EVENTS_EVENT_JSON_H_
#define VELKARA_LIBRARY_PRIMITIVES_EVENTS_EVENT_JSON_H_

// The JSON forms of conversation events, as the host and the graph's event-history data see them.
// Objects keep their members in insertion order, which is part of each form:
//   speech: {"agent_name": ..., "utterance": ...}
//   action: {"agent_name": ..., "name": ..., "parameters": {...} or null when there are none}
//   event:  {"agent_speech": speech} or {"agent_action": action}
//
// Example:
//   absl::StatusOr<nlohmann::ordered_json> last_two = ToJson(history, 2);
//
// Thread-safety: pure functions.

#include <optional>
#include <vector>

#include "absl/status/statusor.h"
#include "library/primitives/events/event.h"
#include "nlohmann/json.hpp"

namespace velkara::library {

absl::StatusOr<nlohmann::ordered_json> ToJson(const AgentSpeech& speech);

// Parameters appear in the map's iteration order.
absl::StatusOr<nlohmann::ordered_json> ToJson(const AgentAction& action);

// InvalidArgument "Unsupported event type" for an event that holds neither kind (a variant left
// valueless by a failed assignment).
absl::StatusOr<nlohmann::ordered_json> ToJson(const Event& event);

// An array of the event forms, oldest first. With `n`, only the last `n` events when `n` is below
// the number of events; a negative `n` (read as unsigned) or an absent one takes every event, and 0
// takes none. The first failing event fails the whole list.
absl::StatusOr<nlohmann::ordered_json> ToJson(const std::vector<Event>& events,
                                              std::optional<int> n);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_EVENTS_EVENT_JSON_H_
