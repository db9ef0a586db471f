/*
 * Holds one conversation's state behind a single mutex. The constructor starts with an empty
 * memory snapshot and a JSON null belief. The getters return the dialogue history and the current
 * memory and belief pointers. `Record` appends a turn's transcript and spoken reply and swaps in
 * any memory state or goal advancement the turn produced.
 */
#include "examples/voice_agent/voice_session.h"

#include <utility>

namespace velkara::examples {

VoiceSession::VoiceSession(std::string player_name, std::string agent_name)
    : player_name_(std::move(player_name)),
      agent_name_(std::move(agent_name)),
      memory_(std::make_shared<graphs::MemoryState>(MemorySnapshot{})),
      belief_(std::make_shared<graphs::Json>(nlohmann::json())) {}

std::shared_ptr<graphs::EventHistory> VoiceSession::History() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::make_shared<graphs::EventHistory>(events_);
}

std::shared_ptr<graphs::MemoryState> VoiceSession::Memory() const {
  std::lock_guard<std::mutex> lock(mu_);
  return memory_;
}

std::shared_ptr<graphs::Json> VoiceSession::Belief() const {
  std::lock_guard<std::mutex> lock(mu_);
  return belief_;
}

void VoiceSession::Record(const TurnRecord& turn) {
  // The spoken reply is joined before taking the lock, so the lock covers only the appends and
  // pointer swaps.
  std::string spoken;
  for (const graphs::TTSOutput& output : turn.speech) spoken += output.text;
  std::lock_guard<std::mutex> lock(mu_);
  if (!turn.transcript.empty()) events_.push_back(AgentSpeech{player_name_, turn.transcript});
  if (!spoken.empty()) events_.push_back(AgentSpeech{agent_name_, spoken});
  for (const std::shared_ptr<graphs::BaseData>& value : turn.others) {
    // Each `MemoryState` among the turn's values replaces the kept one, so the last one reported
    // wins.
    if (auto memory = std::dynamic_pointer_cast<graphs::MemoryState>(value)) {
      memory_ = std::move(memory);
    } else if (const auto* goals = dynamic_cast<const graphs::GoalAdvancement*>(value.get())) {
      belief_ = std::make_shared<graphs::Json>(goals->belief_state());
    }
  }
}

}  // namespace velkara::examples
