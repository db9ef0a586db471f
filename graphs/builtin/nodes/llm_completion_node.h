#ifndef VELKARA_GRAPHS_BUILTIN_NODES_LLM_COMPLETION_NODE_H_
#define VELKARA_GRAPHS_BUILTIN_NODES_LLM_COMPLETION_NODE_H_

// A node that sends one prompt `Text` (for example a prompt builder's output) to an LLM it builds
// for itself from a creation configuration, one LLM or a routed set, and outputs the continuation:
// a live `DataStream<std::string>` when the execution configuration's `stream` is true, else one
// `Text`. Like the chat node, every generation reports its LLM metrics once, when a reader finds
// the stream's end, and one still waiting for the first piece of a remote reply ends with Cancelled
// when the node's execution is cancelled or its executor stops.
//
// Example:
//   RemoteLLMConfig remote{.provider = "openai", .model_name = "gpt-4o-mini", .api_key = key};
//   LLMCompletionNodeExecutionConfig config;
//   config.stream = true;
//   auto node = LLMCompletionNode::Create("complete", LLMCreationConfig(remote), config).value();
//
// Thread-safety: `Process` may run on any number of threads at once.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "absl/status/statusor.h"
#include "graphs/node.h"
#include "graphs/schema/data_schema.h"
#include "library/llm/llm_interface.h"

namespace velkara::graphs {

// One LLM (index 0) or a routed LLM over several members (index 1).
using LLMCompletionNodeCreationConfig =
    std::variant<LLMCreationConfig, std::vector<LLMRoutingConfig>>;

struct LLMCompletionNodeExecutionConfig {
  bool report_to_client = false;
  std::optional<NodeErrorConfig> error_config;
  // Passed whole with every generation of the node; the LLM's own default is never used.
  TextGenerationConfig text_generation_config;
  // True: the output is a `DataStream<std::string>`; false: one `Text`.
  bool stream = false;
};

class LLMCompletionNode : public TypedNode<BaseData, Text> {
 public:
  // Builds the node's own LLM with `LLMFactory`; the factory's failure is returned unchanged.
  // InvalidArgument "Unsupported LLM config!" for a configuration that holds no alternative.
  static absl::StatusOr<std::shared_ptr<LLMCompletionNode>> Create(
      const std::string& id, const LLMCompletionNodeCreationConfig& creation_config,
      const LLMCompletionNodeExecutionConfig& config);

  ~LLMCompletionNode() override = default;

  using TypedNode::Process;
  using TypedNode::ProcessAsync;
  // InvalidArgument "Null input for LLMCompletionNode" for a null prompt; otherwise as the chat
  // node: the LLM's failure to start, or (for a `Text`) the first failed read, unchanged.
  absl::StatusOr<std::shared_ptr<BaseData>> Process(
      const std::shared_ptr<Text>& prompt) const override;
  // `Process` without waiting for the LLM's start (`GenerateTextAsync`): left pending unless the
  // input is null; the end makes the same result or failure as `Process`.
  std::optional<NodeResult> ProcessAsync(NodeDone& done,
                                         const std::shared_ptr<Text>& prompt) const override;

 private:
  LLMCompletionNode(const std::string& id, std::shared_ptr<const LLMInterface> llm_client,
                    const LLMCompletionNodeExecutionConfig& config);

  const std::shared_ptr<const LLMInterface> llm_client_;
  const LLMCompletionNodeExecutionConfig execution_config_;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_BUILTIN_NODES_LLM_COMPLETION_NODE_H_
