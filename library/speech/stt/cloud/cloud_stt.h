#ifndef VELKARA_LIBRARY_SPEECH_STT_CLOUD_CLOUD_STT_H_
#define VELKARA_LIBRARY_SPEECH_STT_CLOUD_CLOUD_STT_H_

// Creates the remote speech-recognition client (see "library/speech/stt/cloud/stt_v1_client.h")
// behind the recognition interface, so that code choosing a client does not parse the service's
// generated gRPC and protobuf headers.
//
// Example:
//   absl::StatusOr<std::unique_ptr<STTInterface>> stt = CreateCloudStt(api_key, config);

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "library/speech/speech_interfaces.h"
#include "library/speech/speech_types.h"

namespace velkara::library {

// What `SttV1Client::Create` does and returns.
absl::StatusOr<std::unique_ptr<STTInterface>> CreateCloudStt(
    const std::string& api_key, const SpeechRecognitionConfig& default_config);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_STT_CLOUD_CLOUD_STT_H_
