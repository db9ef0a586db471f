#ifndef VELKARA_GRAPHS_SCHEMA_EVENT_HISTORY_H_
#define VELKARA_GRAPHS_SCHEMA_EVENT_HISTORY_H_

// The graph data kind that carries the dialogue history, oldest event first. The host builds it;
// the memory and goal nodes read it and copy the list before they add anything, so one value can
// feed several nodes. Nothing is validated: empty names, empty utterances and actions travel as
// they are.
//
// Its text is the JSON array of the event forms ({"agent_speech": ...} or {"agent_action": ...}),
// indent 2, non-ASCII unescaped.
//
// Example:
//   auto history = std::make_shared<EventHistory>(
//       std::vector<Event>{AgentSpeech{"Player", "Hello"}, AgentSpeech{"Ada", "Hi!"}});
//   graph_input = history;
//
// Thread-safety: immutable; any number of threads may read one.

#include <string>
#include <utility>
#include <vector>

#include "graphs/schema/data_schema.h"
#include "library/primitives/events/event.h"

namespace velkara::graphs {

class EventHistory : public BaseData {
 public:
  explicit EventHistory(std::vector<Event> events) : events_(std::move(events)) {}
  ~EventHistory() override = default;

  const std::vector<Event>& events() const { return events_; }
  // "[]" for an empty list. Bytes that are not valid UTF-8 are written as U+FFFD;
  // "Serialization error: " and the message for an event of neither kind. Never throws.
  std::string ToString() const override;

 private:
  const std::vector<Event> events_;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_SCHEMA_EVENT_HISTORY_H_
