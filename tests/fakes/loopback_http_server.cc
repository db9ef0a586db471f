#include "tests/fakes/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"

namespace velkara::testing {
namespace {

// Once more than this has been read without finding the blank line that ends the head, the
// connection ends without a reply.
constexpr std::size_t kMaxRequestHeadBytes = 64 * 1024;

// Any code not listed still gets a phrase, so the status line always has its three parts.
const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// `send` may write only part of the data, so this loops. `MSG_NOSIGNAL` turns a peer that closed
// into an error instead of SIGPIPE. A result of zero or an error other than EINTR returns false.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Frames one chunk of a chunked body. For example, "hello\n" (6 bytes) becomes "6\r\nhello\n\r\n".
// Empty data would produce "0\r\n\r\n", the end-of-body marker.
std::string Chunk(const std::string& data) {
  return absl::StrCat(absl::StrFormat("%x", data.size()), "\r\n", data, "\r\n");
}

std::string Line(const nlohmann::json& value) { return value.dump(); }

}  // namespace

// A linear scan, so with duplicate names the first one received wins.
std::optional<std::string> RecordedHttpRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (absl::EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

std::string ChatTextLine(const std::string& text) {
  return Line({{"result", {{"choices", {{{"message", {{"content", text}}}}}}}}});
}

std::string CompletionTextLine(const std::string& text) {
  return Line({{"result", {{"choices", {{{"text", text}}}}}}});
}

std::string ErrorLine(const std::string& message) {
  // The error code is always 3; only the message varies.
  return Line({{"error", {{"code", 3}, {"message", message}}}});
}

std::string UsageLine(int prompt_tokens, int completion_tokens) {
  return Line(
      {{"result",
        {{"usage", {{"promptTokens", prompt_tokens}, {"completionTokens", completion_tokens}}}}}});
}

std::string ChatTextLineWithUsage(const std::string& text, int prompt_tokens,
                                  int completion_tokens) {
  return Line(
      {{"result",
        {{"choices", {{{"message", {{"content", text}}}}}},
         {"usage", {{"promptTokens", prompt_tokens}, {"completionTokens", completion_tokens}}}}}});
}

// Each line becomes its own write, and so its own chunk, with no delay.
HttpReply NdjsonReply(const std::vector<std::string>& lines, int status) {
  HttpReply reply;
  reply.status = status;
  for (const std::string& line : lines) reply.writes.push_back({line + "\n"});
  return reply;
}

// Port 0 lets the kernel choose, and `getsockname` reads back the port actually bound. On any
// failure the socket is closed before returning.
absl::StatusOr<std::unique_ptr<LoopbackHttpServer>> LoopbackHttpServer::Create() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return absl::InternalError("Failed to create the loopback HTTP socket.");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  // Room for a thousand clients connecting at once: a short queue makes late ones retry for
  // seconds.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return absl::InternalError("Failed to listen on the loopback HTTP socket.");
  }
  // The counter starts at zero, so the descriptor is not readable until the destructor writes to
  // it.
  int wake_fd = eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0) {
    close(fd);
    return absl::InternalError("Failed to create the loopback HTTP server's wake-up descriptor.");
  }
  return std::unique_ptr<LoopbackHttpServer>(
      new LoopbackHttpServer(fd, wake_fd, ntohs(address.sin_port)));
}

LoopbackHttpServer::LoopbackHttpServer(int listen_fd, int wake_fd, int port)
    : listen_fd_(listen_fd), wake_fd_(wake_fd), port_(port) {
  // `listen` has already succeeded, so connections queue even before this thread first polls.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

// Waking first lets the accept thread exit. Joining it freezes `connections_`, and the connection
// threads see the same wake-up in their polls. The descriptors are closed only after no thread can
// use them.
LoopbackHttpServer::~LoopbackHttpServer() {
  std::uint64_t one = 1;
  // The counter stays non-zero, so every poll that includes it returns at once from now on.
  (void)!write(wake_fd_, &one, sizeof(one));
  accept_thread_.join();
  for (Connection& connection : connections_) connection.thread.join();
  close(listen_fd_);
  close(wake_fd_);
}

std::string LoopbackHttpServer::url() const { return absl::StrCat("http://127.0.0.1:", port_); }

void LoopbackHttpServer::Enqueue(HttpReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(reply));
}

void LoopbackHttpServer::SetDefault(HttpReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  default_ = std::move(reply);
}

std::vector<RecordedHttpRequest> LoopbackHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::size_t LoopbackHttpServer::request_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

std::size_t LoopbackHttpServer::finished_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return finished_;
}

// Runs only on the accept thread. `ended` is set after `close(fd)`, so these joins return at once.
// This keeps `connections_` from holding one thread for every past connection.
void LoopbackHttpServer::JoinFinishedThreads() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->ended->load()) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void LoopbackHttpServer::AcceptLoop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake-up is checked before `accept`, so stopping wins even while connections are pending.
    if (fds[1].revents != 0) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    // Disables batching of small sends, so each chunk leaves as soon as it is written.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    JoinFinishedThreads();
    // The flag is shared by the thread's closure and its `Connection` entry, so either can outlive
    // the other.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    connections_.push_back({std::thread([this, fd, ended] {
                              Serve(fd);
                              close(fd);
                              ended->store(true);
                            }),
                            ended});
  }
}

