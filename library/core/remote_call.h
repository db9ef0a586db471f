#ifndef VELKARA_LIBRARY_CORE_REMOTE_CALL_H_
#define VELKARA_LIBRARY_CORE_REMOTE_CALL_H_

// What every remote gRPC client shares: the channel to a service and the context of each call.
//
// Example:
//   auto stub = TextToSpeech::NewStub(CreateRemoteServiceChannel(kDefaultSpeechEndpoint));
//   std::unique_ptr<grpc::ClientContext> context = NewRemoteCallContext(api_key,
//   absl::Seconds(10));
//
// Thread-safety: both functions may be called from any thread.

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "absl/time/time.h"

namespace velkara::library {

// A TLS channel with the default root certificates to the value of "VELKARA_ENDPOINT" when that
// variable is set, even to an empty value, and otherwise to `default_endpoint`.
std::shared_ptr<grpc::Channel> CreateRemoteServiceChannel(const std::string& default_endpoint);

// The context of one call: the "authorization" metadata "Basic " followed by `api_key`, and a
// deadline of now plus `timeout`.
std::unique_ptr<grpc::ClientContext> NewRemoteCallContext(const std::string& api_key,
                                                          absl::Duration timeout);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_CORE_REMOTE_CALL_H_
