#ifndef VELKARA_GRAPHS_BUILTIN_NODES_PROMPT_BUILDER_NODE_H_
#define VELKARA_GRAPHS_BUILTIN_NODES_PROMPT_BUILDER_NODE_H_

// A node that renders one Jinja template with the members of its input JSON object as template
// variables and outputs the text, for example the prompt of an LLM completion node. The template is
// compiled by `Create`, so a faulty template is reported there.
//
// Example:
//   PromptBuilderNodeExecutionConfig config;
//   config.prompt_template = "Hello {{ name }}";
//   auto node = PromptBuilderNode::Create("prompt", config).value();
//   node->Process(std::make_shared<Json>(nlohmann::json{{"name", "Ada"}}));  // Text "Hello Ada"
//
// Thread-safety: `Process` may run on any number of threads at once.

#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "graphs/node.h"
#include "graphs/schema/data_schema.h"
#include "library/common/text/prompts/compiler_cache.h"

namespace velkara::graphs {

struct PromptBuilderNodeExecutionConfig {
  bool report_to_client = false;
  std::optional<NodeErrorConfig> error_config;
  // The Jinja template text; must not be empty.
  std::string prompt_template;
};

class PromptBuilderNode : public TypedNode<Text, Json> {
 public:
  // InvalidArgument "Prompt template must not be empty." for an empty template; the compiler's
  // failure for a template that does not compile.
  static absl::StatusOr<std::shared_ptr<PromptBuilderNode>> Create(
      const std::string& id, const PromptBuilderNodeExecutionConfig& config);

  ~PromptBuilderNode() override = default;

  using TypedNode::Process;
  // Renders the template with `input`'s members. A JSON null or an empty array renders without
  // variables; any other value that is not an object is InvalidArgument. Render failures are
  // returned unchanged. `input` must not be null.
  absl::StatusOr<std::shared_ptr<Text>> Process(const std::shared_ptr<Json>& input) const override;

  // The compiler of the configured template, from the node's cache or newly compiled.
  absl::StatusOr<std::shared_ptr<library::JinjaCompiler>> GetOrCreateCompiler() const;

 private:
  PromptBuilderNode(const std::string& id, const PromptBuilderNodeExecutionConfig& config);

  mutable library::CompilerCache cache_;
  const PromptBuilderNodeExecutionConfig execution_config_;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_BUILTIN_NODES_PROMPT_BUILDER_NODE_H_
