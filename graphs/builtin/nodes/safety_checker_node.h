#ifndef VELKARA_GRAPHS_BUILTIN_NODES_SAFETY_CHECKER_NODE_H_
#define VELKARA_GRAPHS_BUILTIN_NODES_SAFETY_CHECKER_NODE_H_

// A node that checks a text against the safety topics. Its input is one `Text`; its output is a
// `SafetyResult` carrying that text unchanged and the verdict, so that edge conditions can route
// safe and unsafe texts apart. The topics detected appear only in the verbose log. A safety
// configuration fixed at creation, when present, is passed with every check (also with an empty
// topic list, which the checker answers as safe); without one the checker scores every topic
// against its default threshold.
//
// Example:
//   SafetyCheckerNodeExecutionConfig config;
//   config.safety_config = SafetyConfig{{{TopicName::kViolence, 0.7f}}};
//   auto safety = SafetyCheckerNode::Create("safety", checker, config);
//
// Thread-safety: `Process` may run on any number of threads at once; the checker's `CheckSafety`
// is then called concurrently.

#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "graphs/node.h"
#include "graphs/schema/data_schema.h"
#include "library/primitives/safety_checker/safety_checker_interface.h"

namespace velkara::graphs {

struct SafetyCheckerNodeExecutionConfig {
  bool report_to_client = false;
  std::optional<NodeErrorConfig> error_config;
  std::optional<SafetyConfig> safety_config;
};

class SafetyCheckerNode : public TypedNode<SafetyResult, Text> {
 public:
  // A null `safety_checker` stops the process (a fatal check naming "safety_checker").
  static std::shared_ptr<SafetyCheckerNode> Create(
      const std::string& id, std::shared_ptr<const SafetyCheckerInterface> safety_checker,
      const SafetyCheckerNodeExecutionConfig& config);

  SafetyCheckerNode(const std::string& id,
                    std::shared_ptr<const SafetyCheckerInterface> safety_checker,
                    const SafetyCheckerNodeExecutionConfig& config);
  ~SafetyCheckerNode() override = default;

  using TypedNode::Process;
  // The checker's failure is returned unchanged; InvalidArgument "Null input for node: " + id for
  // a null `text`.
  absl::StatusOr<std::shared_ptr<SafetyResult>> Process(
      const std::shared_ptr<Text>& text) const override;

 private:
  const std::shared_ptr<const SafetyCheckerInterface> safety_checker_;
  const std::optional<SafetyConfig> safety_config_;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_BUILTIN_NODES_SAFETY_CHECKER_NODE_H_
