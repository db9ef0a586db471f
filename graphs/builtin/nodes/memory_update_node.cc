/*
 * Implements MemoryUpdateNode. Process copies the history's events and appends up to two new
 * utterances with their speakers. It then asks the shared memory to update the state's snapshot
 * from that list, and returns the new snapshot as a fresh MemoryState. Only copies are changed, so
 * the node keeps nothing between calls, and the caller has to feed the output back in as the next
 * state.
 */
#include "graphs/builtin/nodes/memory_update_node.h"

#include <utility>
#include <vector>

#include "graphs/builtin/nodes/internal/node_config.h"
#include "graphs/builtin/nodes/internal/utterances.h"
#include "library/common/logging.h"

namespace velkara::graphs {

std::shared_ptr<MemoryUpdateNode> MemoryUpdateNode::Create(
    const std::string& id, std::shared_ptr<const MemoryInterface> memory,
    std::optional<NodeExecutionConfig> config) {
  return std::make_shared<MemoryUpdateNode>(id, std::move(memory), std::move(config));
}

MemoryUpdateNode::MemoryUpdateNode(const std::string& id,
                                   std::shared_ptr<const MemoryInterface> memory,
                                   std::optional<NodeExecutionConfig> config)
    : TypedNode(id, std::move(config)), memory_client_(std::move(memory)) {
  // Checking here rather than in Process means a node can never exist without a memory; a null one
  // aborts with "memory_client".
  CHECK(memory_client_ != nullptr) << "memory_client";
}

absl::StatusOr<std::shared_ptr<MemoryState>> MemoryUpdateNode::Process(
    const std::shared_ptr<EventHistory>& history, const std::shared_ptr<MemoryState>& state,
    const std::shared_ptr<Text>& first_utterance, const std::shared_ptr<Text>& second_utterance,
    const std::shared_ptr<Text>& first_speaker, const std::shared_ptr<Text>& second_speaker) const {
  // All six inputs are required; any null gives InvalidArgument before the memory is called.
  if (history == nullptr || state == nullptr || first_utterance == nullptr ||
      second_utterance == nullptr || first_speaker == nullptr || second_speaker == nullptr) {
    return nodes_internal::NullInputError(id());
  }
  std::vector<Event> events = history->events();
  // The first pair is appended before the second, so with both pairs the dialogue ends "Player:
  // First" then "Npc: Second". A pair with an empty speaker or an empty utterance is skipped.
  nodes_internal::AppendUtterance(first_speaker->value(), first_utterance->value(), &events);
  nodes_internal::AppendUtterance(second_speaker->value(), second_utterance->value(), &events);
  absl::StatusOr<MemorySnapshot> snapshot =
      memory_client_->UpdateMemory({events, state->memory_snapshot()});
  // The memory's failure is returned unchanged, and no new state is made.
  if (!snapshot.ok()) return snapshot.status();
  return std::make_shared<MemoryState>(*std::move(snapshot));
}

}  // namespace velkara::graphs
