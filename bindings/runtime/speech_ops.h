#ifndef VELKARA_BINDINGS_RUNTIME_SPEECH_OPS_H_
#define VELKARA_BINDINGS_RUNTIME_SPEECH_OPS_H_

// The behaviour behind the speech exports: recognition, synthesis and voice-activity detection
// called with what a host holds.
//
// Example:
//   auto transcript = RecognizeSpeech(stt, audio, {});  // `audio` is left as it was
//   Silences* silences = DetectSilence(vad, &begin, &end, 16000);
//
// Thread-safety: as the clients called; a `DetectSilence` result belongs to the calling thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "library/core/stream.h"
#include "library/speech/speech_interfaces.h"
#include "library/speech/speech_types.h"

namespace velkara::bindings {

// The silences of a sample range as (start, end) sample pairs, or why not.
using Silences = absl::StatusOr<std::vector<std::pair<int, int>>>;

// Recognises a copy of `audio`: the recogniser takes over what it is given (the local one
// resamples it in place), and the host's chunk must stay as the host left it.
absl::StatusOr<std::unique_ptr<InputStream<std::string>>> RecognizeSpeech(
    const STTInterface& stt, const AudioChunk& audio, const SpeechRecognitionConfig& config);

// Synthesises `text` with the settings the client was created with; the instruction, when given,
// is passed even when empty.
absl::StatusOr<std::unique_ptr<InputStream<SpeechChunk>>> SynthesizeSpeech(
    const TTSInterface& tts, const Voice& voice, std::string text,
    std::optional<std::string> instruction = std::nullopt);

absl::StatusOr<int>* DetectVoiceActivity(VADInterface& vad, const AudioChunk& audio,
                                         const VoiceActivityDetectionConfig& config);

// The silences between `*begin` (inclusive) and `*end` (exclusive), each a host cell holding the
// address of a float sample; `config`, when given, is a host cell holding optional settings. The
// result is this thread's own object, replaced by its next call: the host never frees it. NULL
// cells and an end before the beginning are refused as misuse.
Silences* DetectSilence(VADInterface& vad, const void* begin, const void* end,
                        std::int32_t sample_rate, const void* config = nullptr);

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_SPEECH_OPS_H_
