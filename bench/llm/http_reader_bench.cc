// Latency that the HTTP stream reader adds to each streamed reply line.
//
// A loopback HTTP server streams N reply lines of the remote LLM protocol, one chunk per line, and
// writes line i+1 only after the reader has returned line i, so each figure is the time from one
// write to the `Read` that returns its text, with nothing queued. Both readers get the same reply
// from the same server and classify each line with the same parser:
// - HttpStreamReader: libcurl on the reader's transfer thread, the hand-over to the reading thread.
// - RawSocket: the reading thread itself receives from a plain socket, takes the chunked framing
//   apart, cuts lines and parses them: the least work that still turns the reply into text pieces.
// - RawSocketHandOff: the same raw reader on a thread of its own, handing each piece to the reading
//   thread through a BlockingStream; it separates the cost of the hand-over (which the reader's
//   design has) from the cost of libcurl.
// The reported time is the mean latency of one line.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "library/core/blocking_stream.h"
#include "library/llm/cloud/http_stream_reader.h"
#include "library/llm/cloud/velkara_llm_protocol.h"
#include "tests/fakes/loopback_http_server.h"

namespace velkara::library {
namespace {

using Clock = std::chrono::steady_clock;
using ::velkara::testing::ChatTextLine;
using ::velkara::testing::HttpReply;
using ::velkara::testing::LoopbackHttpServer;

constexpr char kPath[] = "/llm/v1alpha/completions:completeChat";
constexpr char kBody[] =
    R"({"messages":[{"content":"Hi","role":"MESSAGE_ROLE_USER"}],"serving_id":{"model_id":)"
    R"({"model":"m","service_provider":"SERVICE_PROVIDER_OPENAI"},"user_id":"user_id"}})";

class ChatParser : public ResponseParser {
 public:
  Chunk Parse(const std::string& line) const override {
    return ParseVelkaraReplyLine(VelkaraEndpoint::kChat, line);
  }
};

// Paces the server's writes against the reader and adds up the write-to-read latencies.
class PingPong {
 public:
  explicit PingPong(int lines) : write_times_(lines) {}

  // On the server's thread: waits until line `index` - 1 was read, then notes the write time.
  void BeforeWrite(std::size_t index) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return read_ == index; });
    write_times_[index] = Clock::now();
  }

  // On the reader's thread, right after `Read` returned line `index`.
  void Returned(std::size_t index) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    total_ += now - write_times_[index];
    read_ = index + 1;
    cv_.notify_all();
  }

  double MeanSeconds() const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::chrono::duration<double>(total_).count() / write_times_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t read_ = 0;
  std::vector<Clock::time_point> write_times_;
  Clock::duration total_{};
};

HttpReply PacedReply(int lines, PingPong* pacing) {
  HttpReply reply;
  for (int i = 0; i < lines; ++i)
    reply.writes.push_back({ChatTextLine(absl::StrCat(" tok", i)) + "\n"});
  reply.before_write = [pacing](std::size_t index) { pacing->BeforeWrite(index); };
  return reply;
}

