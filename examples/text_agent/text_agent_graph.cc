/*
 * Builds and compiles a three-node linear graph: a message builder that puts the system prompt
 * before a user turn filled from the input's "question", a streaming LLM chat node, and a text
 * chunker as the end node. Any node's creation failure returns its status before the graph is
 * assembled.
 */
#include "examples/text_agent/text_agent_graph.h"

#include <optional>
#include <utility>

#include "graphs/builtin/nodes/chat_messages_builder_node.h"
#include "graphs/builtin/nodes/text_chunking_node.h"
#include "graphs/graph.h"

namespace velkara::examples {

absl::StatusOr<std::unique_ptr<graphs::CompiledGraph>> BuildTextAgentGraph(
    std::shared_ptr<const LLMInterface> llm, const std::string& system_prompt,
    const graphs::LLMChatNodeExecutionConfig& chat_config) {
  graphs::ChatMessagesBuilderNodeExecutionConfig messages_config;
  // The template's placeholder takes the value of the input's "question" field.
  messages_config.messages = {{"system", system_prompt},
                              {"user", graphs::PromptTemplate{"{{ question }}"}}};
  absl::StatusOr<std::shared_ptr<graphs::ChatMessagesBuilderNode>> messages =
      graphs::ChatMessagesBuilderNode::Create("messages", messages_config);
  if (!messages.ok()) return messages.status();
  absl::StatusOr<std::shared_ptr<graphs::LLMChatNode>> chat =
      graphs::LLMChatNode::Create("chat", std::move(llm), /*stream_output=*/true, chat_config);
  if (!chat.ok()) return chat.status();
  absl::StatusOr<std::shared_ptr<graphs::TextChunkingNode>> sentences =
      graphs::TextChunkingNode::Create("sentences", std::nullopt);
  if (!sentences.ok()) return sentences.status();

  graphs::Graph graph("text_agent");
  graph.SetAsStart(*messages);
  graph.AddNode(*chat);
  graph.SetAsEnd(*sentences);
  graph.AddEdge(*messages, *chat);
  graph.AddEdge(*chat, *sentences);
  return graph.Compile();
}

}  // namespace velkara::examples
