#ifndef VELKARA_EXAMPLES_TEXT_AGENT_TEXT_AGENT_GRAPH_H_
#define VELKARA_EXAMPLES_TEXT_AGENT_TEXT_AGENT_GRAPH_H_

// The text agent as one graph: messages -> chat -> sentences. `messages` builds the chat messages
// from the system prompt and the input's "question", `chat` answers them as a token stream and
// `sentences` (the end node) passes the answer on sentence by sentence while it is still being
// generated.
//
// Example:
//   LLMChatNodeExecutionConfig chat;
//   chat.text_generation_config.max_new_tokens = 96;
//   auto graph = BuildTextAgentGraph(llm, "Answer briefly.", chat);
//   executor->Execute(std::make_shared<graphs::Json>(json{{"question", "Hi?"}}), id);
//
// Thread-safety: a plain function; the LLM must be usable from several threads.

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "graphs/builtin/nodes/llm_chat_node.h"
#include "graphs/compiled_graph.h"
#include "library/llm/llm_interface.h"

namespace velkara::examples {

absl::StatusOr<std::unique_ptr<graphs::CompiledGraph>> BuildTextAgentGraph(
    std::shared_ptr<const LLMInterface> llm, const std::string& system_prompt,
    const graphs::LLMChatNodeExecutionConfig& chat_config);

}  // namespace velkara::examples

#endif  // VELKARA_EXAMPLES_TEXT_AGENT_TEXT_AGENT_GRAPH_H_
