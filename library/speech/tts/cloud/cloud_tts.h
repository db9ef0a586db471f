#ifndef VELKARA_LIBRARY_SPEECH_TTS_CLOUD_CLOUD_TTS_H_
#define VELKARA_LIBRARY_SPEECH_TTS_CLOUD_CLOUD_TTS_H_

// Creates the remote speech-synthesis client (see "library/speech/tts/cloud/tts_client.h") behind
// the synthesis interface, so that code choosing a client does not parse the service's generated
// gRPC and protobuf headers.
//
// Example:
//   absl::StatusOr<std::unique_ptr<TTSInterface>> tts =
//       CreateCloudTts(config, api_key, /*health_check=*/true);

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "library/speech/speech_interfaces.h"
#include "library/speech/speech_types.h"

namespace velkara::library {

// What `TtsClient::Create` does and returns.
absl::StatusOr<std::unique_ptr<TTSInterface>> CreateCloudTts(const SpeechSynthesisConfig& config,
                                                             const std::string& api_key,
                                                             bool health_check);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_TTS_CLOUD_CLOUD_TTS_H_
