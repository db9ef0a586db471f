#ifndef VELKARA_GRAPHS_BUILTIN_NODES_TTS_NODE_H_
#define VELKARA_GRAPHS_BUILTIN_NODES_TTS_NODE_H_

// A node that speaks. Its input is a `Text` or a stream of text chunks (usually the sentences of an
// LLM reply, as the chunking node cuts them), and optionally a `Text` instruction passed with every
// chunk's synthesis. It returns at once a `DataStream<TTSOutput>` with one result per chunk, in
// chunk order, synthesised in the background by a `TTSStreamReader` while later chunks are still
// being produced. The node never splits text itself: a `Text` is one chunk.
//
// Example:
//   TTSNodeExecutionConfig config;
//   config.voice.speaker_id = "Cora";
//   auto speech = TTSNode::Create("speech", tts, config);
//   graph.AddEdge(sentences, speech);
//
// Thread-safety: `Process` may run on any number of threads at once; the client's
// `SynthesizeSpeech` is then called from several reader threads at once.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "absl/status/statusor.h"
#include "graphs/node.h"
#include "graphs/schema/data_schema.h"
#include "graphs/schema/data_stream.h"
#include "library/speech/speech_interfaces.h"
#include "library/speech/speech_types.h"

namespace velkara::graphs {

struct TTSNodeExecutionConfig {
  bool report_to_client = false;
  std::optional<NodeErrorConfig> error_config;
  // Used for every chunk.
  Voice voice;
  // Passed with every chunk's synthesis.
  SpeechSynthesisConfig synthesis_config;
};

class TTSNode : public TypedNode<DataStream<TTSOutput>, std::variant<Text, DataStream<std::string>>,
                                 std::optional<Text>> {
 public:
  // A null `tts_client` stops the process (a fatal check naming "tts_client").
  static std::shared_ptr<TTSNode> Create(const std::string& id,
                                         std::shared_ptr<const TTSInterface> tts_client,
                                         const TTSNodeExecutionConfig& config);

  TTSNode(const std::string& id, std::shared_ptr<const TTSInterface> tts_client,
          const TTSNodeExecutionConfig& config);
  ~TTSNode() override = default;

  using TypedNode::Process;
  // Returns without waiting for any synthesis; failures of reading or synthesis reach the readers
  // of the result. InvalidArgument "Null input for node: " + id for a null `text`; Internal
  // "Failed to start the synthesis thread: ..." when no thread can be had.
  absl::StatusOr<std::shared_ptr<DataStream<TTSOutput>>> Process(
      const std::shared_ptr<std::variant<Text, DataStream<std::string>>>& text,
      const std::shared_ptr<std::optional<Text>>& instruction) const override;

 private:
  const std::shared_ptr<const TTSInterface> tts_client_;
  const Voice voice_;
  const SpeechSynthesisConfig synthesis_config_;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_BUILTIN_NODES_TTS_NODE_H_
