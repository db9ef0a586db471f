/*
 * Implements MemoryRetrieveNode. Create wraps the constructor, which aborts on a null memory.
 * Process copies the history's events, appends the latest utterance with its speaker, and asks the
 * shared memory for texts that match that list and the state's snapshot. The texts are returned as
 * KnowledgeRecords, and the inputs are never modified.
 */
#include "graphs/builtin/nodes/memory_retrieve_node.h"

#include <utility>
#include <vector>

#include "graphs/builtin/nodes/internal/node_config.h"
#include "graphs/builtin/nodes/internal/utterances.h"
#include "library/common/logging.h"

namespace velkara::graphs {

std::shared_ptr<MemoryRetrieveNode> MemoryRetrieveNode::Create(
    const std::string& id, std::shared_ptr<const MemoryInterface> memory,
    std::optional<NodeExecutionConfig> config) {
  return std::make_shared<MemoryRetrieveNode>(id, std::move(memory), std::move(config));
}

MemoryRetrieveNode::MemoryRetrieveNode(const std::string& id,
                                       std::shared_ptr<const MemoryInterface> memory,
                                       std::optional<NodeExecutionConfig> config)
    : TypedNode(id, std::move(config)), memory_client_(std::move(memory)) {
  CHECK(memory_client_ != nullptr) << "memory_client";
}

absl::StatusOr<std::shared_ptr<KnowledgeRecords>> MemoryRetrieveNode::Process(
    const std::shared_ptr<EventHistory>& history, const std::shared_ptr<MemoryState>& state,
    const std::shared_ptr<Text>& utterance, const std::shared_ptr<Text>& speaker) const {
  // All four inputs are required; any null gives InvalidArgument without calling the memory.
  if (history == nullptr || state == nullptr || utterance == nullptr || speaker == nullptr) {
    return nodes_internal::NullInputError(id());
  }
  // Working on a copy leaves the shared history unchanged for other readers.
  std::vector<Event> events = history->events();
  // A pair with an empty speaker or an empty utterance is not appended, so the memory then
  // searches for the history's own last utterance.
  nodes_internal::AppendUtterance(speaker->value(), utterance->value(), &events);
  absl::StatusOr<std::vector<std::string>> texts =
      memory_client_->GetMemory({events, state->memory_snapshot()});
  // The memory's failure is passed through unchanged.
  if (!texts.ok()) return texts.status();
  return std::make_shared<KnowledgeRecords>(*std::move(texts));
}

}  // namespace velkara::graphs
