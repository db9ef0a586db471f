#ifndef VELKARA_TESTS_FAKES_SCRIPTED_METHOD_H_
#define VELKARA_TESTS_FAKES_SCRIPTED_METHOD_H_

// The scripting machinery behind every fake remote service: a `ScriptedMethod` answers each call of
// one gRPC method with the next scripted reply (responses, a delay, a final status) and records
// what the client sent (metadata and requests) and how each call ended, so that a test can both
// steer and inspect the service.
//
// Example:
//   ScriptedMethod<EmbedRequest, EmbedResponse> embed;
//   embed.Enqueue({.responses = {answer}});
//   embed.Enqueue({.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")});
//   ... two calls ...
//   EXPECT_EQ(embed.calls()[0].Metadata("authorization"), "Basic key");
//
// Thread safety: all methods are thread-safe; gRPC calls the handlers on its own threads.

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/sync_stream.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"

namespace velkara::testing {

// What a fake answers to one call.
template <typename Response>
struct ScriptedReply {
  // The answers, in order. A unary call answers with the first one (an empty message if there is
  // none); a streaming call writes them all.
  std::vector<Response> responses = {};
  // The call's final status, returned after the responses.
  grpc::Status status = grpc::Status::OK;
  // How long to wait before answering. `absl::InfiniteDuration()` holds the call until the client
  // gives up (deadline or cancellation), which is how tests make a deadline expire.
  absl::Duration delay = absl::ZeroDuration();
  // Bidirectional calls only: how many requests to read before answering; the rest are read after
  // the answers. Negative means to read until the client closes its side.
  int respond_after_requests = -1;
  // Streaming calls only: how long to keep the call open after the answers before the final status.
  // `absl::InfiniteDuration()` holds it until the client gives up.
  absl::Duration hold = absl::ZeroDuration();
};

// `bytes` as one message of a call, for fakes that answer with bytes that need not be a valid
// message.
inline grpc::ByteBuffer RawBytes(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// What the client sent in one call.
template <typename Request>
struct RecordedCall {
  std::multimap<std::string, std::string> metadata;
  std::vector<Request> requests;
  // Set when the service's handler has returned.
  bool ended = false;
  // Whether the call had been cancelled when the handler returned: the client cancelled it, its
  // deadline passed or the server shut down.
  bool cancelled = false;

  // The value of the first metadata entry named `key`, if any.
  std::optional<std::string> Metadata(const std::string& key) const {
    auto it = metadata.find(key);
    if (it == metadata.end()) return std::nullopt;
    return it->second;
  }
};

namespace internal {

// Waits `delay` or until the call is cancelled, whichever is first. Returns false iff the call was
// cancelled (the client gave up or the server is shutting down).
bool WaitUnlessCancelled(grpc::ServerContext* context, absl::Duration delay);

std::multimap<std::string, std::string> CopyClientMetadata(const grpc::ServerContext& context);

}  // namespace internal

template <typename Request, typename Response>
class ScriptedMethod {
 public:
  // Adds the reply to the next call that has none yet.
  void Enqueue(ScriptedReply<Response> reply) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(reply));
  }

  // The reply to calls once the queue is empty (initially an OK status with an empty response).
  void SetDefault(ScriptedReply<Response> reply) {
    std::lock_guard<std::mutex> lock(mu_);
    default_ = std::move(reply);
  }

