/*
 * Implements the remote synthesis client. Create checks the key and configuration, opens a channel
 * to the speech endpoint and can list voices as a health check before it constructs the client.
 * SynthesizeSpeech checks the speaker and configuration, builds the request, derives the sample
 * rate from the configuration alternative and starts one server-streaming call. It wraps the
 * call's reader, together with the call's context, in a TtsStreamReader. A client built over a
 * channel starts that call through ParsingReader, which receives raw bytes and parses them through
 * ResponseParser; a client built over a stub uses the stub's generated reader.
 */
#include "library/speech/tts/cloud/tts_client.h"

#include <grpcpp/grpcpp.h>

#include <cstdint>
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
using ai::velkara::tts::v1alpha::SynthesizeSpeechRequest;
using ai::velkara::tts::v1alpha::TextToSpeech;
using Response = TtsStreamReader::Response;

// The call with its responses left as bytes.
using RawCall = grpc::ClientReader<grpc::ByteBuffer>;
using RawCallFactory = grpc::internal::ClientReaderFactory<grpc::ByteBuffer>;

// Deadline of the ListVoices call made by the health check.
constexpr absl::Duration kHealthCheckTimeout = absl::Seconds(5);

// Full method path used to register the byte-level call on the channel; it must name the same
// service method the generated stub calls, or the server would not route it to the synthesis
// handler.
constexpr char kSynthesizeSpeechMethod[] = "/ai.velkara.tts.v1alpha.TextToSpeech/SynthesizeSpeech";

// A `SynthesizeSpeech` call whose responses arrive as bytes and are parsed here, so that a response
// that cannot be parsed ends the call with an error (see `ResponseParser`).
class ParsingReader final : public grpc::ClientReaderInterface<Response> {
 public:
  // Starts the call with `request`; `context` must outlive it.
  ParsingReader(grpc::ChannelInterface* channel, const grpc::internal::RpcMethod& method,
                grpc::ClientContext* context, const SynthesizeSpeechRequest& request)
      : call_(RawCallFactory::Create(channel, method, context, request)), parser_(context) {}

  void WaitForInitialMetadata() override { call_->WaitForInitialMetadata(); }

  bool NextMessageSize(std::uint32_t* size) override { return call_->NextMessageSize(size); }

  // Read and Finish both go through parser_, so the status that Finish reports can carry a failed
  // parse seen by an earlier Read, not only the service's own status.
  bool Read(Response* response) override { return parser_.Read(*call_, response); }

  grpc::Status Finish() override { return parser_.Finish(call_->Finish()); }

 private:
  const std::unique_ptr<RawCall> call_;
  ResponseParser<Response> parser_;
};

}  // namespace

// The key and the configuration are checked before any channel is opened, so invalid input fails
// without touching the network.
absl::StatusOr<std::unique_ptr<TtsClient>> TtsClient::Create(const SpeechSynthesisConfig& config,
                                                             const std::string& api_key,
                                                             bool health_check) {
  VLOG(1) << "TtsClient::Create: Creating TTS client.";
  if (api_key.empty()) return absl::InvalidArgumentError("Velkara API key is empty!");
  // A variant left valueless by a throwing assignment holds no alternative, so neither the request
  // builder nor the sample-rate lookup could use it.
  if (config.valueless_by_exception()) return absl::InvalidArgumentError("Invalid config type!");

  std::shared_ptr<grpc::Channel> channel = CreateRemoteServiceChannel(kDefaultSpeechEndpoint);
  // The check runs through a temporary stub on the same channel, and the channel is then moved
  // into the client, so the connection opened for the check is reused.
  if (health_check) {
    VLOG(1) << "TtsClient::Create: Performing server health check.";
    if (absl::Status status = CheckTtsServerHealth(*TextToSpeech::NewStub(channel), api_key);
        !status.ok()) {
      return status;
    }
  }
  return std::make_unique<TtsClient>(std::move(channel), config, api_key);
}

