#ifndef VELKARA_EXAMPLES_VOICE_AGENT_CONTEXT_NODE_H_
#define VELKARA_EXAMPLES_VOICE_AGENT_CONTEXT_NODE_H_

// Gathers what the branches after recognition found into the one JSON object the chat-message
// templates render: "transcript" from the `Text`, and "safety", "intents", "knowledge", "memory",
// "history" and "goals" from the kinds that carry them (as their own JSON form). A branch that did
// not run leaves its key out, so templates test for it.
//
// Example:
//   auto context = ContextNode::Create("context");
//   graph.AddEdge(stt, context);
//   graph.AddEdge(knowledge, context);
//
// Thread-safety: `Process` may run on any number of threads at once.

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "graphs/node.h"
#include "graphs/schema/data_schema.h"

namespace velkara::examples {

class ContextNode : public graphs::Node {
 public:
  static std::shared_ptr<ContextNode> Create(const std::string& id);

  explicit ContextNode(const std::string& id) : Node(id, std::nullopt) {}

  // InvalidArgument "The context needs the transcript." without a `Text` among `inputs`.
  absl::StatusOr<std::shared_ptr<graphs::BaseData>> Process(
      const std::vector<std::shared_ptr<graphs::BaseData>>& inputs) const override;
};

}  // namespace velkara::examples

#endif  // VELKARA_EXAMPLES_VOICE_AGENT_CONTEXT_NODE_H_
