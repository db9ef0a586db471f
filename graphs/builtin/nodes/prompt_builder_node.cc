/*
 * Renders the configured Jinja template into a `Text`, using the members of a JSON input as
 * variables. `Create` refuses an empty template and compiles it through the node's cache, so a
 * template that does not compile fails creation; `Process` fetches the same cached compiler, turns
 * the JSON into template variables and renders them.
 */
#include "graphs/builtin/nodes/prompt_builder_node.h"

#include <utility>

#include "graphs/builtin/nodes/internal/node_config.h"

namespace velkara::graphs {

PromptBuilderNode::PromptBuilderNode(const std::string& id,
                                     const PromptBuilderNodeExecutionConfig& config)
    : TypedNode(id, nodes_internal::SliceConfig(config)), execution_config_(config) {}

absl::StatusOr<std::shared_ptr<PromptBuilderNode>> PromptBuilderNode::Create(
    const std::string& id, const PromptBuilderNodeExecutionConfig& config) {
  if (config.prompt_template.empty()) {
    return absl::InvalidArgumentError("Prompt template must not be empty.");
  }
  // Plain `new` because the constructor is private and `std::make_shared` cannot reach it.
  std::shared_ptr<PromptBuilderNode> node(new PromptBuilderNode(id, config));
  // The compiler itself is discarded here; the call only fills `cache_` and surfaces a compile
  // error.
  absl::StatusOr<std::shared_ptr<library::JinjaCompiler>> compiler = node->GetOrCreateCompiler();
  if (!compiler.ok()) return compiler.status();
  return node;
}

absl::StatusOr<std::shared_ptr<library::JinjaCompiler>> PromptBuilderNode::GetOrCreateCompiler()
    const {
  return cache_.GetOrCreate(execution_config_.prompt_template);
}

absl::StatusOr<std::shared_ptr<Text>> PromptBuilderNode::Process(
    const std::shared_ptr<Json>& input) const {
  absl::StatusOr<std::shared_ptr<library::JinjaCompiler>> compiler = GetOrCreateCompiler();
  if (!compiler.ok()) return compiler.status();
  // Non-object inputs and inputs nested too deep are refused here, before rendering.
  absl::StatusOr<nlohmann::ordered_json> variables = nodes_internal::TemplateVariables(*input);
  if (!variables.ok()) return variables.status();
  absl::StatusOr<std::string> text = (*compiler)->Build(*variables);
  if (!text.ok()) return text.status();
  return std::make_shared<Text>(*std::move(text));
}

}  // namespace velkara::graphs
