/*
 * Collapses text into one `Text`. A `Text` input is copied; a `DataStream` of strings is read to
 * its end and joined by `AggregateTextStream`. `AggregateTextDataStream` handles the stream case
 * for any `BaseData` value and turns a read failure into an `Error` value. `Process` applies it to
 * a copy of the stream and turns that `Error` back into a returned status.
 */
#include "graphs/builtin/nodes/text_aggregator_node.h"

#include <utility>

#include "graphs/builtin/nodes/aggregate_text_stream.h"

namespace velkara::graphs {

std::shared_ptr<BaseData> AggregateTextDataStream(std::shared_ptr<BaseData> data) {
  const auto* stream = dynamic_cast<const DataStream<std::string>*>(data.get());
  // Anything that is not a string stream, a null pointer included, comes back as the same pointer.
  if (stream == nullptr) return data;
  absl::StatusOr<std::string> text = AggregateTextStream(stream->stream());
  if (!text.ok()) return std::make_shared<Error>(text.status());
  return std::make_shared<Text>(*std::move(text));
}

absl::StatusOr<std::shared_ptr<TextAggregatorNode>> TextAggregatorNode::Create(
    const std::string& id, std::optional<NodeExecutionConfig> config) {
  return std::shared_ptr<TextAggregatorNode>(new TextAggregatorNode(id, std::move(config)));
}

absl::StatusOr<std::shared_ptr<Text>> TextAggregatorNode::Process(
    const std::shared_ptr<std::variant<Text, DataStream<std::string>>>& input) const {
  if (input == nullptr) return absl::InvalidArgumentError("No input data provided");
  if (const auto* text = std::get_if<Text>(input.get())) {
    return std::make_shared<Text>(text->value());
  }
  // A copy reads the recorded pieces from the first one, whatever other consumers have read.
  std::shared_ptr<BaseData> result = AggregateTextDataStream(
      std::make_shared<DataStream<std::string>>(std::get<DataStream<std::string>>(*input)));
  // For a stream the helper returns either an `Error` or a new `Text`, so when it is not an
  // `Error` the static cast below is to a `Text`.
  if (const auto* error = dynamic_cast<const Error*>(result.get())) return error->status();
  return std::static_pointer_cast<Text>(result);
}

}  // namespace velkara::graphs
