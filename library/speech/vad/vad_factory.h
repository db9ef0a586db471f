#ifndef VELKARA_LIBRARY_SPEECH_VAD_VAD_FACTORY_H_
#define VELKARA_LIBRARY_SPEECH_VAD_VAD_FACTORY_H_

// Turns a voice-activity configuration into a detector (the ONNX Silero model, on the CPU only).
//
// Example:
//   absl::StatusOr<std::unique_ptr<VADInterface>> vad =
//       VADFactory().CreateVAD(LocalVADConfig{.model_path = "silero_vad.onnx"});
//
// Thread-safety: stateless; any number of creations may run at once.

#include <memory>

#include "absl/status/statusor.h"
#include "library/speech/speech_interfaces.h"
#include "library/speech/speech_types.h"

namespace velkara {

class VADFactory {
 public:
  virtual ~VADFactory() = default;

  // InvalidArgument "Local VAD is not configured!", "Model path is not specified!" or "Local VAD
  // can only be created on CPU! Got: " + the device; the model's failures are returned unchanged.
  virtual absl::StatusOr<std::unique_ptr<VADInterface>> CreateVAD(
      const VADCreationConfig& config) const;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_SPEECH_VAD_VAD_FACTORY_H_
