/*
 * Runs one LLM generation per input, passing the messages, the node's own generation settings and
 * the stop token of the current node execution. The shared generation helpers turn the started
 * stream into the node's output and report its metrics. `Process` waits for the start on the
 * calling thread. `ProcessAsync` hands the start to a callback that completes `done`, and returns
 * at once as pending.
 */
#include "graphs/builtin/nodes/llm_chat_node.h"

#include <utility>

#include "graphs/builtin/nodes/internal/llm_generation.h"
#include "graphs/builtin/nodes/internal/node_config.h"
#include "graphs/node_stop_token.h"

namespace velkara::graphs {

NodeExecutionConfig SliceNodeConfig(const LLMChatNodeExecutionConfig& config) {
  return nodes_internal::SliceConfig(config);
}

LLMChatNode::LLMChatNode(const std::string& id, std::shared_ptr<const LLMInterface> llm_client,
                         bool stream_output, const LLMChatNodeExecutionConfig& config)
    : TypedNode(id, SliceNodeConfig(config)),
      llm_client_(std::move(llm_client)),
      execution_config_(config),
      stream_output_(stream_output) {}

absl::StatusOr<std::shared_ptr<LLMChatNode>> LLMChatNode::Create(
    const std::string& id, std::shared_ptr<const LLMInterface> llm_client, bool stream_output,
    const LLMChatNodeExecutionConfig& config) {
  // The constructor is private, so this check guards every node; `Process` can then use the client
  // without a null test.
  if (llm_client == nullptr) return absl::InvalidArgumentError("llm_client must not be null.");
  return std::shared_ptr<LLMChatNode>(
      new LLMChatNode(id, std::move(llm_client), stream_output, config));
}

absl::StatusOr<std::shared_ptr<BaseData>> LLMChatNode::Process(
    const std::shared_ptr<ChatMessages>& messages) const {
  if (messages == nullptr) {
    return nodes_internal::NullInputError(id());
  }
  return nodes_internal::OutputGeneration(
      llm_client_->GenerateText(messages->messages(),
                                std::cref(execution_config_.text_generation_config),
                                CurrentNodeStopToken()),
      id(), llm_client_, stream_output_);
}

std::optional<NodeResult> LLMChatNode::ProcessAsync(
    NodeDone& done, const std::shared_ptr<ChatMessages>& messages) const {
  if (messages == nullptr) {
    return nodes_internal::NullInputError(id());
  }
  llm_client_->GenerateTextAsync(
      messages->messages(), std::cref(execution_config_.text_generation_config),
      CurrentNodeStopToken(),
      nodes_internal::FinishGeneration(std::move(done), id(), llm_client_, stream_output_));
  // Pending: the result comes only through `done`.
  return std::nullopt;
}

}  // namespace velkara::graphs
