#ifndef VELKARA_EXAMPLES_VOICE_AGENT_CONTEXT_NODE_H_
#define VELKARA_EXAMPLES_VOICE_AGENT_CONTEXT_NODE_H_

// Gathers what recognition and the branches after it found into the one JSON object the
// chat-message templates render: the result of parent i under `keys[i]` (parents in the order their
// edges were added) in a plain form: a `Text` as its string, knowledge records as a list of texts,
// matched intents and current goals as lists of names, a safety verdict as a boolean, every other
// kind as its own JSON form.
//
// Example:
//   auto context = ContextNode::Create("context", {"transcript", "knowledge"});
//   graph.AddEdge(stt, context);        // "transcript"
//   graph.AddEdge(knowledge, context);  // "knowledge"
//
// Thread-safety: `Process` may run on any number of threads at once.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "graphs/node.h"
#include "graphs/schema/data_schema.h"

namespace velkara::examples {

class ContextNode : public graphs::Node {
 public:
  static std::shared_ptr<ContextNode> Create(
      const std::string& id, std::vector<std::string> keys,
      std::optional<graphs::NodeExecutionConfig> config = std::nullopt);

  ContextNode(const std::string& id, std::vector<std::string> keys,
              std::optional<graphs::NodeExecutionConfig> config)
      : Node(id, std::move(config)), keys_(std::move(keys)) {}

  // InvalidArgument "The context expects N inputs, got M." when a parent's result is missing.
  absl::StatusOr<std::shared_ptr<graphs::BaseData>> Process(
      const std::vector<std::shared_ptr<graphs::BaseData>>& inputs) const override;

 private:
  const std::vector<std::string> keys_;
};

}  // namespace velkara::examples

#endif  // VELKARA_EXAMPLES_VOICE_AGENT_CONTEXT_NODE_H_
