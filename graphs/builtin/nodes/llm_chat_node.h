#ifndef VELKARA_GRAPHS_BUILTIN_NODES_LLM_CHAT_NODE_H_
#define VELKARA_GRAPHS_BUILTIN_NODES_LLM_CHAT_NODE_H_

// A node that continues a conversation with an LLM the host shares with it. Its input is the
// `ChatMessages` so far, passed to the LLM unchanged with the node's own generation settings; its
// output is the generated text, as a live `DataStream<std::string>` (`stream_output` true) or as
// one `Text`. Every generation reports its LLM metrics once, when a reader finds the stream's end;
// a streamed reply released unread reports nothing. A generation still waiting for the first piece
// of a remote reply ends with Cancelled when the node's execution is cancelled or its executor
// stops (`CurrentNodeStopToken`).
//
// Example:
//   LLMChatNodeExecutionConfig config;
//   config.text_generation_config.max_new_tokens = 128;
//   auto chat = LLMChatNode::Create("chat", llm, /*stream_output=*/true, config).value();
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

// How a host describes the LLM behind a chat node: one LLM (index 0) or a routed LLM over several
// members (index 1). The node itself is created over an LLM that is already built.
using LLMChatNodeCreationConfig = std::variant<LLMCreationConfig, std::vector<LLMRoutingConfig>>;

struct LLMChatNodeExecutionConfig {
  bool report_to_client = false;
  std::optional<NodeErrorConfig> error_config;
  // Passed whole with every generation of the node; the LLM's own default is never used.
  TextGenerationConfig text_generation_config;
  // Carried with the record; the chat node's output form is chosen by `stream_output` of `Create`.
  bool stream = false;
};

// The generic part of `config`: `report_to_client` and the error configuration.
NodeExecutionConfig SliceNodeConfig(const LLMChatNodeExecutionConfig& config);

class LLMChatNode : public TypedNode<BaseData, ChatMessages> {
 public:
  // InvalidArgument "llm_client must not be null." for a null `llm_client`.
  static absl::StatusOr<std::shared_ptr<LLMChatNode>> Create(
      const std::string& id, std::shared_ptr<const LLMInterface> llm_client, bool stream_output,
      const LLMChatNodeExecutionConfig& config);

  ~LLMChatNode() override = default;

  using TypedNode::Process;
  using TypedNode::ProcessAsync;
  // A `DataStream<std::string>` or a `Text`. The LLM's failure to start is returned unchanged, as
  // is (for a `Text`) the first failed read. A null `messages` is InvalidArgument.
  absl::StatusOr<std::shared_ptr<BaseData>> Process(
      const std::shared_ptr<ChatMessages>& messages) const override;
  // `Process` without waiting for the LLM's start (`GenerateTextAsync`): left pending unless the
  // input is null; the end makes the same result or failure as `Process`.
  std::optional<NodeResult> ProcessAsync(
      NodeDone& done, const std::shared_ptr<ChatMessages>& messages) const override;

 private:
  LLMChatNode(const std::string& id, std::shared_ptr<const LLMInterface> llm_client,
              bool stream_output, const LLMChatNodeExecutionConfig& config);

  const std::shared_ptr<const LLMInterface> llm_client_;
  const LLMChatNodeExecutionConfig execution_config_;
  const bool stream_output_;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_BUILTIN_NODES_LLM_CHAT_NODE_H_
