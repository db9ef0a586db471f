#ifndef VELKARA_GRAPHS_BUILTIN_NODES_INTERNAL_UTTERANCES_H_
#define VELKARA_GRAPHS_BUILTIN_NODES_INTERNAL_UTTERANCES_H_

// How the memory nodes add the utterances of a turn to their copy of the history.

#include <string>
#include <vector>

#include "library/primitives/events/event.h"

namespace velkara::graphs::nodes_internal {

// Appends (speaker, utterance) as a speech event, only when neither is empty; the texts are used
// as they are.
inline void AppendUtterance(const std::string& speaker, const std::string& utterance,
                            std::vector<Event>* events) {
  if (speaker.empty() || utterance.empty()) return;
  events->push_back(AgentSpeech{speaker, utterance});
}

}  // namespace velkara::graphs::nodes_internal

#endif  // VELKARA_GRAPHS_BUILTIN_NODES_INTERNAL_UTTERANCES_H_
