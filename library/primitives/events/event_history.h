#ifndef VELKARA_LIBRARY_PRIMITIVES_EVENTS_EVENT_HISTORY_H_
#define VELKARA_LIBRARY_PRIMITIVES_EVENTS_EVENT_HISTORY_H_

// Queries over a dialogue history (oldest first). Only utterances count: actions are skipped by
// every query, and utterances are numbered from 0 among themselves.
//
// Example:
//   absl::StatusOr<std::string> query = EventHistory::GetLastUtterance(events);
//   std::string recent = EventHistory::GetDialogueSlice(events, size - 4, size);
//
// Thread-safety: pure functions.

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "library/primitives/events/event.h"

namespace velkara::library {

class EventHistory {
 public:
  EventHistory() = delete;

  // The number of utterances.
  static int GetDialogueSize(const std::vector<Event>& events);

  // Utterances `start` up to but not including `end`, one "name: utterance" line each, joined by
  // "\n" without a final one. Both bounds are read as unsigned: a negative `start` yields nothing,
  // a negative `end` runs to the last utterance.
  static std::string GetDialogueSlice(const std::vector<Event>& events, int start, int end);

  // The speaker of the last utterance; empty when there is none.
  static std::string GetLastAgentName(const std::vector<Event>& events);

  // The speaker of the utterance before the last one, whoever spoke the last; empty when there are
  // fewer than two utterances.
  static std::string GetCharacterName(const std::vector<Event>& events);

  // The text of the last utterance; InvalidArgument "No utterance found in the history" when there
  // is none.
  static absl::StatusOr<std::string> GetLastUtterance(const std::vector<Event>& events);
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_EVENTS_EVENT_HISTORY_H_
