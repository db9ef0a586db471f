#ifndef VELKARA_GRAPHS_BUILTIN_NODES_TEXT_CHUNKING_NODE_H_
#define VELKARA_GRAPHS_BUILTIN_NODES_TEXT_CHUNKING_NODE_H_

// A node that turns a text, or a stream of arbitrary text pieces such as an LLM's tokens, into a
// stream of sentence-sized chunks (the sentence stream's rules). `Process` reads nothing: the input
// is read, split and passed on as readers pull chunks from the output, so the first sentence leaves
// while the rest is still being produced.
//
// Example:
//   auto chunker = TextChunkingNode::Create("sentences", std::nullopt).value();
//   graph.AddEdge(llm_node, chunker);  // Each result item is one sentence.
//
// Thread-safety: `Process` may run on any number of threads at once.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "absl/status/statusor.h"
#include "graphs/node.h"
#include "graphs/schema/data_schema.h"
#include "graphs/schema/data_stream.h"

namespace velkara::graphs {

class TextChunkingNode
    : public TypedNode<DataStream<std::string>, std::variant<Text, DataStream<std::string>>> {
 public:
  // Never fails.
  static absl::StatusOr<std::shared_ptr<TextChunkingNode>> Create(
      const std::string& id, std::optional<NodeExecutionConfig> config);

  ~TextChunkingNode() override = default;

  using TypedNode::Process;
  // InvalidArgument "Null input for node: " + id for a null input. A failed read of the input
  // reaches the readers of the output.
  absl::StatusOr<std::shared_ptr<DataStream<std::string>>> Process(
      const std::shared_ptr<std::variant<Text, DataStream<std::string>>>& input) const override;

  // The sentence chunks of `stream`'s reader.
  absl::StatusOr<std::shared_ptr<DataStream<std::string>>> ProcessStream(
      const std::shared_ptr<DataStream<std::string>>& stream) const;

 private:
  using TypedNode::TypedNode;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_BUILTIN_NODES_TEXT_CHUNKING_NODE_H_
