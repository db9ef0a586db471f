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
// Decoding states are kept for later recognitions: a recognition takes the idle state returned
// last, or makes one when none is idle, and gives it back as soon as its decoding ends (or when its
// stream is destroyed before that). A state holds whisper.cpp's key-value caches, compute buffers
// and schedulers, about half a gigabyte for the usual models, so an idle state is freed once it has
// stayed idle for the client's idle time (`kDecoderIdleTime` unless set at creation), except the
// one returned last, which stays however long it is idle so that one recognition after another
// never makes a state. The states that recognitions overlapping within the idle time used are thus
// kept and taken again (steady overlaps make states only on their first round), and a burst's
// surplus is freed after the idle time whether or not more recognitions come. States are freed by
// one thread of the client, started when two states are first idle at once and joined by its
// destructor, so that the long free of a state never delays a recognition nor holds the client's
// lock. A state whose whisper.cpp call failed is freed instead of kept.
//
// Thread-safety: thread-safe; each recognition decodes on a state no other recognition uses until
// its decoding ends. A client must outlive every stream it returned.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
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

  // How long a decoding state other than the one returned last stays idle before it is freed.
  static constexpr absl::Duration kDecoderIdleTime = absl::Seconds(5);

  // `Create` with the decoders made by `decoder_factory`, which tests use to observe or script
  // whisper.cpp, and idle states freed after `decoder_idle_time`. Fails with InvalidArgument
  // "Decoder idle time must be from zero to one day." for another idle time, before the file is
  // opened.
  static absl::StatusOr<std::unique_ptr<WhisperCppClient>> CreateWithDecoderFactory(
      std::string_view model_path, const Device& device,
      const SpeechRecognitionConfig& default_config, DecoderFactory decoder_factory,
      absl::Duration decoder_idle_time = kDecoderIdleTime);

  WhisperCppClient(const WhisperCppClient&) = delete;
  WhisperCppClient& operator=(const WhisperCppClient&) = delete;
  ~WhisperCppClient() override;

  // CPU, CUDA and Metal; no model id.
  ModelProperties model_properties() const override;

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
  using Clock = std::chrono::steady_clock;
  struct IdleDecoder {
    std::unique_ptr<WhisperDecoder> decoder;
    Clock::time_point since;
  };

  WhisperCppClient(whisper_context* context, const SpeechRecognitionConfig& default_config,
                   DecoderFactory decoder_factory, Clock::duration decoder_idle_time);

  // An idle kept decoder, or a new one when none is idle, lent to one recognition.
  absl::StatusOr<std::unique_ptr<WhisperDecoder>> LendDecoder() const;
  // Keeps `decoder` idle, and has the reaper watch it once another one is idle too.
  void ReturnDecoder(std::unique_ptr<WhisperDecoder> decoder) const;
  // The reaper's loop: frees each idle decoder but the last returned once it has been idle for
  // `decoder_idle_time_`, until the client is destroyed.
  void FreeIdleDecoders() const;

  whisper_context* const context_;
  // Kept as created; recognition does not consult it (see RecognizeSpeech).
  [[maybe_unused]] const SpeechRecognitionConfig default_config_;
  const DecoderFactory decoder_factory_;
  const Clock::duration decoder_idle_time_;
  // whisper.cpp names tensors of the shared context while it makes a recognition's state, so two
  // states of one context are made one after the other (the recognitions themselves still overlap).
  mutable std::mutex decoder_creation_mutex_;
  mutable std::atomic<int> decoders_made_{0};
  mutable std::mutex idle_mutex_;
  // Decoders no recognition uses, in the order they were returned (so their `since` rises from
  // front to back). Freed before the context, and never while `idle_mutex_` is held: freeing a
  // state takes long.
  mutable std::deque<IdleDecoder> idle_decoders_ ABSL_GUARDED_BY(idle_mutex_);
  // Wakes the reaper when a second decoder goes idle, and at the client's end.
  mutable std::condition_variable reaper_wake_;
  mutable bool stopping_ ABSL_GUARDED_BY(idle_mutex_) = false;
  // Started the first time two decoders are idle at once; joined by the destructor.
  mutable std::thread reaper_ ABSL_GUARDED_BY(idle_mutex_);
};

namespace whisper_cpp_internal {

// The context parameters for `device`: whisper.cpp's defaults with GPU use, the CUDA device and
// flash attention set. InvalidArgument for a device type that is neither CPU, CUDA nor Metal.
absl::StatusOr<whisper_context_params> ContextParamsFor(const Device& device);

}  // namespace whisper_cpp_internal
}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_STT_LOCAL_WHISPER_CPP_CLIENT_H_
