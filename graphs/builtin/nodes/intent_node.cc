/*
 * Implements IntentNode. Create forwards to the constructor, which takes the base node config from
 * the execution config and keeps the matcher. It also stores its own copy of the matcher config,
 * and a fatal check stops the process on a null matcher. Process rejects a null text, hands the
 * text to MatchIntents with a reference to the stored config, and wraps the matches in
 * MatchedIntents.
 */
#include "graphs/builtin/nodes/intent_node.h"

#include <functional>
#include <utility>
#include <vector>

#include "graphs/builtin/nodes/internal/node_config.h"
#include "library/common/logging.h"

namespace velkara::graphs {

std::shared_ptr<IntentNode> IntentNode::Create(
    const std::string& id, std::shared_ptr<const IntentMatcherInterface> intent_matcher,
    IntentNodeExecutionConfig config) {
  return std::make_shared<IntentNode>(id, std::move(intent_matcher), std::move(config));
}

IntentNode::IntentNode(const std::string& id,
                       std::shared_ptr<const IntentMatcherInterface> intent_matcher,
                       IntentNodeExecutionConfig config)
    : TypedNode(id, nodes_internal::SliceConfig(config)),
      intent_matcher_(std::move(intent_matcher)),
      matcher_config_(std::move(config.matcher_config)) {
  // Checked once at construction so that Process can call the matcher without a null test.
  CHECK(intent_matcher_ != nullptr) << "intent_matcher";
}

absl::StatusOr<std::shared_ptr<MatchedIntents>> IntentNode::Process(
    const std::shared_ptr<Text>& text) const {
  if (text == nullptr) return nodes_internal::NullInputError(id());
  // std::cref passes a reference to the node's stored config instead of a copy on each call. A
  // matcher failure returns before any result is built.
  absl::StatusOr<std::vector<IntentMatch>> matches =
      intent_matcher_->MatchIntents(IntentMatcherInput{text->value()}, std::cref(matcher_config_));
  if (!matches.ok()) return matches.status();
  return std::make_shared<MatchedIntents>(*std::move(matches));
}

}  // namespace velkara::graphs
