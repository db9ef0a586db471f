/*
 * Turns text input into a lazy stream of sentences. `Process` brings both input kinds to one
 * `DataStream` of strings. A stream is copied, so the node reads through its own copy. A `Text` is
 * written as one piece into a `BlockingStream` that is closed at once, so its reader gets that
 * piece and then the end. `ProcessStream` records the input's reader in a `ReusableStream` and
 * builds a `SentenceStream` over it. Nothing is read until the output is pulled.
 */
#include "graphs/builtin/nodes/text_chunking_node.h"

#include <utility>

#include "graphs/builtin/nodes/internal/node_config.h"
#include "library/core/blocking_stream.h"
#include "library/core/reusable_stream.h"
#include "library/core/text_processing/sentence_stream.h"

namespace velkara::graphs {

absl::StatusOr<std::shared_ptr<TextChunkingNode>> TextChunkingNode::Create(
    const std::string& id, std::optional<NodeExecutionConfig> config) {
  return std::shared_ptr<TextChunkingNode>(new TextChunkingNode(id, std::move(config)));
}

absl::StatusOr<std::shared_ptr<DataStream<std::string>>> TextChunkingNode::Process(
    const std::shared_ptr<std::variant<Text, DataStream<std::string>>>& input) const {
  if (input == nullptr) return nodes_internal::NullInputError(id());
  if (const auto* stream = std::get_if<DataStream<std::string>>(input.get())) {
    return ProcessStream(std::make_shared<DataStream<std::string>>(*stream));
  }
  auto text = std::make_shared<library::BlockingStream<std::string>>();
  text->Write(std::string(std::get<Text>(*input).value()));
  // Closing before anyone reads lets the sentence stream see the end after the single piece,
  // instead of waiting for more.
  text->Close();
  return ProcessStream(std::make_shared<DataStream<std::string>>(std::move(text)));
}

absl::StatusOr<std::shared_ptr<DataStream<std::string>>> TextChunkingNode::ProcessStream(
    const std::shared_ptr<DataStream<std::string>>& stream) const {
  auto recorded = std::make_shared<library::ReusableStream<std::string>>(stream->stream());
  absl::StatusOr<std::shared_ptr<SentenceStream>> sentences = SentenceStream::Create(recorded);
  // Only creation of the sentence stream can fail here; read failures appear later, to the
  // output's readers.
  if (!sentences.ok()) return sentences.status();
  return std::make_shared<DataStream<std::string>>(*std::move(sentences));
}

}  // namespace velkara::graphs