// The plainest reader of the same reply: blocking reads on the reading thread.
class RawSocketReader {
 public:
  static std::unique_ptr<RawSocketReader> Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      std::abort();
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const std::string body = kBody;
    const std::string request = absl::StrCat(
        "POST ", kPath, " HTTP/1.1\r\nHost: 127.0.0.1:", port,
        "\r\nAccept: */*\r\nContent-Type: application/json\r\nAuthorization: Basic key\r\n"
        "Content-Length: ",
        body.size(), "\r\n\r\n", body);
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      std::abort();
    }
    return std::unique_ptr<RawSocketReader>(new RawSocketReader(fd));
  }

  ~RawSocketReader() { close(fd_); }

  // The next text piece; false at the end of the reply.
  bool Read(std::string* piece) {
    while (true) {
      // Whole lines already received.
      std::size_t end;
      while ((end = lines_.find('\n')) != std::string::npos) {
        std::string line = lines_.substr(0, end);
        lines_.erase(0, end + 1);
        Chunk chunk = parser_.Parse(line);
        if (chunk.kind == Chunk::Kind::kText) {
          *piece = std::move(chunk.text);
          return true;
        }
      }
      if (!TakeChunk()) return false;
    }
  }

 private:
  explicit RawSocketReader(int fd) : fd_(fd) {}

  bool Receive() {
    char buffer[16384];
    ssize_t received = recv(fd_, buffer, sizeof(buffer), 0);
    if (received <= 0) return false;
    raw_.append(buffer, static_cast<std::size_t>(received));
    return true;
  }

  // Moves the data of the next chunk of the body into `lines_`; false at the end of the body.
  bool TakeChunk() {
    if (!head_read_) {
      std::size_t end;
      while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
        if (!Receive()) return false;
      }
      raw_.erase(0, end + 4);
      head_read_ = true;
    }
    std::size_t size_end;
    while ((size_end = raw_.find("\r\n")) == std::string::npos) {
      if (!Receive()) return false;
    }
    std::size_t size = 0;
    if (!absl::SimpleHexAtoi(raw_.substr(0, size_end), &size) || size == 0) return false;
    while (raw_.size() < size_end + 2 + size + 2) {
      if (!Receive()) return false;
    }
    lines_.append(raw_, size_end + 2, size);
    raw_.erase(0, size_end + 2 + size + 2);
    return true;
  }

  const int fd_;
  const ChatParser parser_;
  bool head_read_ = false;
  std::string raw_;
  std::string lines_;
};

std::unique_ptr<LoopbackHttpServer> StartServer() {
  auto server = LoopbackHttpServer::Create();
  if (!server.ok()) std::abort();
  return std::move(*server);
}

void BM_HttpStreamReader(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  std::unique_ptr<LoopbackHttpServer> server = StartServer();
  const std::string url = server->url() + kPath;
  const std::vector<std::string> headers = {"Content-Type: application/json",
                                            "Authorization: Basic key"};
  for (auto _ : state) {
    PingPong pacing(lines);
    server->Enqueue(PacedReply(lines, &pacing));
    auto reader = HttpStreamReader::Create(url, kBody, headers, std::make_unique<ChatParser>());
    if (!reader.ok()) std::abort();
    for (int i = 0; i < lines; ++i) {
      absl::StatusOr<std::string> piece = (*reader)->Read();
      pacing.Returned(i);
      benchmark::DoNotOptimize(piece);
    }
    state.SetIterationTime(pacing.MeanSeconds());
  }
  state.counters["lines"] = lines;
}

void BM_RawSocket(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  std::unique_ptr<LoopbackHttpServer> server = StartServer();
  for (auto _ : state) {
    PingPong pacing(lines);
    server->Enqueue(PacedReply(lines, &pacing));
    std::unique_ptr<RawSocketReader> reader = RawSocketReader::Connect(server->port());
    std::string piece;
    for (int i = 0; i < lines; ++i) {
      if (!reader->Read(&piece)) std::abort();
      pacing.Returned(i);
      benchmark::DoNotOptimize(piece);
    }
    state.SetIterationTime(pacing.MeanSeconds());
  }
  state.counters["lines"] = lines;
}

void BM_RawSocketHandOff(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  std::unique_ptr<LoopbackHttpServer> server = StartServer();
  for (auto _ : state) {
    PingPong pacing(lines);
    server->Enqueue(PacedReply(lines, &pacing));
    BlockingStream<std::string> pieces;
    std::thread transfer([&] {
      std::unique_ptr<RawSocketReader> reader = RawSocketReader::Connect(server->port());
      std::string piece;
      while (reader->Read(&piece)) pieces.Write(std::move(piece));
      pieces.Close();
    });
    for (int i = 0; i < lines; ++i) {
      absl::StatusOr<std::string> piece = pieces.Read();
      pacing.Returned(i);
      benchmark::DoNotOptimize(piece);
    }
    transfer.join();
    state.SetIterationTime(pacing.MeanSeconds());
  }
  state.counters["lines"] = lines;
}

BENCHMARK(BM_RawSocket)->Arg(200)->Iterations(25)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSocketHandOff)
    ->Arg(200)
    ->Iterations(25)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HttpStreamReader)
    ->Arg(200)
    ->Iterations(25)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velkara::library
