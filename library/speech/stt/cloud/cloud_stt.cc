/*
 * Wraps SttV1Client::Create so callers receive the client as an STTInterface. A failed creation's
 * status is passed through unchanged.
 */
#include "library/speech/stt/cloud/cloud_stt.h"

#include "library/speech/stt/cloud/stt_v1_client.h"

namespace velkara::library {

absl::StatusOr<std::unique_ptr<STTInterface>> CreateCloudStt(
    const std::string& api_key, const SpeechRecognitionConfig& default_config) {
  absl::StatusOr<std::unique_ptr<SttV1Client>> client =
      SttV1Client::Create(api_key, default_config);
  if (!client.ok()) return client.status();
  return std::unique_ptr<STTInterface>(*std::move(client));
}

}  // namespace velkara::library
