#ifndef VELKARA_EXAMPLES_VOICE_AGENT_SESSION_NODE_H_
#define VELKARA_EXAMPLES_VOICE_AGENT_SESSION_NODE_H_

// A start node that hands the graph a piece of the host's conversation state (the dialogue so far,
// the memory, the belief state), read when the node runs, whatever the execution's input.
//
// Example:
//   auto history = SessionNode::Create("history", [&session] { return session.History(); });
//   graph.SetAsStart(history);
//
// Thread-safety: `Process` may run on any number of threads at once when `read` may.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "graphs/node.h"
#include "graphs/schema/data_schema.h"

namespace velkara::examples {

class SessionNode : public graphs::Node {
 public:
  using Reader = std::function<std::shared_ptr<graphs::BaseData>()>;

  // An empty `read` stops the process.
  static std::shared_ptr<SessionNode> Create(const std::string& id, Reader read);

  SessionNode(const std::string& id, Reader read);

  // What `read` returns; Internal "No session state for node: " + id when that is null.
  absl::StatusOr<std::shared_ptr<graphs::BaseData>> Process(
      const std::vector<std::shared_ptr<graphs::BaseData>>& inputs) const override;

 private:
  const Reader read_;
};

}  // namespace velkara::examples

#endif  // VELKARA_EXAMPLES_VOICE_AGENT_SESSION_NODE_H_
