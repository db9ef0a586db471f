#ifndef VELKARA_GRAPHS_BUILTIN_NODES_MEMORY_UPDATE_NODE_H_
#define VELKARA_GRAPHS_BUILTIN_NODES_MEMORY_UPDATE_NODE_H_

// A node that advances the conversation memory by one turn. Its inputs are the dialogue so far
// (`EventHistory`), the current `MemoryState`, two new utterances and their speakers (four `Text`s:
// utterance 1, utterance 2, speaker 1, speaker 2). Each pair whose speaker and utterance are both
// non-empty is appended, in that order, to a copy of the history; the shared memory then updates
// the snapshot from it. The output is a new `MemoryState`; the inputs are never changed, so the
// graph or the host feeds the output back as the next turn's state.
//
// Example:
//   auto update = MemoryUpdateNode::Create("remember", memory, std::nullopt);
//   // Inputs: history, state, player's text, agent's text, player's name, agent's name.
//
// Thread-safety: `Process` may run on any number of threads at once; the memory's `UpdateMemory`
// is then called concurrently.

#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "graphs/node.h"
#include "graphs/schema/data_schema.h"
#include "graphs/schema/event_history.h"
#include "graphs/schema/memory_state.h"
#include "library/embeddings/text_embedder/text_embedder_factory.h"
#include "library/llm/llm_interface.h"
#include "library/primitives/memory/memory_interface.h"

namespace velkara::graphs {

// How a host describes the memory behind an update node; the node itself does not read it.
struct MemoryUpdateNodeCreationConfig {
  LLMCreationConfig llm_config;
  TextEmbedderCreationConfig embedder_config;
  MemoryUpdateConfig memory_update_config;
};

class MemoryUpdateNode
    : public TypedNode<MemoryState, EventHistory, MemoryState, Text, Text, Text, Text> {
 public:
  // A null `memory` stops the process (a fatal check naming "memory_client").
  static std::shared_ptr<MemoryUpdateNode> Create(const std::string& id,
                                                  std::shared_ptr<const MemoryInterface> memory,
                                                  std::optional<NodeExecutionConfig> config);

  MemoryUpdateNode(const std::string& id, std::shared_ptr<const MemoryInterface> memory,
                   std::optional<NodeExecutionConfig> config);
  ~MemoryUpdateNode() override = default;

  using TypedNode::Process;
  // The memory's failure is returned unchanged; InvalidArgument "Null input for node: " + id for a
  // null input.
  absl::StatusOr<std::shared_ptr<MemoryState>> Process(
      const std::shared_ptr<EventHistory>& history, const std::shared_ptr<MemoryState>& state,
      const std::shared_ptr<Text>& first_utterance, const std::shared_ptr<Text>& second_utterance,
      const std::shared_ptr<Text>& first_speaker,
      const std::shared_ptr<Text>& second_speaker) const override;

 private:
  const std::shared_ptr<const MemoryInterface> memory_client_;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_BUILTIN_NODES_MEMORY_UPDATE_NODE_H_
