#ifndef VELKARA_GRAPHS_BUILTIN_NODES_RANDOM_CANNED_TEXT_NODE_H_
#define VELKARA_GRAPHS_BUILTIN_NODES_RANDOM_CANNED_TEXT_NODE_H_

// A node that answers with one of a fixed set of phrases, drawn uniformly at random on every run,
// whatever its inputs: a deflection, a greeting, a filler line while a slower branch works.
//
// Example:
//   RandomCannedTextNodeExecutionConfig config;
//   config.canned_phrases = {"One moment.", "Let me think."};
//   auto node = RandomCannedTextNode::Create("filler", config).value();
//
// Thread-safety: `Process` may run on any number of threads at once.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "graphs/node.h"
#include "graphs/schema/data_schema.h"

namespace velkara::graphs {

struct RandomCannedTextNodeExecutionConfig {
  bool report_to_client = false;
  std::optional<NodeErrorConfig> error_config;
  // The phrases to choose from; at least one. A phrase given twice is drawn twice as often.
  std::vector<std::string> canned_phrases;
};

class RandomCannedTextNode : public Node {
 public:
  // InvalidArgument "Cannot create RandomCannedTextNode with empty phrases" without phrases.
  static absl::StatusOr<std::shared_ptr<RandomCannedTextNode>> Create(
      const std::string& id, const RandomCannedTextNodeExecutionConfig& config);

  ~RandomCannedTextNode() override = default;

  // Ignores `inputs`; always a `Text` holding one of the phrases. Never fails.
  absl::StatusOr<std::shared_ptr<BaseData>> Process(
      const std::vector<std::shared_ptr<BaseData>>& inputs) const override;

 private:
  RandomCannedTextNode(const std::string& id, const RandomCannedTextNodeExecutionConfig& config);

  const std::vector<std::string> canned_phrases_;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_BUILTIN_NODES_RANDOM_CANNED_TEXT_NODE_H_
