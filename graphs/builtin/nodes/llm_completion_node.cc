/*
 * Builds an LLMCompletionNode around an LLM that Create makes with LLMFactory, either a single
 * model or a routed set depending on which alternative the creation variant holds. Each Text
 * prompt is turned into a generation that uses the stored text generation config and the node's
 * current stop token. Process starts the generation and hands it to OutputGeneration, which gives
 * a stream or one Text according to the stream flag. ProcessAsync starts it with GenerateTextAsync
 * and gives the node's done callback to FinishGeneration, which delivers the result later. The
 * client and the config are const members set once at construction, and every call shares them.
 */
#include "graphs/builtin/nodes/llm_completion_node.h"

#include <utility>

#include "graphs/builtin/nodes/internal/llm_generation.h"
#include "graphs/builtin/nodes/internal/node_config.h"
#include "graphs/node_stop_token.h"
#include "library/llm/llm_factory.h"

namespace velkara::graphs {

LLMCompletionNode::LLMCompletionNode(const std::string& id,
                                     std::shared_ptr<const LLMInterface> llm_client,
                                     const LLMCompletionNodeExecutionConfig& config)
    : TypedNode(id, nodes_internal::SliceConfig(config)),
      llm_client_(std::move(llm_client)),
      execution_config_(config) {}

absl::StatusOr<std::shared_ptr<LLMCompletionNode>> LLMCompletionNode::Create(
    const std::string& id, const LLMCompletionNodeCreationConfig& creation_config,
    const LLMCompletionNodeExecutionConfig& config) {
  const LLMFactory factory;
  absl::StatusOr<std::unique_ptr<LLMInterface>> llm;
  // std::get_if returns null unless that alternative is active, so exactly one branch builds the
  // LLM for a variant that holds a value.
  if (const auto* one = std::get_if<LLMCreationConfig>(&creation_config)) {
    llm = factory.CreateLLM(*one);
  } else if (const auto* routed = std::get_if<std::vector<LLMRoutingConfig>>(&creation_config)) {
    llm = factory.CreateLLMRouting(*routed);
  } else {
    return absl::InvalidArgumentError("Unsupported LLM config!");
  }
  if (!llm.ok()) return llm.status();
  // A successful factory result may still hold a null pointer; rejecting it here means Process and
  // ProcessAsync can dereference llm_client_ without checking.
  if (*llm == nullptr) return absl::InternalError("llm_client must not be null.");
  // The constructor is private, so the node is built with new rather than make_shared, and the
  // unique_ptr becomes a shared_ptr to const.
  return std::shared_ptr<LLMCompletionNode>(
      new LLMCompletionNode(id, std::shared_ptr<const LLMInterface>(*std::move(llm)), config));
}

absl::StatusOr<std::shared_ptr<BaseData>> LLMCompletionNode::Process(
    const std::shared_ptr<Text>& prompt) const {
  // A null prompt is rejected before any request reaches the LLM.
  if (prompt == nullptr) return absl::InvalidArgumentError("Null input for LLMCompletionNode");
  return nodes_internal::OutputGeneration(
      llm_client_->GenerateText(prompt->value(),
                                std::cref(execution_config_.text_generation_config),
                                CurrentNodeStopToken()),
      id(), llm_client_, execution_config_.stream);
}

std::optional<NodeResult> LLMCompletionNode::ProcessAsync(
    NodeDone& done, const std::shared_ptr<Text>& prompt) const {
  if (prompt == nullptr) {
    return absl::InvalidArgumentError("Null input for LLMCompletionNode");
  }
  llm_client_->GenerateTextAsync(
      prompt->value(), std::cref(execution_config_.text_generation_config), CurrentNodeStopToken(),
      nodes_internal::FinishGeneration(std::move(done), id(), llm_client_,
                                       execution_config_.stream));
  // nullopt marks the result as pending; FinishGeneration completes it through done once the
  // generation ends.
  return std::nullopt;
}

}  // namespace velkara::graphs
