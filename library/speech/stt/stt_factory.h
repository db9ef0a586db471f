#ifndef VELKARA_LIBRARY_SPEECH_STT_STT_FACTORY_H_
#define VELKARA_LIBRARY_SPEECH_STT_STT_FACTORY_H_

// Turns a speech-recognition creation configuration into a client: whisper.cpp on the host, or the
// remote streaming service.
//
// Example:
//   absl::StatusOr<std::unique_ptr<STTInterface>> stt =
//       STTFactory().CreateSTT(LocalSTTConfig{"ggml-base.en.bin"});
//
// Thread-safety: stateless; any number of creations may run at once.

#include <memory>

#include "absl/status/statusor.h"
#include "library/speech/speech_interfaces.h"
#include "library/speech/speech_types.h"

namespace velkara {

class STTFactory {
 public:
  virtual ~STTFactory() = default;

  // InvalidArgument "Unsupported STT config!" for a configuration without a value and "Model path
  // is not specified!" for a local one without a model; the clients' failures are returned
  // unchanged.
  virtual absl::StatusOr<std::unique_ptr<STTInterface>> CreateSTT(
      const STTCreationConfig& config) const;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_SPEECH_STT_STT_FACTORY_H_
