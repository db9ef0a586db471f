#ifndef VELKARA_LIBRARY_SPEECH_TTS_CLOUD_TTS_REQUEST_BUILDER_H_
#define VELKARA_LIBRARY_SPEECH_TTS_CLOUD_TTS_REQUEST_BUILDER_H_

// Builds the remote synthesis request for one text, voice and synthesis configuration.
//
// Example:
//   absl::StatusOr<SynthesizeSpeechRequest> request = TTSRequestBuilder().Build(voice, input,
//   config);
//
// Thread-safety: stateless.

#include "absl/status/statusor.h"
#include "ai/velkara/tts/v1alpha/text_to_speech_v1alpha.pb.h"
#include "library/speech/speech_types.h"

namespace velkara::library {

// The model id sent for the service's own voices when the configuration names none.
inline constexpr char kVelkaraDefaultModelId[] = "v2";

class TTSRequestBuilder {
 public:
  // InvalidArgument for an ElevenLabs output format outside 0..5 or a normalisation mode outside
  // 0..2 (checked in that order), or a configuration that holds no alternative.
  absl::StatusOr<ai::velkara::tts::v1alpha::SynthesizeSpeechRequest> Build(
      const Voice& voice, const SpeechSynthesisInput& input,
      const SpeechSynthesisConfig& config) const;
};

// The sample rate of the audio the service sends for an ElevenLabs output format in 0..5.
int ElevenLabsSampleRate(int output_format);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_TTS_CLOUD_TTS_REQUEST_BUILDER_H_