// Members initialise in their declaration order: stub_ reads `channel` before channel_ moves it
// in, and synthesize_speech_ registers on channel_ only once it is set. Reordering the fields
// would break both.
TtsClient::TtsClient(std::shared_ptr<grpc::ChannelInterface> channel,
                     const SpeechSynthesisConfig& config, const std::string& api_key)
    : stub_(TextToSpeech::NewStub(CheckedChannel(channel))),
      channel_(std::move(channel)),
      synthesize_speech_(std::make_unique<const grpc::internal::RpcMethod>(
          kSynthesizeSpeechMethod, grpc::internal::RpcMethod::SERVER_STREAMING, channel_)),
      default_config_(config),
      api_key_(api_key) {
  // Only the key's length is logged, never the key itself.
  VLOG(1) << "TtsClient: Successfully created TTS client with API key length: " << api_key_.size()
          << ".";
}

// This constructor leaves channel_ and synthesize_speech_ null, and SynthesizeSpeech uses that
// null to choose the stub's reader.
TtsClient::TtsClient(std::unique_ptr<Stub> stub, const SpeechSynthesisConfig& config,
                     const std::string& api_key)
    : stub_(std::move(stub)), default_config_(config), api_key_(api_key) {
  CHECK(stub_ != nullptr) << "stub";
  VLOG(1) << "TtsClient: Successfully created TTS client with API key length: " << api_key_.size()
          << ".";
}

// Makes a fresh context carrying the key with the 5-second deadline. A gRPC failure is wrapped
// with its message, and an OK reply that lists no voices also counts as unhealthy.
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

// Only CPU is listed as a supported device; every other property keeps its default value.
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
  // Starts from a copy of the default configuration. A given configuration must hold the same
  // alternative, compared by variant index, and then replaces the copy whole: over a 24000 Hz
  // default, an override with sample rate 0 yields chunks at 0.
  SpeechSynthesisConfig effective = default_config_;
  if (config.has_value()) {
    if (config->get().index() != default_config_.index()) {
      return absl::InvalidArgumentError("Invalid config type!");
    }
    effective = config->get();
  }

  VLOG(2) << "TtsClient::SynthesizeSpeech: Creating gRPC context with timeout: "
          << kSynthesizeSpeechTimeout << ".";
  // The context is made per call and is moved into the returned stream below, so it lives as long
  // as the reader that uses it.
  std::unique_ptr<grpc::ClientContext> context =
      NewRemoteCallContext(api_key_, kSynthesizeSpeechTimeout);
  VLOG(2) << "TtsClient::SynthesizeSpeech: Building TTS request.";
  absl::StatusOr<ai::velkara::tts::v1alpha::SynthesizeSpeechRequest> request =
      TTSRequestBuilder().Build(voice, input, effective);
  if (!request.ok()) return request.status();

  // Every chunk is tagged with this rate: the own-voice configuration's postprocessing rate, or
  // else the rate derived from the ElevenLabs output format.
  int sample_rate = 0;
  if (const auto* own = std::get_if<VelkaraSpeechSynthesisConfig>(&effective)) {
    sample_rate = own->postprocessing.sample_rate;
  } else {
    sample_rate = ElevenLabsSampleRate(
        std::get<ElevenLabsSpeechSynthesisConfig>(effective).query_params.output_format);
  }

  std::unique_ptr<grpc::ClientReaderInterface<Response>> reader;
  // A non-null channel_ marks a client built over a channel, whose responses are parsed here
  // rather than by the stub.
  if (channel_ != nullptr) {
    reader = std::make_unique<ParsingReader>(channel_.get(), *synthesize_speech_, context.get(),
                                             *request);
  } else {
    reader = stub_->SynthesizeSpeech(context.get(), *request);
  }
  if (reader == nullptr) return absl::InternalError("Failed to create reader.");
  VLOG(1) << "TtsClient::SynthesizeSpeech: Creating stream reader.";
  // The stream takes ownership of both the reader and the context.
  return std::make_unique<TtsStreamReader>(std::move(reader), std::move(context), sample_rate);
}

}  // namespace velkara::library
