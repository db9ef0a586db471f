#ifndef VELKARA_GRAPHS_BUILTIN_NODES_KNOWLEDGE_NODE_H_
#define VELKARA_GRAPHS_BUILTIN_NODES_KNOWLEDGE_NODE_H_

// A node that retrieves knowledge. Its inputs are two `Text`s: the utterance to find knowledge for
// (input 0) and who said it (input 1). The node asks a shared knowledge base for the records of its
// configured collections that fit the utterance, and outputs their texts as `KnowledgeRecords`, in
// the knowledge base's order. The order of the inputs matters: the utterance is the query.
//
// Example:
//   KnowledgeExecutionConfig config;
//   config.knowledge_ids = {"knowledge/faq"};
//   auto knowledge = KnowledgeNode::Create("knowledge", client, config);
//   graph.AddEdge(utterance, knowledge);
//   graph.AddEdge(player_name, knowledge);
//
// Thread-safety: `Process` may run on any number of threads at once; the client's `GetKnowledge`
// is then called concurrently.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "graphs/node.h"
#include "graphs/schema/data_schema.h"
#include "library/primitives/knowledge/knowledge_interface.h"

namespace velkara::graphs {

struct KnowledgeExecutionConfig {
  bool report_to_client = false;
  std::optional<NodeErrorConfig> error_config = std::nullopt;
  // The collections searched on every call, passed on as they are (also when empty).
  std::vector<std::string> knowledge_ids = {};
};

class KnowledgeNode : public TypedNode<KnowledgeRecords, Text, Text> {
 public:
  // A null `knowledge_client` stops the process (a fatal check naming "knowledge_client").
  static std::shared_ptr<KnowledgeNode> Create(
      const std::string& id, std::shared_ptr<const KnowledgeInterface> knowledge_client,
      const KnowledgeExecutionConfig& config);

  KnowledgeNode(const std::string& id, std::shared_ptr<const KnowledgeInterface> knowledge_client,
                const KnowledgeExecutionConfig& config);
  ~KnowledgeNode() override = default;

  using TypedNode::Process;
  // Searches with one utterance event (speaker, utterance). The client's failure is returned
  // unchanged; InvalidArgument "Null input for node: " + id for a null input.
  absl::StatusOr<std::shared_ptr<KnowledgeRecords>> Process(
      const std::shared_ptr<Text>& utterance, const std::shared_ptr<Text>& speaker) const override;

 private:
  const std::shared_ptr<const KnowledgeInterface> knowledge_client_;
  const std::vector<std::string> knowledge_ids_;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_BUILTIN_NODES_KNOWLEDGE_NODE_H_
