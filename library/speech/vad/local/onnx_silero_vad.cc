/*
 * Detects speech by passing fixed-size windows of audio, one after another, through a recurrent
 * model on the CPU. Both public queries go through ProcessAudio. It checks the rate and the
 * length, takes the lock, zeroes the state, copies each window into the shared buffer and calls
 * Iterate, then hands each answer to a callback that decides whether to go on. Iterate wraps the
 * window, the state and the rate as tensors and runs the model. It checks the two outputs, copies
 * the new state back into state_ for the next window, and scans the probabilities against the
 * threshold.
 */
#include "library/speech/vad/local/onnx_silero_vad.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "absl/strings/str_cat.h"
#include "library/backends/onnx/local_model_factory.h"
#include "library/common/logging.h"
#include "library/core/local_model/tensor.h"

namespace velkara::library {
namespace {

// Iterate checks that Forward returned exactly this many outputs, the probabilities and the next
// state, before it reads either one.
constexpr int kOutputCount = 2;
// Sample positions are reported as ints.
constexpr std::size_t kMaxSamples = static_cast<std::size_t>(std::numeric_limits<int>::max());

}  // namespace

absl::StatusOr<std::unique_ptr<OnnxSileroVad>> OnnxSileroVad::Create(
    const VoiceActivityDetectionConfig& default_config, const std::string& model_path) {
  VLOG(1) << "OnnxSileroVad::Create: Creating ONNX Silero VAD.";
  // The device is fixed to the CPU, which matches what model_properties reports.
  absl::StatusOr<std::unique_ptr<const LocalModelInterface>> model =
      LocalModelFactory().CreateLocalModel({.model_path = model_path, .device = DeviceType::kCPU});
  if (!model.ok()) return model.status();
  return std::make_unique<OnnxSileroVad>(std::move(*model), default_config);
}

OnnxSileroVad::OnnxSileroVad(std::unique_ptr<const LocalModelInterface> model,
                             VoiceActivityDetectionConfig default_config)
    : model_(std::move(model)),
      default_config_(default_config),
      state_shape_{2, 1, 128},
      sample_rate_shape_{1} {
  // A null model aborts here, so every later call can use model_ without checking it.
  CHECK(model_ != nullptr) << "model";
  VLOG(1) << "OnnxSileroVad: Successfully created ONNX Silero VAD with state size: " << kStateSize
          << " and window sizes: 8k=" << kWindowSize8k << ", 16k=" << kWindowSize16k << ".";
  // state_ is guarded by mutex_, so it is written under the lock even here; its 2 × 1 × 128 = 256
  // zeros match state_shape_.
  std::lock_guard<std::mutex> lock(mutex_);
  state_.assign(kStateSize, 0.0f);
}

ModelProperties OnnxSileroVad::model_properties() const {
  return ModelProperties{.supported_devices = {DeviceType::kCPU}, .model_id = ""};
}

absl::StatusOr<int> OnnxSileroVad::DetectVoiceActivity(const AudioChunk& audio,
                                                       OptionalConfig config) {
  // -1 remains the answer when no window holds speech, and also for empty audio, where the
  // callback never runs.
  int result = -1;
  absl::Status status =
      ProcessAudio(audio.data.begin(), audio.data.end(), audio.sample_rate, config,
                   [&result](int window_result, std::size_t start, std::size_t /*end*/) {
                     // Returning true moves on to the next window.
                     if (window_result == -1) return true;
                     // Iterate's index is relative to the window, so the window's start is added:
                     // speech at index 188 of the second 16 kHz window gives 512 + 188 = 700.
                     result = static_cast<int>(start) + window_result;
                     VLOG(1) << "OnnxSileroVad::DetectVoiceActivity: Speech detected at sample "
                             << result << ".";
                     // Returning false stops ProcessAudio, so later windows are never sent to the
                     // model.
                     return false;
                   });
  if (!status.ok()) return status;
  return result;
}

absl::StatusOr<std::vector<std::pair<int, int>>> OnnxSileroVad::DetectSilence(
    std::vector<float>::const_iterator begin, std::vector<float>::const_iterator end,
    int sample_rate, OptionalConfig config) {
  std::vector<std::pair<int, int>> silences;
  // The end of the latest speech window, which is where the next possible silence begins.
  int last = 0;
  absl::Status status =
      ProcessAudio(begin, end, sample_rate, config,
                   [&](int window_result, std::size_t window_start, std::size_t window_end) {
                     // A silent window adds nothing yet; it is covered later, either by the gap
                     // before the next speech window or by the tail.
                     if (window_result == -1) return true;
                     const int start = static_cast<int>(window_start);
                     // A range is added only when silent windows lie between two speech windows,
                     // so neighbouring speech windows leave no empty range; speech only in [512,
                     // 1024) of 1536 samples gives (0, 512) here, then last = 1024.
                     if (last < start) silences.emplace_back(last, start);
                     last = static_cast<int>(window_end);
                     return true;
                   });
  if (!status.ok()) return status;
  // For empty audio both n and last are 0, so no tail is added; otherwise the tail runs from the
  // last speech window to the end, as in (1024, 1536).
  const int n = static_cast<int>(std::distance(begin, end));
  if (last < n) silences.emplace_back(last, n);
  return silences;
}

absl::Status OnnxSileroVad::ProcessAudio(std::vector<float>::const_iterator begin,
                                         std::vector<float>::const_iterator end, int sample_rate,
                                         OptionalConfig config, const WindowCallback& callback) {
  // This comes before the rate check, so empty audio at any rate succeeds without the lock or a
  // model call.
  if (begin == end) {
    VLOG(2) << "OnnxSileroVad::ProcessAudio: Empty audio chunk.";
    return absl::OkStatus();
  }
  // A per-call config applies to this call only; default_config_ is never changed.
  const VoiceActivityDetectionConfig& settings =
      config.has_value() ? config->get() : default_config_;
  std::size_t window_size = 0;
  if (sample_rate == kSampleRate16k) {
    window_size = kWindowSize16k;
  } else if (sample_rate == kSampleRate8k) {
    window_size = kWindowSize8k;
  } else {
    return absl::InvalidArgumentError(absl::StrCat("Sample rate must be ", kSampleRate16k, " or ",
                                                   kSampleRate8k, ", got: ", sample_rate, "."));
  }
  const auto n = static_cast<std::size_t>(std::distance(begin, end));
  // Sample positions are later cast to int, so longer audio is refused before any model call.
  if (n > kMaxSamples) {
    return absl::InvalidArgumentError(absl::StrCat("Audio of ", n, " samples is too long: at most ",
                                                   kMaxSamples, " samples are supported."));
  }
  // Ceiling division: 1000 samples at 16 kHz give (1000 + 511) / 512 = 2 windows, the second
  // holding 488 samples and 24 zeros.
  const std::size_t windows = (n + window_size - 1) / window_size;
  VLOG(2) << "OnnxSileroVad::ProcessAudio: Processing audio chunk of size " << n
          << " with sample rate " << sample_rate << ", window size " << window_size << ", and "
          << windows << " chunks.";

  // state_ and window_ belong to this call until it returns, so concurrent calls on one detector
  // run one at a time.
  std::lock_guard<std::mutex> lock(mutex_);
  // Zeroing the state makes each call independent of earlier calls on the same detector.
  ResetState();
  // window_ is reused across calls; resizing covers a switch between 256 and 512 samples.
  window_.resize(window_size);
  for (std::size_t k = 0; k < windows; ++k) {
    const std::size_t start = k * window_size;
    const std::size_t stop = std::min(n, start + window_size);
    // filled points just past the copied samples; only the last window can be short, and its tail
    // is zeroed so the model always gets a full window.
    const auto filled = std::copy(begin + static_cast<std::ptrdiff_t>(start),
                                  begin + static_cast<std::ptrdiff_t>(stop), window_.begin());
    std::fill(filled, window_.end(), 0.0f);
    // A model or contract error ends the walk at once; callbacks for earlier windows have already
    // run.
    absl::StatusOr<int> result = Iterate(settings, sample_rate);
    if (!result.ok()) return result.status();
    // stop is clamped to n, so the last window reports its real end and not the padded one.
    if (!callback(*result, start, stop)) return absl::OkStatus();
  }
  return absl::OkStatus();
}

absl::StatusOr<int> OnnxSileroVad::Iterate(const VoiceActivityDetectionConfig& config,
                                           int sample_rate) {
  VLOG(2) << "OnnxSileroVad::Iterate: Processing chunk of size " << window_.size()
          << " with sample rate " << sample_rate << ".";
  // The model takes the rate as an int64 tensor, so it is widened here.
  const std::int64_t rate = sample_rate;
  // The order here is the order the model reads its inputs by position; a failure to build any
  // tensor is returned before the model runs.
  absl::StatusOr<std::unique_ptr<Tensor>> tensors[] = {
      Tensor::Create("input_tensor", {1, static_cast<std::int64_t>(window_.size())},
                     DataType::kFloat32, window_.data(), false),
      Tensor::Create("state_tensor", state_shape_, DataType::kFloat32, state_.data(), false),
      Tensor::Create("sr_tensor", sample_rate_shape_, DataType::kInt64, &rate, false)};
  std::vector<std::unique_ptr<TensorInterface>> inputs;
  inputs.reserve(std::size(tensors));
  for (absl::StatusOr<std::unique_ptr<Tensor>>& tensor : tensors) {
    if (!tensor.ok()) return tensor.status();
    inputs.push_back(std::move(*tensor));
  }

  absl::StatusOr<std::vector<std::unique_ptr<TensorInterface>>> outputs = model_->Forward(inputs);
  if (!outputs.ok()) return outputs.status();
  if (outputs->size() != kOutputCount) {
    return absl::InvalidArgumentError(
        absl::StrCat("VAD model expected 2 outputs, but got ", outputs->size(), "."));
  }
  // The outputs are taken by position: first the probabilities, then the next state.
  const TensorInterface& probabilities = *(*outputs)[0];
  const TensorInterface& next_state = *(*outputs)[1];
  // Both outputs are read as 32-bit floats; any other element type would be misread, or read past
  // the end of a narrower buffer.
  if (probabilities.type() != DataType::kFloat32 || next_state.type() != DataType::kFloat32) {
    return absl::InvalidArgumentError("VAD model outputs must hold 32-bit floats.");
  }
  // The size is checked first because exactly kStateSize floats are copied from this output.
  if (next_state.numel() != kStateSize) {
    return absl::InvalidArgumentError(absl::StrCat("VAD model expected state size ", kStateSize,
                                                   ", but got ", next_state.numel(), "."));
  }
  // state_ is replaced only after every check has passed, and the next window's state tensor is
  // built from it.
  const auto* state = static_cast<const float*>(next_state.GetRawData());
  std::copy(state, state + kStateSize, state_.begin());

  const auto* probability = static_cast<const float*>(probabilities.GetRawData());
  // The first value strictly above the threshold wins; NaN never compares greater, so it never
  // counts as speech. One value per window yields 0 or -1, and one per sample yields that sample's
  // offset in the window.
  for (std::uint64_t i = 0; i < probabilities.numel(); ++i) {
    if (probability[i] > config.speech_threshold) {
      VLOG(2) << "OnnxSileroVad::Iterate: Speech detected at index " << i << " with threshold "
              << config.speech_threshold << ".";
      return static_cast<int>(i);
    }
  }
  VLOG(2) << "OnnxSileroVad::Iterate: No speech detected.";
  return -1;
}

void OnnxSileroVad::ResetState() {
  VLOG(2) << "OnnxSileroVad::ResetState: Resetting state.";
  // Only the values change; state_ keeps the 256 elements set in the constructor.
  std::fill(state_.begin(), state_.end(), 0.0f);
}

}  // namespace velkara::library
