#ifndef VELKARA_LIBRARY_SPEECH_STT_LOCAL_WHISPER_CPP_CLIENT_H_
#define VELKARA_LIBRARY_SPEECH_STT_LOCAL_WHISPER_CPP_CLIENT_H_

// Speech recognition on the host through whisper.cpp. The client holds one loaded model; each
// `RecognizeSpeech` brings the audio to 16 kHz, computes its spectrogram, encodes the first
// 30-second window and returns an `AsrLocalTextStreamReader` that decodes the transcript greedily,
// one token per item, as the consumer pulls (later windows are encoded as decoding reaches them).
//
// Example:
//   absl::StatusOr<std::unique_ptr<WhisperCppClient>> stt =
//       WhisperCppClient::Create("/models/ggml-base.en.bin", DeviceType::kCPU, {});
//   auto transcript = (*stt)->RecognizeSpeech({.data = samples, .sample_rate = 48000}, {});
//
// Every whisper.cpp call uses a thread count chosen from the model's size and the processors this
// process may use.
//
// Decoding states are kept, up to a bound: a recognition takes an idle one, or makes one when none
// is idle, and gives it back when its stream is destroyed. A state holds whisper.cpp's key-value
// caches, compute buffers and schedulers, about half a gigabyte for the usual models, so the client
// keeps at most `idle_decoder_limit()` idle states and frees the least recently used beyond that.
// The bound is the number of recognitions that can compute at once, the processors this process
// may use divided by the threads each whisper.cpp call takes (at least 1): more recognitions than
// that only share the processors, so a state kept for them would serve a rare burst at the cost of
// its memory for the client's whole life. A burst makes fresh states, and they are freed when it
// has passed. A state whose whisper.cpp call failed is freed instead of kept.
//
// Thread-safety: thread-safe; each recognition decodes on a state no other recognition uses while
// its stream lives. A client must outlive every stream it returned.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "library/speech/speech_interfaces.h"
#include "library/speech/stt/local/whisper_decoder.h"

struct whisper_context;
struct whisper_context_params;

namespace velkara::library {

class WhisperCppClient : public STTInterface {
 public:
  // Makes a decoder over the model's context; the client keeps it for later recognitions.
  using DecoderFactory =
      std::function<absl::StatusOr<std::unique_ptr<WhisperDecoder>>(whisper_context* context)>;

  // Loads the model at `model_path` for `device`: GPU use off for the CPU, on for CUDA (its index
  // the CUDA device) and Metal; flash attention on. Fails with InvalidArgument
  // "Unsupported device for local STT: <device>" for another device type, before the file is
  // opened, and with Internal "Failed to initialize Whisper model." when the model cannot be
  // loaded.
  static absl::StatusOr<std::unique_ptr<WhisperCppClient>> Create(
      std::string_view model_path, const Device& device,
      const SpeechRecognitionConfig& default_config);

  // `Create` with the decoders made by `decoder_factory`, which tests use to observe or script
  // whisper.cpp, and at most `idle_decoder_limit` idle decoders kept when it is set (the bound
  // above when not). Fails with InvalidArgument "Idle decoder limit must be at least 1." for a
  // smaller limit, before the file is opened.
  static absl::StatusOr<std::unique_ptr<WhisperCppClient>> CreateWithDecoderFactory(
      std::string_view model_path, const Device& device,
      const SpeechRecognitionConfig& default_config, DecoderFactory decoder_factory,
      std::optional<int> idle_decoder_limit = std::nullopt);

  WhisperCppClient(const WhisperCppClient&) = delete;
  WhisperCppClient& operator=(const WhisperCppClient&) = delete;
  ~WhisperCppClient() override;

  // CPU, CUDA and Metal; no model id.
  ModelProperties model_properties() const override;

  // The most idle decoders the client keeps, at least 1.
  int idle_decoder_limit() const { return idle_decoder_limit_; }

  // How many decoding states the client has made so far (failed attempts not counted).
  int decoders_made() const { return decoders_made_.load(std::memory_order_relaxed); }

  // Consumes `audio` (its samples are resampled in place). Fails with InvalidArgument
  // "Audio chunk is empty." (or "Audio chunk is too long." past 2^31 - 1 samples at 16 kHz), the
  // resampler's status, or Internal "Failed to initialize Whisper state.",
  // "Failed to convert PCM to mel." or "Failed to encode.". `config` is not consulted.
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> RecognizeSpeech(
      AudioChunk&& audio, OptionalConfig config) const override;

 private:
  class LentDecoder;

  WhisperCppClient(whisper_context* context, const SpeechRecognitionConfig& default_config,
                   DecoderFactory decoder_factory, int idle_decoder_limit);

  // An idle kept decoder, or a new one when none is idle, lent to one recognition.
  absl::StatusOr<std::unique_ptr<WhisperDecoder>> LendDecoder() const;
  // Keeps `decoder` idle; frees the least recently used idle decoder when that passes the limit.
  void ReturnDecoder(std::unique_ptr<WhisperDecoder> decoder) const;

  whisper_context* const context_;
  // Kept as created; recognition does not consult it (see RecognizeSpeech).
  [[maybe_unused]] const SpeechRecognitionConfig default_config_;
  const DecoderFactory decoder_factory_;
  const int idle_decoder_limit_;
  // whisper.cpp names tensors of the shared context while it makes a recognition's state, so two
  // states of one context are made one after the other (the recognitions themselves still overlap).
  mutable std::mutex decoder_creation_mutex_;
  mutable std::atomic<int> decoders_made_{0};
  mutable std::mutex idle_mutex_;
  // Decoders no recognition uses, the most recently returned last; at most `idle_decoder_limit_`.
  // Freed before the context, and never while `idle_mutex_` is held: freeing a state takes long.
  mutable std::vector<std::unique_ptr<WhisperDecoder>> idle_decoders_ ABSL_GUARDED_BY(idle_mutex_);
};

namespace whisper_cpp_internal {

// The context parameters for `device`: whisper.cpp's defaults with GPU use, the CUDA device and
// flash attention set. InvalidArgument for a device type that is neither CPU, CUDA nor Metal.
absl::StatusOr<whisper_context_params> ContextParamsFor(const Device& device);

}  // namespace whisper_cpp_internal
}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_STT_LOCAL_WHISPER_CPP_CLIENT_H_
