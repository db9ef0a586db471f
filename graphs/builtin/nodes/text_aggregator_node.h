#ifndef VELKARA_GRAPHS_BUILTIN_NODES_TEXT_AGGREGATOR_NODE_H_
#define VELKARA_GRAPHS_BUILTIN_NODES_TEXT_AGGREGATOR_NODE_H_

// A node that turns text arriving piece by piece into one whole `Text`: a `Text` input passes
// through as a copy, a text stream is read to its end (through its own replay, so other consumers
// of the stream are not disturbed) and joined. It blocks its worker until the stream ends.
//
// Example:
//   auto whole = TextAggregatorNode::Create("whole_reply", std::nullopt).value();
//   graph.AddEdge(llm_node, whole);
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

// A `Text` holding the joined pieces when `data` is a `DataStream<std::string>` (an `Error` holding
// the status of a failed read); any other value, null included, is returned unchanged.
std::shared_ptr<BaseData> AggregateTextDataStream(std::shared_ptr<BaseData> data);

class TextAggregatorNode : public TypedNode<Text, std::variant<Text, DataStream<std::string>>> {
 public:
  // Never fails.
  static absl::StatusOr<std::shared_ptr<TextAggregatorNode>> Create(
      const std::string& id, std::optional<NodeExecutionConfig> config);

  ~TextAggregatorNode() override = default;

  using TypedNode::Process;
  // InvalidArgument "No input data provided" for a null input; a failed read of the stream is
  // returned unchanged.
  absl::StatusOr<std::shared_ptr<Text>> Process(
      const std::shared_ptr<std::variant<Text, DataStream<std::string>>>& input) const override;

 private:
  using TypedNode::TypedNode;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_BUILTIN_NODES_TEXT_AGGREGATOR_NODE_H_
