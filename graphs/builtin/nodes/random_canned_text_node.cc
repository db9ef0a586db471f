/*
 * Answers every run with one configured phrase drawn uniformly, whatever the inputs. `Create`
 * refuses an empty phrase list, which keeps the index range in `Process` non-empty.
 */
#include "graphs/builtin/nodes/random_canned_text_node.h"

#include "absl/random/random.h"
#include "graphs/builtin/nodes/internal/node_config.h"

namespace velkara::graphs {

RandomCannedTextNode::RandomCannedTextNode(const std::string& id,
                                           const RandomCannedTextNodeExecutionConfig& config)
    : Node(id, nodes_internal::SliceConfig(config)), canned_phrases_(config.canned_phrases) {}

absl::StatusOr<std::shared_ptr<RandomCannedTextNode>> RandomCannedTextNode::Create(
    const std::string& id, const RandomCannedTextNodeExecutionConfig& config) {
  if (config.canned_phrases.empty()) {
    return absl::InvalidArgumentError("Cannot create RandomCannedTextNode with empty phrases");
  }
  return std::shared_ptr<RandomCannedTextNode>(new RandomCannedTextNode(id, config));
}

absl::StatusOr<std::shared_ptr<BaseData>> RandomCannedTextNode::Process(
    const std::vector<std::shared_ptr<BaseData>>& /*inputs*/) const {
  // A generator made per call is never shared, so concurrent `Process` calls never touch a common
  // random state.
  absl::BitGen generator;
  // The range is half-open, [0, size): with two phrases the index is 0 or 1.
  const size_t index = absl::Uniform<size_t>(generator, 0, canned_phrases_.size());
  return std::make_shared<Text>(canned_phrases_[index]);
}

}  // namespace velkara::graphs
