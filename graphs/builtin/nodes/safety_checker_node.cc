/*
 * Turns a `Text` into a `SafetyResult` through a safety checker primitive. The constructor
 * requires a non-null checker and keeps the node's optional `SafetyConfig`; `Process` passes the
 * text and that config to `CheckSafety` and returns the original text with the safe flag. Detected
 * topics are only logged and are not part of the output.
 */
#include "graphs/builtin/nodes/safety_checker_node.h"

#include <functional>
#include <utility>

#include "graphs/builtin/nodes/internal/node_config.h"
#include "library/common/logging.h"

namespace velkara::graphs {

std::shared_ptr<SafetyCheckerNode> SafetyCheckerNode::Create(
    const std::string& id, std::shared_ptr<const SafetyCheckerInterface> safety_checker,
    const SafetyCheckerNodeExecutionConfig& config) {
  VLOG(1) << "SafetyCheckerNode::Create: Creating node with ID: " << id;
  // `Create` returns the node directly, without a status; a null checker stops the process at the
  // `CHECK` in the constructor.
  return std::make_shared<SafetyCheckerNode>(id, std::move(safety_checker), config);
}

SafetyCheckerNode::SafetyCheckerNode(const std::string& id,
                                     std::shared_ptr<const SafetyCheckerInterface> safety_checker,
                                     const SafetyCheckerNodeExecutionConfig& config)
    : TypedNode(id, nodes_internal::SliceConfig(config)),
      safety_checker_(std::move(safety_checker)),
      safety_config_(config.safety_config) {
  CHECK(safety_checker_ != nullptr) << "safety_checker";
  VLOG(1) << "SafetyCheckerNode: Initialized node with ID: " << id
          << ", has safety config: " << (safety_config_.has_value() ? "yes" : "no");
  if (safety_config_.has_value()) {
    VLOG(2) << "SafetyCheckerNode: Config has " << safety_config_->forbidden_topics.size()
            << " forbidden topics";
  }
}

absl::StatusOr<std::shared_ptr<SafetyResult>> SafetyCheckerNode::Process(
    const std::shared_ptr<Text>& text) const {
  // A null input is refused before it is dereferenced.
  if (text == nullptr) return nodes_internal::NullInputError(id());
  VLOG(1) << "SafetyCheckerNode::Process: Processing text with length " << text->value().size()
          << " chars";
  VLOG(2) << "SafetyCheckerNode::Process: Calling safety checker";
  // The optional reference points at the node's own config, which lives as long as the node, so no
  // copy is made per call; it stays empty when the node has no config.
  std::optional<std::reference_wrapper<const SafetyConfig>> config;
  if (safety_config_.has_value()) config = std::cref(*safety_config_);
  absl::StatusOr<CheckSafetyResponse> response =
      safety_checker_->CheckSafety(CheckSafetyInput{text->value()}, config);
  // A checker failure is returned unchanged as the node's failure.
  if (!response.ok()) return response.status();
  VLOG(1) << "SafetyCheckerNode::Process: Safety check result: "
          << (response->is_safe ? "SAFE" : "UNSAFE") << " with " << response->detected_topics.size()
          << " detected topics";
  // Topics are logged only for unsafe text and only at verbosity 2; the topic is cast to int for
  // the log line.
  if (!response->is_safe) {
    for (const DetectedTopic& topic : response->detected_topics) {
      VLOG(2) << "SafetyCheckerNode::Process: Detected topic " << static_cast<int>(topic.topic_name)
              << " with confidence " << topic.confidence;
    }
  }
  // The detected topics and their confidences are dropped here; only the text and the safe flag
  // reach later nodes.
  return std::make_shared<SafetyResult>(text->value(), response->is_safe);
}

}  // namespace velkara::graphs
