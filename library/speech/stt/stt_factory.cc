/*
 * Builds a speech-to-text client from whichever alternative the creation config holds. A remote
 * config goes to the cloud client with its API key and default config. A local config goes to the
 * whisper.cpp client once its model path is known to be non-empty. Any client error is returned as
 * is, and the time each successful creation took is logged.
 */
#include "library/speech/stt/stt_factory.h"

#include <string_view>
#include <utility>
#include <variant>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "library/common/logging.h"
#include "library/speech/stt/cloud/cloud_stt.h"
#include "library/speech/stt/local/whisper_cpp_client.h"

namespace velkara {

absl::StatusOr<std::unique_ptr<STTInterface>> STTFactory::CreateSTT(
    const STTCreationConfig& config) const {
  VLOG(1) << "STTFactory::CreateSTT: Creating STT instance.";
  const absl::Time start = absl::Now();
  std::unique_ptr<STTInterface> stt;
  if (const auto* remote = std::get_if<RemoteSTTConfig>(&config)) {
    VLOG(1) << "STTFactory::CreateSTT: Using remote STT configuration.";
    // Only the key's length is logged, never the key itself.
    VLOG(1) << "CreateRemoteSTT: Creating remote STT with API key length: "
            << remote->api_key.size() << ".";
    absl::StatusOr<std::unique_ptr<STTInterface>> client =
        library::CreateCloudStt(remote->api_key, remote->default_config);
    if (!client.ok()) return client.status();
    stt = *std::move(client);
  } else if (const auto* local = std::get_if<LocalSTTConfig>(&config)) {
    VLOG(1) << "STTFactory::CreateSTT: Using local STT configuration.";
    VLOG(1) << "CreateLocalSTT: Creating local STT with model path: " << local->model_path << ".";
    // An empty path is rejected here, before the whisper.cpp client is tried.
    if (local->model_path.empty()) {
      return absl::InvalidArgumentError("Model path is not specified!");
    }
    absl::StatusOr<std::unique_ptr<library::WhisperCppClient>> client =
        library::WhisperCppClient::Create(std::string_view(local->model_path), local->device,
                                          local->default_config);
    if (!client.ok()) return client.status();
    stt = *std::move(client);
  } else {
    return absl::InvalidArgumentError("Unsupported STT config!");
  }
  VLOG(1) << "STTFactory::CreateSTT: Successfully created STT instance in ["
          << absl::ToDoubleSeconds(absl::Now() - start) << "] seconds.";
  return stt;
}

}  // namespace velkara
