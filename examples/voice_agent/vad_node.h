#ifndef VELKARA_EXAMPLES_VOICE_AGENT_VAD_NODE_H_
#define VELKARA_EXAMPLES_VOICE_AGENT_VAD_NODE_H_

// The voice agent's first node: cuts the utterance out of a stretch of audio. Speech starts where
// the voice-activity detector first hears it and ends at the first silence of at least
// `kEndOfUtteranceSilence` after that (or at the end of the audio). The utterance leaves the node
// at 16 kHz, stamped with the moment its end was found, the "VAD end" every latency of the turn is
// measured from.
//
// Example:
//   auto vad = VadNode::Create("vad", detector, {.report_to_client = true});
//   graph.SetAsStart(vad);
//   graph.AddEdge(vad, stt);
//
// Thread-safety: `Process` may run on any number of threads at once; the detector serialises its
// own calls.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "graphs/node.h"
#include "graphs/schema/data_schema.h"
#include "library/speech/speech_interfaces.h"

namespace velkara::examples {

inline constexpr int kUtteranceSampleRate = 16000;
inline constexpr std::chrono::milliseconds kEndOfUtteranceSilence{300};

// The speech of one turn, as an `Audio` any speech node accepts.
class Utterance : public graphs::Audio {
 public:
  Utterance(std::vector<float> waveform, int sample_rate,
            std::chrono::steady_clock::time_point vad_end)
      : Audio(std::move(waveform), sample_rate), vad_end_(vad_end) {}

  // When the node had found the end of the speech.
  std::chrono::steady_clock::time_point vad_end() const { return vad_end_; }

 private:
  const std::chrono::steady_clock::time_point vad_end_;
};

class VadNode : public graphs::TypedNode<Utterance, graphs::Audio> {
 public:
  // A null `detector` stops the process.
  static std::shared_ptr<VadNode> Create(const std::string& id,
                                         std::shared_ptr<VADInterface> detector,
                                         std::optional<graphs::NodeExecutionConfig> config);

  VadNode(const std::string& id, std::shared_ptr<VADInterface> detector,
          std::optional<graphs::NodeExecutionConfig> config);

  using TypedNode::Process;
  // InvalidArgument "No speech in the audio." when the detector hears none; the detector's and the
  // resampler's failures unchanged.
  absl::StatusOr<std::shared_ptr<Utterance>> Process(
      const std::shared_ptr<graphs::Audio>& audio) const override;

 private:
  // The detector's calls change its state, not what it answers; the node itself stays immutable.
  const std::shared_ptr<VADInterface> detector_;
};

}  // namespace velkara::examples

#endif  // VELKARA_EXAMPLES_VOICE_AGENT_VAD_NODE_H_
