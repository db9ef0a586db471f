#include "library/speech/tts/cloud/tts_client.h"

#include <grpcpp/grpcpp.h>

#include <utility>
#include <variant>

#include "absl/strings/str_cat.h"
#include "library/common/logging.h"
#include "library/core/remote_call.h"
#include "library/speech/remote_speech_call.h"
#include "library/speech/tts/cloud/tts_request_builder.h"
#include "library/speech/tts/cloud/tts_stream_reader.h"

namespace velkara::library {
namespace {

using ai::velkara::tts::v1alpha::ListVoicesRequest;
using ai::velkara::tts::v1alpha::ListVoicesResponse;
using ai::velkara::tts::v1alpha::TextToSpeech;

constexpr absl::Duration kHealthCheckTimeout = absl::Seconds(5);

}  // namespace

absl::StatusOr<std::unique_ptr<TtsClient>> TtsClient::Create(const SpeechSynthesisConfig& config,
                                                             const std::string& api_key,
                                                             bool health_check) {
  VLOG(1) << "TtsClient::Create: Creating TTS client.";
  if (api_key.empty()) return absl::InvalidArgumentError("Velkara API key is empty!");
  if (config.valueless_by_exception()) return absl::InvalidArgumentError("Invalid config type!");

  std::unique_ptr<Stub> stub =
      TextToSpeech::NewStub(CreateRemoteServiceChannel(kDefaultSpeechEndpoint));
  if (health_check) {
    VLOG(1) << "TtsClient::Create: Performing server health check.";
    if (absl::Status status = CheckTtsServerHealth(*stub, api_key); !status.ok()) return status;
  }
  return std::make_unique<TtsClient>(std::move(stub), config, api_key);
}

TtsClient::TtsClient(std::unique_ptr<Stub> stub, const SpeechSynthesisConfig& config,
                     const std::string& api_key)
    : stub_(std::move(stub)), default_config_(config), api_key_(api_key) {
  CHECK(stub_ != nullptr) << "stub";
  VLOG(1) << "TtsClient: Successfully created TTS client with API key length: " << api_key_.size()
          << ".";
}

absl::Status TtsClient::CheckTtsServerHealth(Stub& stub, const std::string& api_key) {
  VLOG(1) << "TtsClient::CheckTtsServerHealth: Checking server health.";
  std::unique_ptr<grpc::ClientContext> context = NewRemoteCallContext(api_key, kHealthCheckTimeout);
  ListVoicesResponse response;
  const grpc::Status status = stub.ListVoices(context.get(), ListVoicesRequest(), &response);
  if (!status.ok()) {
    return absl::InternalError(
        absl::StrCat("Failed to check TTS server health: ", status.error_message()));
  }
  if (response.voices_size() == 0) {
    return absl::InternalError("TTS server has no voices available.");
  }
  VLOG(1) << "TtsClient::CheckTtsServerHealth: Server is healthy and responding with "
          << response.voices_size() << " voices.";
  return absl::OkStatus();
}

ModelProperties TtsClient::model_properties() const {
  ModelProperties properties;
  properties.supported_devices = {DeviceType::kCPU};
  return properties;
}

absl::StatusOr<std::unique_ptr<InputStream<SpeechChunk>>> TtsClient::SynthesizeSpeech(
    const Voice& voice, const SpeechSynthesisInput& input,
    std::optional<std::reference_wrapper<const SpeechSynthesisConfig>> config) const {
  VLOG(1) << "TtsClient::SynthesizeSpeech: Processing speech synthesis for speaker "
          << voice.speaker_id << " with text length " << input.text.size() << ".";
  if (voice.speaker_id.empty()) {
    return absl::InvalidArgumentError("Speaker ID must not be empty for remote TTS.");
  }
  SpeechSynthesisConfig effective = default_config_;
  if (config.has_value()) {
    if (config->get().index() != default_config_.index()) {
      return absl::InvalidArgumentError("Invalid config type!");
    }
    effective = config->get();
  }

  VLOG(2) << "TtsClient::SynthesizeSpeech: Creating gRPC context with timeout: "
          << kSynthesizeSpeechTimeout << ".";
  std::unique_ptr<grpc::ClientContext> context =
      NewRemoteCallContext(api_key_, kSynthesizeSpeechTimeout);
  VLOG(2) << "TtsClient::SynthesizeSpeech: Building TTS request.";
  absl::StatusOr<ai::velkara::tts::v1alpha::SynthesizeSpeechRequest> request =
      TTSRequestBuilder().Build(voice, input, effective);
  if (!request.ok()) return request.status();

  int sample_rate = 0;
  if (const auto* own = std::get_if<VelkaraSpeechSynthesisConfig>(&effective)) {
    sample_rate = own->postprocessing.sample_rate;
  } else {
    sample_rate = ElevenLabsSampleRate(
        std::get<ElevenLabsSpeechSynthesisConfig>(effective).query_params.output_format);
  }

  std::unique_ptr<grpc::ClientReaderInterface<TtsStreamReader::Response>> reader =
      stub_->SynthesizeSpeech(context.get(), *request);
  if (reader == nullptr) return absl::InternalError("Failed to create reader.");
  VLOG(1) << "TtsClient::SynthesizeSpeech: Creating stream reader.";
  return std::make_unique<TtsStreamReader>(std::move(reader), std::move(context), sample_rate);
}

}  // namespace velkara::library
