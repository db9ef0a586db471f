/*
 * `Create` rejects an empty message list and compiles every template message once into the node's
 * cache, so a faulty template fails at creation. `Process` then walks the messages in config
 * order. Literal content is copied as is, and each template is fetched from the cache and rendered
 * with variables taken from the input JSON. Each output message is a map of role and content, and
 * any failure returns at once without any messages.
 */
#include "graphs/builtin/nodes/chat_messages_builder_node.h"

#include <map>
#include <utility>

#include "graphs/builtin/nodes/internal/node_config.h"

namespace velkara::graphs {

ChatMessagesBuilderNode::ChatMessagesBuilderNode(
    const std::string& id, const ChatMessagesBuilderNodeExecutionConfig& config)
    : TypedNode(id, nodes_internal::SliceConfig(config)), execution_config_(config) {}

absl::StatusOr<std::shared_ptr<ChatMessagesBuilderNode>> ChatMessagesBuilderNode::Create(
    const std::string& id, const ChatMessagesBuilderNodeExecutionConfig& config) {
  if (config.messages.empty()) {
    return absl::InvalidArgumentError("At least one message must be provided.");
  }
  // The constructor is private, so the node is built with `new` rather than `std::make_shared`.
  std::shared_ptr<ChatMessagesBuilderNode> node(new ChatMessagesBuilderNode(id, config));
  for (const Message& message : node->execution_config_.messages) {
    const auto* templ = std::get_if<PromptTemplate>(&message.content);
    // Literal messages need no compiler.
    if (templ == nullptr) continue;
    absl::StatusOr<std::shared_ptr<library::JinjaCompiler>> compiler =
        node->GetOrCreateCompiler(templ->prompt_template);
    // Creation stops at the first template that does not compile, in message order.
    if (!compiler.ok()) return compiler.status();
  }
  return node;
}

absl::StatusOr<std::shared_ptr<library::JinjaCompiler>>
ChatMessagesBuilderNode::GetOrCreateCompiler(const std::string& template_text) const {
  return cache_.GetOrCreate(template_text);
}

absl::StatusOr<std::shared_ptr<ChatMessages>> ChatMessagesBuilderNode::Process(
    const std::shared_ptr<Json>& input) const {
  std::vector<std::map<std::string, std::string>> messages;
  messages.reserve(execution_config_.messages.size());
  for (const Message& message : execution_config_.messages) {
    std::map<std::string, std::string> out{{"role", message.role}};
    if (const auto* literal = std::get_if<std::string>(&message.content)) {
      out.emplace("content", *literal);
    } else {
      // The variant is not a string here, so it must hold a `PromptTemplate`.
      const std::string& template_text = std::get<PromptTemplate>(message.content).prompt_template;
      absl::StatusOr<std::shared_ptr<library::JinjaCompiler>> compiler =
          GetOrCreateCompiler(template_text);
      if (!compiler.ok()) return compiler.status();
      // The variables are derived from the input again for each template message, so an input that
      // is not an object fails only when a template is present.
      absl::StatusOr<nlohmann::ordered_json> variables = nodes_internal::TemplateVariables(*input);
      if (!variables.ok()) return variables.status();
      absl::StatusOr<std::string> text = (*compiler)->Build(*variables);
      if (!text.ok()) return text.status();
      out.emplace("content", *std::move(text));
    }
    messages.push_back(std::move(out));
  }
  // The messages keep the configured order; a role repeated across messages is kept as is.
  return std::make_shared<ChatMessages>(std::move(messages));
}

}  // namespace velkara::graphs
