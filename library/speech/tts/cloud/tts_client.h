#ifndef VELKARA_LIBRARY_SPEECH_TTS_CLOUD_TTS_CLIENT_H_
#define VELKARA_LIBRARY_SPEECH_TTS_CLOUD_TTS_CLIENT_H_

// Speech synthesis through the remote text-to-speech service over gRPC with TLS. Each call opens
// one server-streaming call and returns at once a stream of speech chunks.
//
// Example:
//   std::unique_ptr<TtsClient> tts = *TtsClient::Create(config, api_key, /*health_check=*/true);
//   std::unique_ptr<InputStream<SpeechChunk>> stream =
//       *tts->SynthesizeSpeech(voice, {.text = "Hello."}, std::nullopt);
//
// A client made by `Create` or over a channel never cuts the audio silently: a response that cannot
// be parsed ends the stream with an error even when the service then ends the call well.
//
// Thread-safety: immutable after construction; any number of threads may synthesise at once. Each
// returned stream belongs to one consumer.

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "ai/velkara/tts/v1alpha/text_to_speech_v1alpha.grpc.pb.h"
#include "library/speech/speech_interfaces.h"
#include "library/speech/speech_types.h"

namespace velkara::library {

// Deadline of each synthesis call, covering the reading of its stream.
inline constexpr absl::Duration kSynthesizeSpeechTimeout = absl::Seconds(10);

class TtsClient : public TTSInterface {
 public:
  using Stub = ai::velkara::tts::v1alpha::TextToSpeech::StubInterface;

  // Opens a TLS channel to "VELKARA_ENDPOINT" (used even when empty) or the default endpoint. With
  // `health_check`, lists the service's voices first: a gRPC error or an empty list fails with
  // Internal. InvalidArgument for an empty key or a configuration without a value.
  static absl::StatusOr<std::unique_ptr<TtsClient>> Create(const SpeechSynthesisConfig& config,
                                                           const std::string& api_key,
                                                           bool health_check);

  // Calls the service over `channel`, which must not be null, reading each synthesis response as
  // bytes and parsing it here: a response that cannot be parsed ends its stream with the error
  // Internal "gRPC read failed: Failed to parse the service's response.", never as the end of the
  // call. `Create` builds the client this way.
  TtsClient(std::shared_ptr<grpc::ChannelInterface> channel, const SpeechSynthesisConfig& config,
            const std::string& api_key);

  // `stub` must not be null. A stub's reader cannot tell a response that fails to parse from the
  // end of the call: such a response ends the stream as if the service had ended the call, with
  // whatever status the service gives it. Build the client over a channel where the audio must
  // never be cut silently.
  TtsClient(std::unique_ptr<Stub> stub, const SpeechSynthesisConfig& config,
            const std::string& api_key);

  ModelProperties model_properties() const override;

  // `config`, when given, replaces the default configuration whole and must hold the same
  // alternative. InvalidArgument for an empty speaker id; Internal when the call cannot start.
  absl::StatusOr<std::unique_ptr<InputStream<SpeechChunk>>> SynthesizeSpeech(
      const Voice& voice, const SpeechSynthesisInput& input,
      std::optional<std::reference_wrapper<const SpeechSynthesisConfig>> config) const override;

 private:
  static absl::Status CheckTtsServerHealth(Stub& stub, const std::string& api_key);

  const std::unique_ptr<Stub> stub_;
  // Both null when the client was built over a stub; otherwise `SynthesizeSpeech` registered on the
  // channel, whose calls are read as bytes.
  const std::shared_ptr<grpc::ChannelInterface> channel_;
  const std::unique_ptr<const grpc::internal::RpcMethod> synthesize_speech_;
  const SpeechSynthesisConfig default_config_;
  const std::string api_key_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_TTS_CLOUD_TTS_CLIENT_H_
