#ifndef VELKARA_LIBRARY_PRIMITIVES_EVENTS_EVENT_H_
#define VELKARA_LIBRARY_PRIMITIVES_EVENTS_EVENT_H_

// One turn of a conversation: something an agent or the player said (`AgentSpeech`) or something
// an agent did (`AgentAction`). A dialogue history is a `std::vector<Event>`, oldest first; an
// utterance is an event that holds an `AgentSpeech`.
//
// Example:
//   std::vector<Event> history = {Event{AgentSpeech{"Ada", "Hi"}},
//                                 Event{AgentAction{"Bob", "wave", {}}}};
//
// Thread-safety: plain values; concurrent reads are safe.

#include <string>
#include <utility>
#include <variant>

#include "absl/container/flat_hash_map.h"

namespace velkara {

struct AgentSpeech {
  std::string agent_name;
  std::string utterance;
};

struct AgentAction {
  std::string agent_name;
  std::string name;
  // Parameter name to value, in no particular order.
  absl::flat_hash_map<std::string, std::string> parameters;
};

// Exactly one speech or one action; a default event is a speech with two empty strings. Consumers
// tell the kinds apart by the variant's index (0: speech, 1: action).
struct Event {
  Event() = default;
  Event(AgentSpeech speech) : value(std::move(speech)) {}  // NOLINT(google-explicit-constructor)
  Event(AgentAction action) : value(std::move(action)) {}  // NOLINT(google-explicit-constructor)

  std::variant<AgentSpeech, AgentAction> value;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_PRIMITIVES_EVENTS_EVENT_H_
