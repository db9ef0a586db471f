/*
 * Turns one `Audio` into one `Text` with a single call to the shared recogniser. `Create` only
 * logs and builds the node. The constructor takes the shared node settings from the execution
 * config and keeps the recognition config, which `Process` passes by reference on every call.
 * `Process` hands the waveform and sample rate to `RecognizeSpeech`, reads the returned stream of
 * pieces to its end with `JoinTextStream` and refuses an empty transcript, so later nodes never
 * get an empty `Text`.
 */
#include "graphs/builtin/nodes/stt_node.h"

#include <functional>
#include <utility>

#include "graphs/builtin/nodes/internal/node_config.h"
#include "library/common/logging.h"
#include "library/core/join_text_stream.h"

namespace velkara::graphs {

std::shared_ptr<STTNode> STTNode::Create(const std::string& id,
                                         std::shared_ptr<const STTInterface> stt_client,
                                         const STTNodeExecutionConfig& config) {
  VLOG(1) << "STTNode::Create: Creating node with ID: " << id;
  return std::make_shared<STTNode>(id, std::move(stt_client), config);
}

STTNode::STTNode(const std::string& id, std::shared_ptr<const STTInterface> stt_client,
                 const STTNodeExecutionConfig& config)
    : TypedNode(id, nodes_internal::SliceConfig(config)),
      stt_client_(std::move(stt_client)),
      speech_recognition_config_(config.speech_recognition_config) {
  // Checked here, once, so that `Process` can call the client without a null test.
  CHECK(stt_client_ != nullptr) << "stt_client";
}

absl::StatusOr<std::shared_ptr<Text>> STTNode::Process(const std::shared_ptr<Audio>& audio) const {
  if (audio == nullptr) {
    return nodes_internal::NullInputError(id());
  }
  AudioChunk chunk{.data = audio->waveform(), .sample_rate = audio->sample_rate()};
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> pieces =
      stt_client_->RecognizeSpeech(std::move(chunk), std::cref(speech_recognition_config_));
  if (!pieces.ok()) return pieces.status();
  // Blocks until the recogniser's stream ends; a failed read stops the join, and its status is
  // returned.
  absl::StatusOr<std::string> transcript = JoinTextStream(**pieces);
  if (!transcript.ok()) return transcript.status();
  if (transcript->empty()) return absl::InternalError("Speech recognition produced no text");
  return std::make_shared<Text>(*std::move(transcript));
}

}  // namespace velkara::graphs
