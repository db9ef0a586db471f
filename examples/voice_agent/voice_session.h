#ifndef VELKARA_EXAMPLES_VOICE_AGENT_VOICE_SESSION_H_
#define VELKARA_EXAMPLES_VOICE_AGENT_VOICE_SESSION_H_

// The host's side of one conversation with the voice agent: the dialogue so far, the memory and
// the goals' belief state. The graph's session nodes read it at the start of every turn; after the
// turn the host records what the turn said and produced, so that the next turn builds on it.
//
// Example:
//   VoiceSession session("Player", "Velkara");
//   models.session = &session;  // Read by the graph's session nodes.
//   session.Record(RunTurn(*executor, audio, id, {}));
//
// Thread-safety: every method is thread-safe.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "examples/voice_agent/voice_turn.h"
#include "graphs/schema/data_schema.h"
#include "graphs/schema/event_history.h"
#include "graphs/schema/memory_state.h"
#include "library/primitives/events/event.h"

namespace velkara::examples {

class VoiceSession {
 public:
  VoiceSession(std::string player_name, std::string agent_name);

  const std::string& player_name() const { return player_name_; }
  const std::string& agent_name() const { return agent_name_; }

  std::shared_ptr<graphs::EventHistory> History() const;
  std::shared_ptr<graphs::MemoryState> Memory() const;
  // The goals' belief state as JSON (null before the first turn).
  std::shared_ptr<graphs::Json> Belief() const;

  // Adds the turn's transcript and spoken reply to the dialogue and keeps its memory and belief
  // state; a turn without them (deflected, failed) leaves the last ones in place.
  void Record(const TurnRecord& turn);

 private:
  const std::string player_name_;
  const std::string agent_name_;
  mutable std::mutex mu_;
  std::vector<Event> events_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<graphs::MemoryState> memory_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<graphs::Json> belief_ ABSL_GUARDED_BY(mu_);
};

}  // namespace velkara::examples

#endif  // VELKARA_EXAMPLES_VOICE_AGENT_VOICE_SESSION_H_
