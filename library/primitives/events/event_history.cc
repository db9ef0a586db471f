/*
 * Answers queries over a dialogue history by walking the event vector and considering only events
 * that hold an AgentSpeech. FromBack walks from the newest event, counting utterances down to the
 * one wanted, while GetDialogueSlice walks from the oldest and numbers utterances from 0. No state
 * survives between calls.
 */
#include "library/primitives/events/event_history.h"

#include <cstdint>

#include "absl/status/status.h"

namespace velkara::library {
namespace {

const AgentSpeech* AsSpeech(const Event& event) { return std::get_if<AgentSpeech>(&event.value); }

// The `skip`-th utterance from the back (0: the last), or null.
const AgentSpeech* FromBack(const std::vector<Event>& events, int skip) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const AgentSpeech* speech = AsSpeech(*it);
    if (speech == nullptr) continue;
    // The post-decrement tests before counting down, so skip 1 passes over the last utterance and
    // returns the one before it.
    if (skip-- == 0) return speech;
  }
  return nullptr;
}

}  // namespace

int EventHistory::GetDialogueSize(const std::vector<Event>& events) {
  int size = 0;
  for (const Event& event : events) {
    if (AsSpeech(event) != nullptr) ++size;
  }
  return size;
}

std::string EventHistory::GetDialogueSlice(const std::vector<Event>& events, int start, int end) {
  // Through int64_t, -1 becomes 2^64 - 1: as start no index reaches it, and as end the break never
  // fires. For example, start = size - 4 with three utterances is -1 and gives an empty slice.
  const auto first = static_cast<std::uint64_t>(static_cast<std::int64_t>(start));
  const auto last = static_cast<std::uint64_t>(static_cast<std::int64_t>(end));
  std::string slice;
  std::uint64_t index = 0;
  for (const Event& event : events) {
    const AgentSpeech* speech = AsSpeech(event);
    if (speech == nullptr) continue;
    if (index >= last) break;
    if (index >= first) {
      slice.append(speech->agent_name).append(": ").append(speech->utterance).append("\n");
    }
    ++index;
  }
  // Drops the '\n' after the last line.
  if (!slice.empty()) slice.pop_back();
  return slice;
}

std::string EventHistory::GetLastAgentName(const std::vector<Event>& events) {
  const AgentSpeech* speech = FromBack(events, 0);
  return speech == nullptr ? std::string() : speech->agent_name;
}

std::string EventHistory::GetCharacterName(const std::vector<Event>& events) {
  const AgentSpeech* speech = FromBack(events, 1);
  return speech == nullptr ? std::string() : speech->agent_name;
}

absl::StatusOr<std::string> EventHistory::GetLastUtterance(const std::vector<Event>& events) {
  const AgentSpeech* speech = FromBack(events, 0);
  if (speech == nullptr) return absl::InvalidArgumentError("No utterance found in the history");
  return speech->utterance;
}

}  // namespace velkara::library
