/*
 * Runs a stored reader each time the node executes and passes its result on, ignoring every input.
 */
#include "examples/voice_agent/session_node.h"

#include <utility>

#include "library/common/logging.h"

namespace velkara::examples {

std::shared_ptr<SessionNode> SessionNode::Create(const std::string& id, Reader read) {
  return std::make_shared<SessionNode>(id, std::move(read));
}

SessionNode::SessionNode(const std::string& id, Reader read)
    : Node(id, std::nullopt), read_(std::move(read)) {
  // A missing reader is a setup error caught at construction, not a failure of a later turn.
  CHECK(read_ != nullptr) << "read";
}

absl::StatusOr<std::shared_ptr<graphs::BaseData>> SessionNode::Process(
    const std::vector<std::shared_ptr<graphs::BaseData>>& /*inputs*/) const {
  std::shared_ptr<graphs::BaseData> state = read_();
  // A null result fails only this execution, with the node id in the message.
  if (state == nullptr) return absl::InternalError("No session state for node: " + id());
  return state;
}

}  // namespace velkara::examples
