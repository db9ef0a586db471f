#ifndef VELKARA_LIBRARY_SPEECH_VAD_LOCAL_ONNX_SILERO_VAD_H_
#define VELKARA_LIBRARY_SPEECH_VAD_LOCAL_ONNX_SILERO_VAD_H_

// Voice-activity detection with a small recurrent ONNX model of the Silero kind, on the CPU. Audio
// is cut into windows of 512 samples at 16000 Hz or 256 at 8000 Hz (the last one zero-padded); each
// window goes to the model with the recurrent state the previous window left and the sample rate,
// and counts as speech when the model's probability is strictly above the threshold. Every call
// starts from a zero state, so calls are independent of one another.
//
// Model contract, inputs by position: the window, float [1, window]; the state, float [2, 1, 128];
// the sample rate, int64 [1]. Outputs: speech probabilities (float, every element examined in
// order) and the next state (float, exactly 256 elements).
//
// Example:
//   absl::StatusOr<std::unique_ptr<OnnxSileroVad>> vad =
//       OnnxSileroVad::Create({.speech_threshold = 0.5f}, "/models/silero_vad_v5.onnx");
//   absl::StatusOr<int> first_speech = (*vad)->DetectVoiceActivity(audio, std::nullopt);
//
// Thread-safety: one detector may be shared between threads; each call holds the detector's lock
// from start to end, so concurrent calls run one after another.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "library/core/local_model/local_model_interface.h"
#include "library/speech/speech_interfaces.h"
#include "library/speech/speech_types.h"

namespace velkara::library {

class OnnxSileroVad : public VADInterface {
 public:
  static constexpr std::size_t kStateSize = 256;
  static constexpr int kSampleRate16k = 16000;
  static constexpr int kSampleRate8k = 8000;
  static constexpr std::size_t kWindowSize16k = 512;
  static constexpr std::size_t kWindowSize8k = 256;

  // Loads the model at `model_path` on the CPU; the model factory's failures are returned
  // unchanged.
  static absl::StatusOr<std::unique_ptr<OnnxSileroVad>> Create(
      const VoiceActivityDetectionConfig& default_config, const std::string& model_path);

  // `model` must not be null. `default_config` applies to calls that give no settings.
  OnnxSileroVad(std::unique_ptr<const LocalModelInterface> model,
                VoiceActivityDetectionConfig default_config);

  // The CPU only; no model id.
  ModelProperties model_properties() const override;

  // The sample index of the first speech in `audio`, or -1. Fails with InvalidArgument for a sample
  // rate other than 16000 or 8000 (unless the audio is empty), for audio of more than 2147483647
  // samples, and for a model that breaks the contract; a model failure is returned as it is.
  absl::StatusOr<int> DetectVoiceActivity(const AudioChunk& audio, OptionalConfig config) override;

  // The silent [first, end) sample ranges of [begin, end), in increasing order: the stretches
  // outside every window that holds speech. Fails as `DetectVoiceActivity` does.
  absl::StatusOr<std::vector<std::pair<int, int>>> DetectSilence(
      std::vector<float>::const_iterator begin, std::vector<float>::const_iterator end,
      int sample_rate, OptionalConfig config) override;

 private:
  // Called once per window with the model's answer (the index of the first speech probability in
  // the window, or -1) and the window's [start, end) in the audio; returns false to stop.
  using WindowCallback = std::function<bool(int result, std::size_t start, std::size_t end)>;

  // Walks the windows of [begin, end) under the lock, from a zero state. Empty audio is OK at once,
  // without a model call or a look at the sample rate.
  absl::Status ProcessAudio(std::vector<float>::const_iterator begin,
                            std::vector<float>::const_iterator end, int sample_rate,
                            OptionalConfig config, const WindowCallback& callback);

  // Runs the model once on `window_`.
  absl::StatusOr<int> Iterate(const VoiceActivityDetectionConfig& config, int sample_rate)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  void ResetState() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  const std::unique_ptr<const LocalModelInterface> model_;
  const VoiceActivityDetectionConfig default_config_;
  std::vector<float> state_ ABSL_GUARDED_BY(mutex_);
  const std::vector<std::int64_t> state_shape_;
  const std::vector<std::int64_t> sample_rate_shape_;
  std::vector<float> window_ ABSL_GUARDED_BY(mutex_);
  std::mutex mutex_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_VAD_LOCAL_ONNX_SILERO_VAD_H_
