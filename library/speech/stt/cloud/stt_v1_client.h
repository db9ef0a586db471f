#ifndef VELKARA_LIBRARY_SPEECH_STT_CLOUD_STT_V1_CLIENT_H_
#define VELKARA_LIBRARY_SPEECH_STT_CLOUD_STT_V1_CLIENT_H_

// Speech recognition through the remote speech-to-text service (gRPC over TLS). Each
// `RecognizeSpeech` opens one `StreamTranscribe` call with a 10-second deadline, sends the
// configuration, all of the audio (as 16 kHz 16-bit PCM) and the end-of-stream marker, and returns
// the call as a stream that yields the transcript of the service's first final result.
//
// Example:
//   absl::StatusOr<std::unique_ptr<SttV1Client>> stt = SttV1Client::Create(api_key, {});
//   auto transcript = (*stt)->RecognizeSpeech({.data = samples, .sample_rate = 48000}, {});
//
// The service and the key are first checked by the first recognition, not at creation. The endpoint
// is the value of "VELKARA_ENDPOINT" when that variable is set, else the service's public endpoint.
// A client made by `Create` or over a channel never cuts a transcript silently: a response that
// cannot be parsed before the final result ends the stream with an error even when the service then
// ends the call well. Responses after the first final result are never read: the call is cancelled
// once it arrives.
//
// Thread-safety: thread-safe; the client is immutable and each recognition has its own call.

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "ai/velkara/language_codes/language_codes.pb.h"
#include "ai/velkara/speech_to_text/v1alpha/speech_to_text.grpc.pb.h"
#include "library/speech/speech_interfaces.h"

namespace velkara::library {

class SttV1Client : public STTInterface {
 public:
  using SpeechToTextService = ai::velkara::speech_to_text::v1alpha::SpeechToTextService;

  // Deadline of each recognition call, counted from the moment the call is prepared; sending,
  // reading and ending the call all fall within it.
  static constexpr absl::Duration kStreamTranscribeTimeout = absl::Seconds(10);
  static constexpr ai::velkara::language_codes::LanguageCode kDefaultLanguageCode =
      ai::velkara::language_codes::EN_US;

  // Opens a TLS channel with the default root certificates. Fails with InvalidArgument
  // "Velkara API key is empty!" for an empty key; makes no call.
  static absl::StatusOr<std::unique_ptr<SttV1Client>> Create(
      const std::string& api_key, const SpeechRecognitionConfig& default_config);

  // Calls the service over `channel`, which must not be null, reading each response as bytes and
  // parsing it here: a response that cannot be parsed ends its stream with the error `Internal`
  // "gRPC failed: Failed to parse the service's response.", never as the end of the call. `Create`
  // builds the client this way.
  SttV1Client(std::shared_ptr<grpc::ChannelInterface> channel, const std::string& api_key,
              const SpeechRecognitionConfig& default_config);

  // Takes over `stub`, which must not be null, and reads through it. A stub's reader cannot tell a
  // response that fails to parse from the end of the call: such a response ends the stream as if
  // the service had ended the call, with whatever status the service gives it. Build the client
  // over a channel where the transcript must never be cut silently.
  SttV1Client(std::unique_ptr<SpeechToTextService::StubInterface> stub, const std::string& api_key,
              const SpeechRecognitionConfig& default_config);

  // No device types and no model id.
  ModelProperties model_properties() const override;

  // Consumes `audio` (its samples are resampled in place) and returns the call's stream with its
  // writing side already closed. Fails with InvalidArgument "Audio chunk is empty." (no call made)
  // or Internal "Failed to create reader writer.", "Failed to write configuration." or
  // "Failed to write audio content.". `config` is not consulted.
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> RecognizeSpeech(
      AudioChunk&& audio, OptionalConfig config) const override;

 private:
  const std::unique_ptr<SpeechToTextService::StubInterface> stub_;
  // Both null when the client was built over a stub; otherwise `StreamTranscribe` registered on
  // the channel, whose calls are read as bytes.
  const std::shared_ptr<grpc::ChannelInterface> channel_;
  const std::unique_ptr<const grpc::internal::RpcMethod> stream_transcribe_;
  const std::string api_key_;
  // Kept as created; recognition does not consult it (see RecognizeSpeech).
  [[maybe_unused]] const SpeechRecognitionConfig default_config_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_STT_CLOUD_STT_V1_CLIENT_H_
