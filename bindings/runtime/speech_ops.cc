#include "bindings/runtime/speech_ops.h"

#include <functional>
#include <optional>

#include "absl/status/status.h"
#include "bindings/runtime/guard.h"
#include "library/common/thread_end.h"

namespace velkara::bindings {
namespace {

using Samples = std::vector<float>::const_iterator;

// The samples' position a host cell holds.
Samples SampleAt(const void* cell, const char* what) {
  return *static_cast<const Samples*>(NotNull(cell, what));
}

// One result per thread, kept until the thread's next call: the interface has no export that
// frees it, so the library keeps it rather than handing out an object nobody can release. Freed
// when the thread ends, and usable from the host's own clean-ups of the thread.
Silences& LastSilences() { return library::PerThread<Silences>::Get(); }

}  // namespace

absl::StatusOr<std::unique_ptr<InputStream<std::string>>> RecognizeSpeech(
    const STTInterface& stt, const AudioChunk& audio, const SpeechRecognitionConfig& config) {
  return stt.RecognizeSpeech(AudioChunk(audio), std::cref(config));
}

absl::StatusOr<std::unique_ptr<InputStream<SpeechChunk>>> SynthesizeSpeech(
    const TTSInterface& tts, const Voice& voice, std::string text,
    std::optional<std::string> instruction) {
  return tts.SynthesizeSpeech(voice, SpeechSynthesisInput{std::move(text), std::move(instruction)},
                              std::nullopt);
}

absl::StatusOr<int>* DetectVoiceActivity(VADInterface& vad, const AudioChunk& audio,
                                         const VoiceActivityDetectionConfig& config) {
  return new absl::StatusOr<int>(vad.DetectVoiceActivity(audio, std::cref(config)));
}

Silences* DetectSilence(VADInterface& vad, const void* begin, const void* end,
                        std::int32_t sample_rate, const void* config) {
  const Samples first = SampleAt(begin, "begin");
  const Samples last = SampleAt(end, "end");
  if (last < first) throw Misuse{"the end of the samples comes before their beginning"};
  const VADInterface::OptionalConfig settings =
      config == nullptr ? std::nullopt : *static_cast<const VADInterface::OptionalConfig*>(config);
  Silences& result = LastSilences();
  result = vad.DetectSilence(first, last, sample_rate, settings);
  return &result;
}

}  // namespace velkara::bindings
