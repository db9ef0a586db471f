/*
 * Builds a client with TtsClient::Create and hands it back as the generic synthesis interface,
 * passing any creation error through unchanged.
 */
#include "library/speech/tts/cloud/cloud_tts.h"

#include "library/speech/tts/cloud/tts_client.h"

namespace velkara::library {

absl::StatusOr<std::unique_ptr<TTSInterface>> CreateCloudTts(const SpeechSynthesisConfig& config,
                                                             const std::string& api_key,
                                                             bool health_check) {
  absl::StatusOr<std::unique_ptr<TtsClient>> client =
      TtsClient::Create(config, api_key, health_check);
  if (!client.ok()) return client.status();
  // Converts the owned client pointer to the interface pointer.
  return std::unique_ptr<TTSInterface>(*std::move(client));
}

}  // namespace velkara::library
