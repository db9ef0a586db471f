#ifndef VELKARA_GRAPHS_BUILTIN_NODES_CHAT_MESSAGES_BUILDER_NODE_H_
#define VELKARA_GRAPHS_BUILTIN_NODES_CHAT_MESSAGES_BUILDER_NODE_H_

// A node that turns its input JSON into the messages of one chat request. It holds an ordered list
// of messages, each with a role and either literal content or a Jinja template; every execution
// renders the templates with the members of the input JSON object and outputs all messages, in
// order, as `ChatMessages` (each message a map with exactly "role" and "content"). Templates are
// compiled by `Create`, so a faulty one is reported there.
//
// Example:
//   ChatMessagesBuilderNodeExecutionConfig config;
//   config.messages = {{"system", std::string("You are terse.")},
//                      {"user", PromptTemplate{"{{ question }}"}}};
//   auto node = ChatMessagesBuilderNode::Create("messages", config).value();
//
// Thread-safety: `Process` may run on any number of threads at once.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "absl/status/statusor.h"
#include "graphs/node.h"
#include "graphs/schema/data_schema.h"
#include "library/common/text/prompts/compiler_cache.h"

namespace velkara::graphs {

struct PromptTemplate {
  std::string prompt_template;
};

struct Message {
  // Copied unchanged into every output message.
  std::string role;
  // Literal text, or a template rendered with the input's members.
  std::variant<std::string, PromptTemplate> content;
};

struct ChatMessagesBuilderNodeExecutionConfig {
  bool report_to_client = false;
  std::optional<NodeErrorConfig> error_config;
  // The output messages, in order; at least one.
  std::vector<Message> messages;
};

class ChatMessagesBuilderNode : public TypedNode<ChatMessages, Json> {
 public:
  // InvalidArgument "At least one message must be provided." without messages; the compiler's
  // failure for the first template message that does not compile (an empty template is
  // InvalidArgument "Prompt template is empty!").
  static absl::StatusOr<std::shared_ptr<ChatMessagesBuilderNode>> Create(
      const std::string& id, const ChatMessagesBuilderNodeExecutionConfig& config);

  ~ChatMessagesBuilderNode() override = default;

  using TypedNode::Process;
  // Renders every template message with `input`'s members. A JSON null or an empty array renders
  // without variables; any other value that is not an object is InvalidArgument (a node whose
  // messages are all literal accepts any input). The first failure is returned and no messages are.
  // `input` must not be null.
  absl::StatusOr<std::shared_ptr<ChatMessages>> Process(
      const std::shared_ptr<Json>& input) const override;

  // The compiler of `template_text`, from the node's cache or newly compiled.
  absl::StatusOr<std::shared_ptr<library::JinjaCompiler>> GetOrCreateCompiler(
      const std::string& template_text) const;

 private:
  ChatMessagesBuilderNode(const std::string& id,
                          const ChatMessagesBuilderNodeExecutionConfig& config);

  mutable library::CompilerCache cache_;
  const ChatMessagesBuilderNodeExecutionConfig execution_config_;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_BUILTIN_NODES_CHAT_MESSAGES_BUILDER_NODE_H_
