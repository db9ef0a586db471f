/*
 * Resamples the input to 16 kHz and asks the detector where speech starts. It then scans the
 * silences after that point for the first long one and copies the speech in between into an
 * Utterance.
 */
#include "examples/voice_agent/vad_node.h"

#include <utility>

#include "library/common/audio_utils.h"
#include "library/common/logging.h"

namespace velkara::examples {

std::shared_ptr<VadNode> VadNode::Create(const std::string& id,
                                         std::shared_ptr<VADInterface> detector,
                                         std::optional<graphs::NodeExecutionConfig> config) {
  return std::make_shared<VadNode>(id, std::move(detector), std::move(config));
}

VadNode::VadNode(const std::string& id, std::shared_ptr<VADInterface> detector,
                 std::optional<graphs::NodeExecutionConfig> config)
    : TypedNode(id, std::move(config)), detector_(std::move(detector)) {
  CHECK(detector_ != nullptr) << "detector";
}

absl::StatusOr<std::shared_ptr<Utterance>> VadNode::Process(
    const std::shared_ptr<graphs::Audio>& audio) const {
  if (audio == nullptr || audio->waveform().empty()) {
    return absl::InvalidArgumentError("No speech in the audio.");
  }
  AudioChunk chunk{.data = audio->waveform(), .sample_rate = audio->sample_rate()};
  // The resampling happens in place on the copied samples. The rate is updated only after it
  // succeeds, so the detector always sees data and rate that agree.
  if (absl::Status resampled = Resample(chunk.sample_rate, kUtteranceSampleRate, &chunk.data);
      !resampled.ok()) {
    return resampled;
  }
  chunk.sample_rate = kUtteranceSampleRate;
  absl::StatusOr<int> start = detector_->DetectVoiceActivity(chunk, std::nullopt);
  if (!start.ok()) return start.status();
  // A negative start is how the detector reports that it found no speech; it is not an error
  // status.
  if (*start < 0) return absl::InvalidArgumentError("No speech in the audio.");

  absl::StatusOr<std::vector<std::pair<int, int>>> silences = detector_->DetectSilence(
      chunk.data.cbegin() + *start, chunk.data.cend(), kUtteranceSampleRate, std::nullopt);
  if (!silences.ok()) return silences.status();
  // At 16000 Hz and 300 ms this is 16000 * 300 / 1000 = 4800 samples.
  const int min_silence =
      static_cast<int>(kUtteranceSampleRate * kEndOfUtteranceSilence.count() / 1000);
  // Ranges are relative to `start`; a short pause inside the utterance does not end it.
  size_t end = chunk.data.size();
  for (const auto& [first, last] : *silences) {
    // The detector starts afresh at `start`, so it may judge the first window differently.
    if (first > 0 && last - first >= min_silence) {
      end = static_cast<size_t>(*start + first);
      break;
    }
  }
  // The timestamp is taken before the samples are copied, so the copy does not count toward
  // latency measured from it.
  const auto vad_end = std::chrono::steady_clock::now();
  VLOG(1) << "VadNode::Process: Utterance from sample " << *start << " to " << end << " at "
          << kUtteranceSampleRate << " Hz.";
  std::vector<float> speech(chunk.data.begin() + *start, chunk.data.begin() + end);
  return std::make_shared<Utterance>(std::move(speech), kUtteranceSampleRate, vad_end);
}

}  // namespace velkara::examples
