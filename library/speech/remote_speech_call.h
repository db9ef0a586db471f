#ifndef VELKARA_LIBRARY_SPEECH_REMOTE_SPEECH_CALL_H_
#define VELKARA_LIBRARY_SPEECH_REMOTE_SPEECH_CALL_H_

// Where the remote speech clients connect, and how they read a call's responses without taking a
// response that cannot be parsed for the end of the call; channels and call contexts come from
// library/core/remote_call.h.
//
// Example:
//   ResponseParser<Response> parser(context);
//   while (parser.Read(*raw_call, &response)) ...;
//   grpc::Status status = parser.Finish(raw_call->Finish());

#include <grpcpp/grpcpp.h>

#include <memory>

#include "library/common/logging.h"

namespace velkara::library {

// The speech services' TLS endpoint when "VELKARA_ENDPOINT" is not set.
inline constexpr char kDefaultSpeechEndpoint[] = "api.velkara.ai:443";

// `channel`, which a client's constructor needs before anything else can use it: a null channel is
// a programming error.
inline std::shared_ptr<grpc::ChannelInterface> CheckedChannel(
    std::shared_ptr<grpc::ChannelInterface> channel) {
  CHECK(channel != nullptr) << "channel";
  return channel;
}

// Parses the responses of one call read as bytes. The generated readers parse them themselves and
// answer a response they cannot parse exactly as the end of the call (`Read` returns false), after
// which `Finish` gives the service's status, OK included: the reply would be cut without a word.
// Here such a response cancels the call, every later `Read` returns false, and `Finish` returns
// the parse failure.
//
// Thread-safety: belongs to the call's reading thread.
template <typename Response>
class ResponseParser {
 public:
  // `context` is the call's and must outlive the parser.
  explicit ResponseParser(grpc::ClientContext* context) : context_(context) {}

  // Reads the next response of `call`, whose `Read` takes a `grpc::ByteBuffer`, into `response`.
  // False at the end of the call and after a response that could not be parsed.
  template <typename RawCall>
  bool Read(RawCall& call, Response* response) {
    if (!failure_.ok()) return false;
    grpc::ByteBuffer bytes;
    if (!call.Read(&bytes)) return false;
    if (grpc::SerializationTraits<Response>::Deserialize(&bytes, response).ok()) return true;
    failure_ = grpc::Status(grpc::StatusCode::INTERNAL, "Failed to parse the service's response.");
    // Without cancelling, finishing would wait for the service to end the call, and for any
    // responses still unread, until the deadline.
    context_->TryCancel();
    return false;
  }

  // The call's status as `Finish` on the call returned it, or the parse failure if there was one.
  grpc::Status Finish(grpc::Status status) const { return failure_.ok() ? status : failure_; }

 private:
  grpc::ClientContext* const context_;
  grpc::Status failure_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_REMOTE_SPEECH_CALL_H_
