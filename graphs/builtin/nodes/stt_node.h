#ifndef VELKARA_GRAPHS_BUILTIN_NODES_STT_NODE_H_
#define VELKARA_GRAPHS_BUILTIN_NODES_STT_NODE_H_

// A node that listens. Its input is one `Audio`, handed as it is (no check, resampling or
// trimming) to a shared recogniser, remote or local; its output is the whole transcript as one
// `Text`, the pieces joined without separator. Nodes after it never see a partial transcript.
//
// Example:
//   auto listen = STTNode::Create("listen", stt, STTNodeExecutionConfig{});
//   graph.AddEdge(listen, messages);
//
// Thread-safety: `Process` may run on any number of threads at once; the client's
// `RecognizeSpeech` is then called concurrently.

#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "graphs/node.h"
#include "graphs/schema/data_schema.h"
#include "library/speech/speech_interfaces.h"
#include "library/speech/speech_types.h"

namespace velkara::graphs {

struct STTNodeExecutionConfig {
  bool report_to_client = false;
  std::optional<NodeErrorConfig> error_config;
  // Passed with every recognition.
  SpeechRecognitionConfig speech_recognition_config;
};

class STTNode : public TypedNode<Text, Audio> {
 public:
  // A null `stt_client` stops the process (a fatal check naming "stt_client").
  static std::shared_ptr<STTNode> Create(const std::string& id,
                                         std::shared_ptr<const STTInterface> stt_client,
                                         const STTNodeExecutionConfig& config);

  STTNode(const std::string& id, std::shared_ptr<const STTInterface> stt_client,
          const STTNodeExecutionConfig& config);
  ~STTNode() override = default;

  using TypedNode::Process;
  // Waits for the whole transcript. The client's failure, or the first failed read of a piece, is
  // returned unchanged; Internal "Speech recognition produced no text" when the transcript is
  // empty; InvalidArgument "Null input for node: " + id for a null `audio`.
  absl::StatusOr<std::shared_ptr<Text>> Process(const std::shared_ptr<Audio>& audio) const override;

 private:
  const std::shared_ptr<const STTInterface> stt_client_;
  const SpeechRecognitionConfig speech_recognition_config_;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_BUILTIN_NODES_STT_NODE_H_