// Returns true only when the delay runs out. It returns false on stop, on client close or error,
// or on poll failure. An infinite delay polls with no timeout.
bool LoopbackHttpServer::Wait(int fd, absl::Duration delay) const {
  const absl::Time deadline =
      delay == absl::InfiniteDuration() ? absl::InfiniteFuture() : absl::Now() + delay;
  while (true) {
    int timeout_ms = -1;
    if (deadline != absl::InfiniteFuture()) {
      absl::Duration left = deadline - absl::Now();
      if (left <= absl::ZeroDuration()) return true;
      // Rounded up, so 0.4 ms left polls for 1 ms instead of spinning with a 0 timeout.
      timeout_ms =
          static_cast<int>(absl::ToInt64Milliseconds(absl::Ceil(left, absl::Milliseconds(1))));
    }
    pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {wake_fd_, POLLIN, 0}};
    int ready = poll(fds, 2, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents != 0) return false;
    if (fds[0].revents != 0) {
      // The client sent more (ignored) or closed its side.
      char buffer[4096];
      // Non-blocking, because a hangup can wake the poll with no data to read. Any bytes read are
      // discarded, and 0 means an orderly close.
      ssize_t received = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (received == 0 || (received < 0 && errno != EAGAIN && errno != EINTR)) return false;
      if ((fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
    }
  }
}

// `finish` runs on every exit path, so `finished_count` counts each connection however it ended.
void LoopbackHttpServer::Serve(int fd) {
  auto finish = [this] {
    std::lock_guard<std::mutex> lock(mu_);
    ++finished_;
  };

  // Reads what the client sent next into `data`; false when the client or the server stopped.
  std::string data;
  auto read_more = [this, fd, &data] {
    while (true) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int ready = poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[1].revents != 0) return false;
      char buffer[16384];
      ssize_t received = recv(fd, buffer, sizeof(buffer), 0);
      if (received < 0 && errno == EINTR) continue;
      if (received <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(received));
      return true;
    }
  };

  std::size_t head_end = std::string::npos;
  // Reads until the blank line that ends the head. Any body bytes that arrived with it stay in
  // `data`.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxRequestHeadBytes || !read_more()) return finish();
  }

  RecordedHttpRequest request;
  absl::string_view head(data.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  request.request_line = std::string(head.substr(0, line_end));
  // "POST /v1/chat HTTP/1.1" splits into method "POST" and target "/v1/chat". A line with fewer
  // than two parts leaves both empty.
  std::vector<absl::string_view> parts = absl::StrSplit(request.request_line, ' ');
  if (parts.size() >= 2) {
    request.method = std::string(parts[0]);
    request.target = std::string(parts[1]);
  }
  // Without a Content-Length header this stays 0, so the body is only what arrived with the head.
  std::size_t content_length = 0;
  bool expects_continue = false;
  if (line_end != absl::string_view::npos) {
    for (absl::string_view line : absl::StrSplit(head.substr(line_end + 2), "\r\n")) {
      std::size_t colon = line.find(':');
      if (colon == absl::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      std::string value(absl::StripAsciiWhitespace(line.substr(colon + 1)));
      if (absl::EqualsIgnoreCase(name, "Content-Length")) {
        (void)absl::SimpleAtoi(value, &content_length);
      }
      if (absl::EqualsIgnoreCase(name, "Expect") && absl::EqualsIgnoreCase(value, "100-continue")) {
        expects_continue = true;
      }
      request.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  // Sent before reading the body, because a client that asked for it holds the body until this
  // arrives.
  if (expects_continue && !SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return finish();

  // The body starts 4 bytes past the head's end. For example, with `head_end` 100 it starts at
  // 104, and reading continues until at least `content_length` bytes follow.
  while (data.size() - (head_end + 4) < content_length) {
    if (!read_more()) return finish();
  }
  request.body = data.substr(head_end + 4);

  HttpReply reply;
  {
    // Recording the request and taking its reply under one lock keeps the order of `requests_`
    // matching the order in which replies are handed out.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(std::move(request));
    reply = default_;
    if (!queue_.empty()) {
      reply = std::move(queue_.front());
      queue_.pop_front();
    }
  }

  if (!Wait(fd, reply.delay)) return finish();
  // Every reply is chunked and closes the connection, so each connection carries exactly one
  // request.
  std::string head_out = absl::StrCat("HTTP/1.1 ", reply.status, " ", ReasonPhrase(reply.status),
                                      "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n");
  for (const std::string& header : reply.headers) absl::StrAppend(&head_out, header, "\r\n");
  absl::StrAppend(&head_out, "\r\n");
  if (!SendAll(fd, head_out)) return finish();

  for (std::size_t i = 0; i < reply.writes.size(); ++i) {
    const HttpWrite& write = reply.writes[i];
    if (!Wait(fd, write.delay)) return finish();
    // Runs after the write's delay and before sending, even for an empty write.
    if (reply.before_write) reply.before_write(i);
    if (write.data.empty()) continue;  // An empty chunk would end the body.
    if (!SendAll(fd, Chunk(write.data))) return finish();
  }
  switch (reply.ending) {
    case HttpReply::Ending::kComplete:
      // After the terminator, the write side is half-closed, and up to five seconds are spent
      // waiting for the client to close first.
      SendAll(fd, "0\r\n\r\n");
      // Let the client read the end before the connection goes away.
      shutdown(fd, SHUT_WR);
      Wait(fd, absl::Seconds(5));
      break;
    case HttpReply::Ending::kCloseEarly:
      break;
    case HttpReply::Ending::kStall:
      // Blocks until the client closes or the destructor wakes every poll.
      Wait(fd, absl::InfiniteDuration());
      break;
  }
  finish();
}

}  // namespace velkara::testing
