/*
 * Builds the knowledge node and answers each call by packing the speaker and the utterance into
 * one speech event. It asks the shared client to search the configured collections with that event
 * and wraps the returned texts, in the client's order, as `KnowledgeRecords`. The node keeps no
 * per-call state, so calls on one node can reach the client concurrently.
 */
#include "graphs/builtin/nodes/knowledge_node.h"

#include <utility>

#include "graphs/builtin/nodes/internal/node_config.h"
#include "library/common/logging.h"

namespace velkara::graphs {

std::shared_ptr<KnowledgeNode> KnowledgeNode::Create(
    const std::string& id, std::shared_ptr<const KnowledgeInterface> knowledge_client,
    const KnowledgeExecutionConfig& config) {
  return std::make_shared<KnowledgeNode>(id, std::move(knowledge_client), config);
}

KnowledgeNode::KnowledgeNode(const std::string& id,
                             std::shared_ptr<const KnowledgeInterface> knowledge_client,
                             const KnowledgeExecutionConfig& config)
    : TypedNode(id, nodes_internal::SliceConfig(config)),
      knowledge_client_(std::move(knowledge_client)),
      knowledge_ids_(config.knowledge_ids) {
  // `Create` goes through this constructor, so a null client aborts the process with this message
  // rather than returning a status.
  CHECK(knowledge_client_ != nullptr) << "knowledge_client";
}

absl::StatusOr<std::shared_ptr<KnowledgeRecords>> KnowledgeNode::Process(
    const std::shared_ptr<Text>& utterance, const std::shared_ptr<Text>& speaker) const {
  if (utterance == nullptr || speaker == nullptr) return nodes_internal::NullInputError(id());
  // Unlike `AppendUtterance`, this sends the event even when a text is empty.
  const std::vector<Event> events = {AgentSpeech{speaker->value(), utterance->value()}};
  absl::StatusOr<std::vector<std::string>> texts =
      knowledge_client_->GetKnowledge({.knowledge_ids = knowledge_ids_, .events = events});
  // The client's status is returned unchanged, with no node id added.
  if (!texts.ok()) return texts.status();
  return std::make_shared<KnowledgeRecords>(*std::move(texts));
}

}  // namespace velkara::graphs
