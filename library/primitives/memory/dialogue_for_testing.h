#ifndef VELKARA_LIBRARY_PRIMITIVES_MEMORY_DIALOGUE_FOR_TESTING_H_
#define VELKARA_LIBRARY_PRIMITIVES_MEMORY_DIALOGUE_FOR_TESTING_H_

// Dialogues for memory tests: utterance i is "u<i>", spoken alternately by "Player" and "Char".

#include <string>
#include <vector>

#include "library/primitives/events/event.h"

namespace velkara::testing {

inline std::vector<Event> Dialogue(int utterances) {
  std::vector<Event> events;
  for (int i = 0; i < utterances; ++i) {
    events.push_back(AgentSpeech{i % 2 == 0 ? "Player" : "Char", "u" + std::to_string(i)});
  }
  return events;
}

// The "name: utterance" lines of utterances [start, end) of `Dialogue`.
inline std::string DialogueLines(int start, int end) {
  std::string out;
  for (int i = start; i < end; ++i) {
    if (!out.empty()) out += "\n";
    out += std::string(i % 2 == 0 ? "Player" : "Char") + ": u" + std::to_string(i);
  }
  return out;
}

}  // namespace velkara::testing

#endif  // VELKARA_LIBRARY_PRIMITIVES_MEMORY_DIALOGUE_FOR_TESTING_H_
