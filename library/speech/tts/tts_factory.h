#ifndef VELKARA_LIBRARY_SPEECH_TTS_TTS_FACTORY_H_
#define VELKARA_LIBRARY_SPEECH_TTS_TTS_FACTORY_H_

// Turns a speech-synthesis creation configuration into a client: the local pipeline (tokeniser from
// the tokens.json beside the model, phonemiser, normaliser, ONNX model, voice samples) or the
// remote client, which checks the service's health first.
//
// Example:
//   TTSFactory factory;
//   absl::StatusOr<std::unique_ptr<TTSInterface>> tts = factory.CreateTTS(LocalTTSConfig{...});
//
// Thread-safety: stateless; any number of creations may run at once.

#include <memory>

#include "absl/status/statusor.h"
#include "library/speech/speech_interfaces.h"
#include "library/speech/speech_types.h"

namespace velkara {

class TTSFactory {
 public:
  virtual ~TTSFactory() = default;

  // InvalidArgument "Unsupported TTS config!" for a configuration without a value and "Model path
  // is not specified!" for a local one without a model; the parts' failures are returned unchanged,
  // and nothing created before a failure is kept.
  virtual absl::StatusOr<std::unique_ptr<TTSInterface>> CreateTTS(
      const TTSCreationConfig& config) const;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_SPEECH_TTS_TTS_FACTORY_H_
