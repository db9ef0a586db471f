#ifndef VELKARA_GRAPHS_BUILTIN_NODES_MEMORY_RETRIEVE_NODE_H_
#define VELKARA_GRAPHS_BUILTIN_NODES_MEMORY_RETRIEVE_NODE_H_

// A node that recalls what the conversation memory holds about the latest utterance. Its inputs are
// the dialogue so far (`EventHistory`), the `MemoryState` to search, the latest utterance and its
// speaker (two `Text`s). The pair is appended to a copy of the history when both texts are
// non-empty; the shared memory then searches the snapshot for the last utterance of that list. The
// output is the remembered texts as `KnowledgeRecords`, in the memory's order.
//
// Example:
//   auto recall = MemoryRetrieveNode::Create("recall", memory, std::nullopt);
//   // Inputs: history, state, player's text, player's name.
//
// Thread-safety: `Process` may run on any number of threads at once; the memory's `GetMemory` is
// then called concurrently.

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
#include "library/primitives/knowledge/knowledge_records.h"
#include "library/primitives/memory/memory_interface.h"

namespace velkara::graphs {

// How a host describes the memory behind a retrieve node; the node itself does not read it.
struct MemoryRetrieveNodeCreationConfig {
  LLMCreationConfig llm_config;
  TextEmbedderCreationConfig embedder_config;
};

// Retrieval settings a host keeps beside a retrieve node; the node itself does not read them (the
// memory applies its own).
struct MemoryRetrieveNodeExecutionConfig {
  bool report_to_client = false;
  std::optional<NodeErrorConfig> error_config;
  RetrievalConfig retrieval_config;
  bool return_rolling_summary = false;
};

class MemoryRetrieveNode
    : public TypedNode<KnowledgeRecords, EventHistory, MemoryState, Text, Text> {
 public:
  // A null `memory` stops the process (a fatal check naming "memory_client").
  static std::shared_ptr<MemoryRetrieveNode> Create(const std::string& id,
                                                    std::shared_ptr<const MemoryInterface> memory,
                                                    std::optional<NodeExecutionConfig> config);

  MemoryRetrieveNode(const std::string& id, std::shared_ptr<const MemoryInterface> memory,
                     std::optional<NodeExecutionConfig> config);
  ~MemoryRetrieveNode() override = default;

  using TypedNode::Process;
  // The memory's failure is returned unchanged; InvalidArgument "Null input for node: " + id for a
  // null input.
  absl::StatusOr<std::shared_ptr<KnowledgeRecords>> Process(
      const std::shared_ptr<EventHistory>& history, const std::shared_ptr<MemoryState>& state,
      const std::shared_ptr<Text>& utterance, const std::shared_ptr<Text>& speaker) const override;

 private:
  const std::shared_ptr<const MemoryInterface> memory_client_;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_BUILTIN_NODES_MEMORY_RETRIEVE_NODE_H_
