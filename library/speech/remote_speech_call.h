#ifndef VELKARA_LIBRARY_SPEECH_REMOTE_SPEECH_CALL_H_
#define VELKARA_LIBRARY_SPEECH_REMOTE_SPEECH_CALL_H_

// What the remote speech clients share: the channel to the speech services and the context of each
// call.
//
// Example:
//   auto stub = TextToSpeech::NewStub(CreateSpeechServiceChannel());
//   std::unique_ptr<grpc::ClientContext> context = NewSpeechCallContext(api_key, absl::Seconds(10));
//
// Thread-safety: both functions may be called from any thread.

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "absl/time/time.h"

namespace velkara::library {

// The speech services' TLS endpoint when "VELKARA_ENDPOINT" is not set.
inline constexpr char kDefaultSpeechEndpoint[] = "api.velkara.ai:443";

// A TLS channel with the default root certificates to the value of "VELKARA_ENDPOINT" when that
// variable is set, even to an empty value, and otherwise to `kDefaultSpeechEndpoint`.
std::shared_ptr<grpc::Channel> CreateSpeechServiceChannel();

// The context of one call: the "authorization" metadata "Basic " followed by `api_key`, and a
// deadline of now plus `timeout`.
std::unique_ptr<grpc::ClientContext> NewSpeechCallContext(const std::string& api_key,
                                                          absl::Duration timeout);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_REMOTE_SPEECH_CALL_H_