  // Every call so far, in the order the calls arrived.
  std::vector<RecordedCall<Request>> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  std::size_t call_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_.size();
  }

  // Waits until the `index`-th call (counted from 0) has arrived and its handler has returned, for
  // at most `timeout`. Returns the call's record, or nothing if it had not ended by then.
  std::optional<RecordedCall<Request>> AwaitEnd(std::size_t index, absl::Duration timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    if (!call_ended_.wait_for(lock, absl::ToChronoNanoseconds(timeout),
                              [&] { return index < calls_.size() && calls_[index].ended; })) {
      return std::nullopt;
    }
    return calls_[index];
  }

  // Handlers for the fake services' method overrides.

  grpc::Status HandleUnary(grpc::ServerContext* context, const Request& request,
                           Response* response) {
    auto [index, reply] = Begin(*context);
    const EndRecorder end(*this, index, *context);
    Record(index, request);
    if (!internal::WaitUnlessCancelled(context, reply.delay)) return Cancelled();
    if (!reply.responses.empty()) *response = reply.responses.front();
    return reply.status;
  }

  grpc::Status HandleServerStreaming(grpc::ServerContext* context, const Request& request,
                                     grpc::ServerWriter<Response>* writer) {
    auto [index, reply] = Begin(*context);
    const EndRecorder end(*this, index, *context);
    Record(index, request);
    if (!internal::WaitUnlessCancelled(context, reply.delay)) return Cancelled();
    for (const Response& response : reply.responses) {
      if (!writer->Write(response)) return Cancelled();
    }
    if (reply.hold > absl::ZeroDuration() && !internal::WaitUnlessCancelled(context, reply.hold)) {
      return Cancelled();
    }
    return reply.status;
  }

  grpc::Status HandleBidiStreaming(grpc::ServerContext* context,
                                   grpc::ServerReaderWriter<Response, Request>* stream) {
    auto [index, reply] = Begin(*context);
    const EndRecorder end(*this, index, *context);
    Request request;
    for (int read = 0; reply.respond_after_requests < 0 || read < reply.respond_after_requests;
         ++read) {
      if (!stream->Read(&request)) break;
      Record(index, request);
    }
    if (!internal::WaitUnlessCancelled(context, reply.delay)) return Cancelled();
    for (const Response& response : reply.responses) {
      if (!stream->Write(response)) return Cancelled();
    }
    if (reply.hold > absl::ZeroDuration() && !internal::WaitUnlessCancelled(context, reply.hold)) {
      return Cancelled();
    }
    while (stream->Read(&request)) Record(index, request);
    return reply.status;
  }

 private:
  static grpc::Status Cancelled() {
    return grpc::Status(grpc::StatusCode::CANCELLED, "Call cancelled.");
  }

  // Records, when the handler returns, that the call has ended and whether it was cancelled.
  class EndRecorder {
   public:
    EndRecorder(ScriptedMethod& method, std::size_t index, grpc::ServerContext& context)
        : method_(method), index_(index), context_(context) {}
    EndRecorder(const EndRecorder&) = delete;
    EndRecorder& operator=(const EndRecorder&) = delete;
    ~EndRecorder() {
      const bool cancelled = context_.IsCancelled();
      {
        std::lock_guard<std::mutex> lock(method_.mu_);
        method_.calls_[index_].ended = true;
        method_.calls_[index_].cancelled = cancelled;
      }
      method_.call_ended_.notify_all();
    }

   private:
    ScriptedMethod& method_;
    const std::size_t index_;
    grpc::ServerContext& context_;
  };

  // Records the call's metadata and takes its reply.
  std::pair<std::size_t, ScriptedReply<Response>> Begin(const grpc::ServerContext& context) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({internal::CopyClientMetadata(context), {}});
    ScriptedReply<Response> reply = default_;
    if (!queue_.empty()) {
      reply = std::move(queue_.front());
      queue_.pop_front();
    }
    return {calls_.size() - 1, std::move(reply)};
  }

  void Record(std::size_t index, const Request& request) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_[index].requests.push_back(request);
  }

  mutable std::mutex mu_;
  mutable std::condition_variable call_ended_;
  std::deque<ScriptedReply<Response>> queue_ ABSL_GUARDED_BY(mu_);
  ScriptedReply<Response> default_ ABSL_GUARDED_BY(mu_);
  std::vector<RecordedCall<Request>> calls_ ABSL_GUARDED_BY(mu_);
};

}  // namespace velkara::testing

#endif  // VELKARA_TESTS_FAKES_SCRIPTED_METHOD_H_
