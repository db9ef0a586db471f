#ifndef VELKARA_GRAPHS_BUILTIN_NODES_INTERNAL_NODE_CONFIG_H_
#define VELKARA_GRAPHS_BUILTIN_NODES_INTERNAL_NODE_CONFIG_H_

// Helpers shared by the built-in nodes.

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "graphs/node.h"
#include "graphs/schema/data_schema.h"
#include "library/common/json_nesting.h"
#include "nlohmann/json.hpp"

namespace velkara::graphs::nodes_internal {

// The generic part of a node's execution configuration: every node configuration begins with
// `report_to_client` and an optional `error_config`.
template <typename Config>
NodeExecutionConfig SliceConfig(const Config& config) {
  return NodeExecutionConfig{config.report_to_client, config.error_config};
}

// What a typed `Process` answers when called directly with a null input.
inline absl::Status NullInputError(const std::string& node_id) {
  return absl::InvalidArgumentError(absl::StrCat("Null input for node: ", node_id));
}

// The template variables of a JSON input, in the insertion-ordered form the compiler takes. The
// conversion recurses once per level, so an input nested past the shared limit is refused first.
inline absl::StatusOr<nlohmann::ordered_json> TemplateVariables(const Json& input) {
  if (absl::Status status = CheckJsonNesting(input.value(), "Template input"); !status.ok()) {
    return status;
  }
  return nlohmann::ordered_json(input.value());
}

}  // namespace velkara::graphs::nodes_internal

#endif  // VELKARA_GRAPHS_BUILTIN_NODES_INTERNAL_NODE_CONFIG_H_
