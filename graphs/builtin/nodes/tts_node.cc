/*
 * Builds the speech node and adapts its input for a `TTSStreamReader`, which does the synthesis
 * and is returned wrapped as the node's output stream. `Process` turns either kind of text input
 * into one `InputStream<std::string>`. A stream input gets its own reader. A single `Text` becomes
 * a one-chunk stream. An instruction, when present, is copied out as plain text and used for every
 * chunk.
 */
#include "graphs/builtin/nodes/tts_node.h"

#include <utility>

#include "graphs/builtin/nodes/internal/node_config.h"
#include "graphs/builtin/transforms/tts_stream_reader.h"
#include "library/common/logging.h"
#include "library/core/blocking_stream.h"

namespace velkara::graphs {

std::shared_ptr<TTSNode> TTSNode::Create(const std::string& id,
                                         std::shared_ptr<const TTSInterface> tts_client,
                                         const TTSNodeExecutionConfig& config) {
  VLOG(1) << "TTSNode::Create: Creating node with ID: " << id;
  return std::make_shared<TTSNode>(id, std::move(tts_client), config);
}

TTSNode::TTSNode(const std::string& id, std::shared_ptr<const TTSInterface> tts_client,
                 const TTSNodeExecutionConfig& config)
    : TypedNode(id, nodes_internal::SliceConfig(config)),
      tts_client_(std::move(tts_client)),
      voice_(config.voice),
      synthesis_config_(config.synthesis_config) {
  // Both `Create` and direct construction end here, so a null client aborts the process instead of
  // yielding a status.
  CHECK(tts_client_ != nullptr) << "tts_client";
}

absl::StatusOr<std::shared_ptr<DataStream<TTSOutput>>> TTSNode::Process(
    const std::shared_ptr<std::variant<Text, DataStream<std::string>>>& text,
    const std::shared_ptr<std::optional<Text>>& instruction) const {
  if (text == nullptr) {
    return nodes_internal::NullInputError(id());
  }
  std::shared_ptr<InputStream<std::string>> text_stream;
  if (const auto* stream = std::get_if<DataStream<std::string>>(text.get())) {
    // A reader of our own that replays the shared stream from its first chunk.
    text_stream = DataStream<std::string>(*stream).stream();
  } else {
    // A single `Text` goes into a fresh stream, so the reader handles both input kinds the same
    // way.
    auto single = std::make_shared<library::BlockingStream<std::string>>();
    single->Write(std::string(std::get<Text>(*text).value()));
    // Closing right after the one write lets the reader see that chunk and then the end, without
    // waiting for a producer.
    single->Close();
    text_stream = single;
  }
  std::optional<std::string> instruction_text;
  if (instruction != nullptr && instruction->has_value()) {
    instruction_text = (*instruction)->value();
  }
  absl::StatusOr<std::unique_ptr<TTSStreamReader>> reader = TTSStreamReader::Create(
      std::move(text_stream), tts_client_, voice_, synthesis_config_, std::move(instruction_text));
  // Only failures to start the reader, such as being refused a synthesis thread, come back from
  // `Process`; later failures arrive as items of the returned stream.
  if (!reader.ok()) return reader.status();
  return std::make_shared<DataStream<TTSOutput>>(
      std::shared_ptr<InputStream<TTSOutput>>(*std::move(reader)));
}

}  // namespace velkara::graphs
