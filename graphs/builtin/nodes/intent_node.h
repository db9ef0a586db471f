#ifndef VELKARA_GRAPHS_BUILTIN_NODES_INTENT_NODE_H_
#define VELKARA_GRAPHS_BUILTIN_NODES_INTENT_NODE_H_

// A node that recognises intents. Its input is one `Text` (usually the player's utterance), handed
// to a shared intent matcher with the matching settings fixed at creation; its output is the
// matcher's answer as `MatchedIntents`, in the matcher's order (empty when nothing matched). The
// intents themselves live in the matcher.
//
// Example:
//   IntentNodeExecutionConfig config;
//   config.matcher_config.top_n_intents = 3;
//   auto intents = IntentNode::Create("intents", matcher, config);
//
// Thread-safety: `Process` may run on any number of threads at once; the matcher's `MatchIntents`
// is then called concurrently.

#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "graphs/node.h"
#include "graphs/schema/data_schema.h"
#include "library/primitives/intents/intent_matcher_interface.h"

namespace velkara::graphs {

struct IntentNodeExecutionConfig {
  bool report_to_client = false;
  std::optional<NodeErrorConfig> error_config;
  // Passed with every match; the node keeps its own copy.
  IntentMatcherConfig matcher_config;
};

class IntentNode : public TypedNode<MatchedIntents, Text> {
 public:
  // A null `intent_matcher` stops the process (a fatal check naming "intent_matcher").
  static std::shared_ptr<IntentNode> Create(
      const std::string& id, std::shared_ptr<const IntentMatcherInterface> intent_matcher,
      IntentNodeExecutionConfig config);

  IntentNode(const std::string& id, std::shared_ptr<const IntentMatcherInterface> intent_matcher,
             IntentNodeExecutionConfig config);
  ~IntentNode() override = default;

  using TypedNode::Process;
  // The matcher's failure is returned unchanged; InvalidArgument "Null input for node: " + id for
  // a null `text`.
  absl::StatusOr<std::shared_ptr<MatchedIntents>> Process(
      const std::shared_ptr<Text>& text) const override;

 private:
  const std::shared_ptr<const IntentMatcherInterface> intent_matcher_;
  const IntentMatcherConfig matcher_config_;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_BUILTIN_NODES_INTENT_NODE_H_
