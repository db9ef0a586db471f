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
// Thread-safety: immutable after construction; any number of threads may synthesise at once. Each
// returned stream belongs to one consumer.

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

  // `stub` must not be null.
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
  const SpeechSynthesisConfig default_config_;
  const std::string api_key_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_TTS_CLOUD_TTS_CLIENT_H_
