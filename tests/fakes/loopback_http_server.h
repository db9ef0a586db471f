#ifndef VELKARA_TESTS_FAKES_LOOPBACK_HTTP_SERVER_H_
#define VELKARA_TESTS_FAKES_LOOPBACK_HTTP_SERVER_H_

// A real HTTP/1.1 server on 127.0.0.1 with a port chosen by the system, standing in for the remote
// LLM service in tests. Each request gets the next scripted reply: a status code, a body written in
// explicit writes (each sent at once as one chunk of a chunked reply, so a test decides where the
// client's deliveries begin and end), delays before and between writes, and an ending (complete,
// connection closed early, or stalled until the client gives up). Every request is recorded with
// its request line, headers and body.
//
// Example:
//   auto server = LoopbackHttpServer::Create();
//   (*server)->Enqueue(NdjsonReply({ChatTextLine("Hel"), ChatTextLine("lo")}));
//   SetEnvVar("VELKARA_HTTP_ENDPOINT", (*server)->url());
//   ... a request ...
//   EXPECT_EQ((*server)->requests()[0].body, "{...}");
//
// Thread safety: all methods are thread-safe. Each connection is served on a thread of its own;
// destroying the server wakes stalled replies and delays, closes every connection and joins every
// thread.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "nlohmann/json.hpp"

namespace velkara::testing {

// One write of a reply body: wait `delay`, then send `data` (one chunk) and flush it.
struct HttpWrite {
  std::string data;
  absl::Duration delay = absl::ZeroDuration();
};

// What the server answers to one request.
struct HttpReply {
  enum class Ending {
    kComplete,    // The final empty chunk ends the body.
    kCloseEarly,  // The connection is closed without the final chunk.
    kStall,       // Nothing more is sent until the client closes or the server is destroyed.
  };

  int status = 200;
  // Extra header lines ("Name: value"); the server adds the framing headers.
  std::vector<std::string> headers = {"Content-Type: application/x-ndjson"};
  // How long to wait before the status line.
  absl::Duration delay = absl::ZeroDuration();
  std::vector<HttpWrite> writes = {};
  Ending ending = Ending::kComplete;
  // Called on the connection's thread right before write `index` (after its delay); benchmarks
  // use it to pace the writes.
  std::function<void(std::size_t index)> before_write = nullptr;
};

// What the client sent.
struct RecordedHttpRequest {
  std::string request_line;  // For example "POST /path HTTP/1.1", without the line end.
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // In the order received.
  std::string body;

  // The value of the first header named `name` (compared without regard to case), if any.
  std::optional<std::string> Header(const std::string& name) const;
};

// Reply lines of the remote LLM protocol, as compact JSON without the line feed.
std::string ChatTextLine(const std::string& text);
std::string CompletionTextLine(const std::string& text);
std::string ErrorLine(const std::string& message);
std::string UsageLine(int prompt_tokens, int completion_tokens);
// A text line of the chat endpoint that also carries counts.
std::string ChatTextLineWithUsage(const std::string& text, int prompt_tokens,
                                  int completion_tokens);

// A 200 reply that writes each line, followed by a line feed, as a write of its own.
HttpReply NdjsonReply(const std::vector<std::string>& lines, int status = 200);

class LoopbackHttpServer {
 public:
  // Starts listening on 127.0.0.1. Internal if the socket cannot be set up.
  static absl::StatusOr<std::unique_ptr<LoopbackHttpServer>> Create();

  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
  ~LoopbackHttpServer();

  int port() const { return port_; }

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string url() const;

  // Adds the reply to the next request that has none yet.
  void Enqueue(HttpReply reply);

  // The reply once the queue is empty (initially a 200 reply with an empty body).
  void SetDefault(HttpReply reply);

  // Every request so far, in the order they were read.
  std::vector<RecordedHttpRequest> requests() const;
  std::size_t request_count() const;

  // Connections whose reply has ended (sent, closed early, or given up by the client).
  std::size_t finished_count() const;

 private:
  LoopbackHttpServer(int listen_fd, int wake_fd, int port);

  void AcceptLoop();
  void Serve(int fd);
  // Waits `delay` unless the server stops or the client closes `fd` first; returns false then.
  bool Wait(int fd, absl::Duration delay) const;
  // Joins the connection threads that have ended.
  void JoinFinishedThreads();

  const int listen_fd_;
  // An eventfd that becomes readable, and stays so, when the server stops.
  const int wake_fd_;
  const int port_;
  std::thread accept_thread_;

  mutable std::mutex mu_;
  std::deque<HttpReply> queue_ ABSL_GUARDED_BY(mu_);
  HttpReply default_ ABSL_GUARDED_BY(mu_);
  std::vector<RecordedHttpRequest> requests_ ABSL_GUARDED_BY(mu_);
  std::size_t finished_ ABSL_GUARDED_BY(mu_) = 0;
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  // Touched by the accept thread and the destructor (after the accept thread is joined) only.
  std::vector<Connection> connections_;
};

}  // namespace velkara::testing

#endif  // VELKARA_TESTS_FAKES_LOOPBACK_HTTP_SERVER_H_
