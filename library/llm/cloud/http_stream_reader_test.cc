// The stream reader against a real HTTP server on 127.0.0.1 that writes scripted replies.

#include "library/llm/cloud/http_stream_reader.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/llm/cloud/transfer_loop.h"
#include "library/llm/cloud/velkara_llm_protocol.h"
#include "tests/fakes/loopback_http_server.h"
#include "tests/support/thread_count.h"
#include "tests/support/vector_stream.h"

namespace velkara::library {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::velkara::testing::ChatTextLine;
using ::velkara::testing::ChatTextLineWithUsage;
using ::velkara::testing::Drain;
using ::velkara::testing::ErrorLine;
using ::velkara::testing::HttpReply;
using ::velkara::testing::HttpWrite;
using ::velkara::testing::LoopbackHttpServer;
using ::velkara::testing::NdjsonReply;
using ::velkara::testing::ThreadCount;
using ::velkara::testing::UsageLine;

// The chat endpoint's classification, plus a stop line "STOP" (which the service never sends) to
// reach the reader's handling of it.
class TestParser : public ResponseParser {
 public:
  Chunk Parse(const std::string& line) const override {
    if (line == "STOP") return Chunk{Chunk::Kind::kStop, "", std::nullopt, std::nullopt};
    return ParseVelkaraReplyLine(VelkaraEndpoint::kChat, line);
  }
};

// Holds a reply's write `index` until the test opens it, so that the test decides what the reader
// has seen before the rest arrives. Opened at the latest when the gate is destroyed.
class Gate {
 public:
  explicit Gate(std::size_t index) : index_(index), opened_(promise_.get_future().share()) {}
  ~Gate() { Open(); }

  void Open() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }

  std::function<void(std::size_t)> BeforeWrite() const {
    return [index = index_, opened = opened_](std::size_t i) {
      if (i == index) opened.wait();
    };
  }

 private:
  const std::size_t index_;
  std::promise<void> promise_;
  std::shared_future<void> opened_;
  std::once_flag once_;
};

class HttpStreamReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = LoopbackHttpServer::Create();
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = std::move(*server);
  }

  absl::StatusOr<std::unique_ptr<HttpStreamReader>> Start(
      HttpStreamReader::Options options = HttpStreamReader::Options(), std::stop_token stop = {}) {
    return HttpStreamReader::Create(server_->url() + "/generate", R"({"x":1})",
                                    {"Content-Type: application/json", "Authorization: Basic k"},
                                    std::make_unique<TestParser>(), options, std::move(stop));
  }

  // Waits (generously) until the server has ended `count` replies.
  void AwaitFinishedReplies(std::size_t count) {
    const absl::Time deadline = absl::Now() + absl::Seconds(30);
    while (server_->finished_count() < count && absl::Now() < deadline) {
      absl::SleepFor(absl::Milliseconds(2));
    }
    ASSERT_GE(server_->finished_count(), count);
  }

  // The threads of the process besides the server's, which serves each request on a thread of its
  // own (none of them ended while counting).
  int ClientThreads() const { return ThreadCount() - static_cast<int>(server_->request_count()); }

  // Limits under which held replies wait as long as the slowest (sanitised) run needs to start
  // them all.
  static HttpStreamReader::Options Patient() {
    HttpStreamReader::Options patient;
    patient.idle_timeout = absl::Minutes(10);
    return patient;
  }

  std::unique_ptr<LoopbackHttpServer> server_;
};

TEST_F(HttpStreamReaderTest, SendsOnePostWithTheGivenHeadersAndBody) {
  server_->Enqueue(NdjsonReply({ChatTextLine("hi")}));
  auto reader = Start();
  ASSERT_TRUE(reader.ok()) << reader.status();
  EXPECT_THAT(Drain(**reader), ElementsAre("hi"));

  ASSERT_EQ(server_->request_count(), 1u);
  auto request = server_->requests()[0];
  EXPECT_EQ(request.request_line, "POST /generate HTTP/1.1");
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_EQ(request.Header("Authorization"), "Basic k");
  EXPECT_EQ(request.Header("Content-Length"), "7");
  EXPECT_EQ(request.body, R"({"x":1})");
}

// How the reader cuts deliveries into lines and which lines yield pieces and counts.
TEST_F(HttpStreamReaderTest, CutsDeliveriesIntoLinesAndQueuesTheTextPieces) {
  const std::string hello = ChatTextLine("Hello");
  const std::string world = ChatTextLine(" world");
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::vector<std::string> pieces;
    int prompt_tokens = 0;
    int generated_tokens = 0;
  };
  const std::vector<Case> cases = {
      {"one line per write", {hello + "\n", world + "\n"}, {"Hello", " world"}},
      {"several lines in one write", {hello + "\n" + world + "\n"}, {"Hello", " world"}},
      {"a line cut by a delivery boundary",
       {hello.substr(0, 9), hello.substr(9) + "\n" + world.substr(0, 20), world.substr(20) + "\n"},
       {"Hello", " world"}},
      {"a cut inside a multi-byte character",
       {R"({"result":{"choices":[{"message":{"content":"caf)"
        "\xC3",
        "\xA9"
        R"("}}]}})"
        "\n"},
       {"caf\xC3\xA9"}},
      {"a pretty-printed object over several lines",
       {"{\n", "  \"result\": {\"choices\": [\n", "    {\"message\": {\"content\": \"x\"}}]}\n",
        "}\n", world + "\n"},
       {"x", " world"}},
      {"line ends with carriage returns", {hello + "\r\n" + world + "\r\n"}, {"Hello", " world"}},
      {"a last line without a line feed", {hello + "\n" + world}, {"Hello", " world"}},
      {"an empty piece and empty lines",
       {"\n" + ChatTextLine("") + "\n\n" + hello + "\n"},
       {"", "Hello"}},
      {"a garbage line between text lines",
       {hello + "\n", "<html>oops</html>\n", world + "\n"},
       {"Hello", " world"}},
      {"an event-stream prefix is garbage", {"data: " + hello + "\n", world + "\n"}, {" world"}},
      {"two values on one line are dropped, later lines are not",
       {hello + hello + "\n", world + "\n"},
       {" world"}},
      {"counts from text and no-text lines add up",
       {ChatTextLineWithUsage("a", 12, 1) + "\n" + UsageLine(3, 2) + "\n" +
        R"({"result":{"choices":[],"usage":{"completionTokens":4}}})" + "\n"},
       {"a"},
       15,
       7},
      {"a line with a text and an error is a text line",
       {R"({"error":{"message":"no"},"result":{"choices":[{"message":{"content":"yes"}}]}})"
        "\n"},
       {"yes"}},
      {"a stop line ends the text", {hello + "\nSTOP\n" + world + "\n"}, {"Hello"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply;
    for (const std::string& data : c.writes) reply.writes.push_back({data});
    server_->Enqueue(reply);
    auto reader = Start();
    ASSERT_TRUE(reader.ok()) << reader.status();
    EXPECT_THAT(Drain(**reader), ElementsAreArray(c.pieces));
    nlohmann::json metrics = (*reader)->GetMetadata()["metrics"];
    EXPECT_EQ(metrics["num_prompt_tokens"], c.prompt_tokens);
    EXPECT_EQ(metrics["num_generated_tokens"], c.generated_tokens);
  }
}

TEST_F(HttpStreamReaderTest, ReplyWithoutTextIsAnEmptyStream) {
  server_->Enqueue(NdjsonReply({UsageLine(5, 0), "[1,2]", "42"}));
  auto reader = Start();
  ASSERT_TRUE(reader.ok()) << reader.status();
  EXPECT_FALSE((*reader)->HasNext());
  for (int i = 0; i < 2; ++i) {
    absl::StatusOr<std::string> piece = (*reader)->Read();
    EXPECT_EQ(piece.status(), absl::InternalError("Stream is empty!"));
  }
  EXPECT_FALSE((*reader)->HasNext());
  nlohmann::json metrics = (*reader)->GetMetadata()["metrics"];
  EXPECT_EQ(metrics["num_prompt_tokens"], 5);
  EXPECT_EQ(metrics["num_generated_tokens"], 0);
  EXPECT_EQ(metrics["first_token_latency_ms"], 0);
}

TEST_F(HttpStreamReaderTest, FailuresBeforeTheFirstPieceFailCreate) {
  struct Case {
    std::string name;
    HttpReply reply;
    std::string message;
  };
  HttpReply html;
  html.status = 500;
  html.headers = {"Content-Type: text/html"};
  html.writes = {{"<html>\n<body>Internal error</body>\n"}, {"</html>\n"}};
  const std::vector<Case> cases = {
      {"an error line first", NdjsonReply({ErrorLine("quota exceeded"), ChatTextLine("x")}),
       "quota exceeded"},
      {"a 404 whose body is an error line", NdjsonReply({ErrorLine("model not found")}, 404),
       "model not found"},
      {"a 500 with an HTML body", html, "CURL request failed with code: 500"},
      {"a 503 without a body", NdjsonReply({}, 503), "CURL request failed with code: 503"},
      {"a 200 reply ending inside a line", NdjsonReply({R"({"result":{"choices":[{"message":)"}),
       "Reply ended inside an incomplete line."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Enqueue(c.reply);
    auto reader = Start();
    EXPECT_EQ(reader.status(), absl::InternalError(c.message));
  }
}

TEST_F(HttpStreamReaderTest, ConnectionRefusedIsACurlError) {
  const std::string url = server_->url();
  server_.reset();  // Nothing listens on the port any more.
  auto reader = HttpStreamReader::Create(url, "{}", {}, std::make_unique<TestParser>());
  EXPECT_EQ(reader.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(reader.status().message()),
              StartsWith("CURL error: Couldn't connect to server"));
  EXPECT_THAT(std::string(reader.status().message()), HasSubstr(", details: "));
}

TEST_F(HttpStreamReaderTest, ErrorAfterTheFirstPieceDropsTheQueuedPieces) {
  Gate gate(1);
  HttpReply reply;
  // A later error line replaces an earlier one until the consumer has been given the error.
  reply.writes = {{ChatTextLine("first") + "\n"},
                  {ChatTextLine("second") + "\n" + ChatTextLine("third") + "\n" +
                   ErrorLine("busy") + "\n" + ErrorLine("overloaded") + "\n"}};
  reply.before_write = gate.BeforeWrite();
  server_->Enqueue(reply);
  auto reader = Start();
  ASSERT_TRUE(reader.ok()) << reader.status();
  EXPECT_EQ((*reader)->Read().value_or("error"), "first");
  gate.Open();
  AwaitFinishedReplies(1);
  ASSERT_TRUE((*reader)->HasNext());
  EXPECT_EQ((*reader)->Read().status(), absl::InternalError("overloaded"));
  EXPECT_FALSE((*reader)->HasNext());
  EXPECT_EQ((*reader)->Read().status(), absl::InternalError("Stream is empty!"));
}

// A reader waiting without a thread is called back from the transfer once the next piece, and
// then the end, has arrived; never before.
TEST_F(HttpStreamReaderTest, WakesAWaitingReaderWhenAPieceOrTheEndArrives) {
  Gate gate(1);
  HttpReply reply = NdjsonReply({ChatTextLine("first"), ChatTextLine("second")});
  reply.before_write = gate.BeforeWrite();
  server_->Enqueue(reply);
  auto reader = Start();
  ASSERT_TRUE(reader.ok()) << reader.status();
  EXPECT_EQ((*reader)->Read().value_or("error"), "first");
  std::promise<void> piece;
  std::atomic<bool> woken{false};
  ASSERT_TRUE((*reader)->NotifyWhenReady([&] {
    woken = true;
    piece.set_value();
  }));
  EXPECT_FALSE(woken.load());
  gate.Open();
  piece.get_future().wait();
  EXPECT_EQ((*reader)->Read().value_or("error"), "second");
  std::promise<void> end;
  ASSERT_TRUE((*reader)->NotifyWhenReady([&] { end.set_value(); }));
  end.get_future().wait();
  EXPECT_FALSE((*reader)->HasNext());
}

TEST_F(HttpStreamReaderTest, TransferFailureAfterTheFirstPieceReachesRead) {
  Gate gate(1);
  HttpReply reply = NdjsonReply({ChatTextLine("partial")});
  // The connection is closed early, once the first piece has been read.
  reply.writes.push_back({""});
  reply.before_write = gate.BeforeWrite();
  reply.ending = HttpReply::Ending::kCloseEarly;
  server_->Enqueue(reply);
  auto reader = Start();
  ASSERT_TRUE(reader.ok()) << reader.status();
  EXPECT_EQ((*reader)->Read().value_or("error"), "partial");
  gate.Open();
  EXPECT_THAT(Drain(**reader),
              ElementsAre("error:CURL error: Transferred a partial file, details: transfer "
                          "closed with outstanding read data remaining"));
}

TEST_F(HttpStreamReaderTest, StalledServiceFailsAfterTheIdleTimeout) {
  HttpReply stall_before_text;
  stall_before_text.ending = HttpReply::Ending::kStall;
  HttpReply stall_after_text = NdjsonReply({ChatTextLine("a")});
  stall_after_text.ending = HttpReply::Ending::kStall;
  HttpStreamReader::Options options;
  options.idle_timeout = absl::Seconds(1);

  // libcurl averages the speed over a few seconds, so each case takes several; they run side by
  // side.
  server_->Enqueue(stall_before_text);
  absl::StatusOr<std::unique_ptr<HttpStreamReader>> stalled_at_start;
  std::thread first([&] {
    auto reader = HttpStreamReader::Create(server_->url() + "/a", "{}", {},
                                           std::make_unique<TestParser>(), options);
    stalled_at_start = std::move(reader);
  });
  while (server_->request_count() < 1) absl::SleepFor(absl::Milliseconds(2));
  server_->Enqueue(stall_after_text);
  auto reader = Start(options);
  first.join();

  EXPECT_EQ(stalled_at_start.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(stalled_at_start.status().message()),
              StartsWith("CURL error: Timeout was reached"));
  ASSERT_TRUE(reader.ok()) << reader.status();
  std::vector<std::string> results = Drain(**reader);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], "a");
  EXPECT_THAT(results[1], StartsWith("error:CURL error: Timeout was reached"));
}

TEST_F(HttpStreamReaderTest, DestroyingTheReaderAbortsAStalledTransfer) {
  HttpReply reply = NdjsonReply({ChatTextLine("a")});
  reply.ending = HttpReply::Ending::kStall;
  server_->Enqueue(reply);
  auto reader = Start();  // Default limits: a minute of silence would be allowed.
  ASSERT_TRUE(reader.ok()) << reader.status();
  EXPECT_EQ(*(*reader)->Read(), "a");
  const absl::Time start = absl::Now();
  reader->reset();
  // Generous for a loaded machine; without the abort this would take the idle timeout (60 s).
  EXPECT_LT(absl::Now() - start, absl::Seconds(10));
  AwaitFinishedReplies(1);  // The server saw the connection close.
}

// A service that holds back the first piece, or trickles it a byte at a time, cannot hold `Create`
// once the caller asks to stop.
TEST_F(HttpStreamReaderTest, StopEndsACreateThatAwaitsTheFirstPiece) {
  HttpReply headers_only;
  headers_only.ending = HttpReply::Ending::kStall;
  HttpReply trickle;
  for (char byte : std::string(R"({"result": {"te)"))
    trickle.writes.push_back({std::string(1, byte)});
  trickle.ending = HttpReply::Ending::kStall;
  for (HttpReply reply : {headers_only, trickle}) {
    SCOPED_TRACE(reply.writes.size());
    // The stop is asked for only once the server has sent all it will send.
    std::promise<void> all_sent;
    const std::size_t writes = reply.writes.size();
    reply.before_write = [&all_sent, writes](std::size_t index) {
      if (index + 1 == writes) all_sent.set_value();
    };
    if (writes == 0) all_sent.set_value();
    const std::size_t requests = server_->request_count() + 1;
    server_->Enqueue(reply);
    std::stop_source stop;
    auto created = std::async(std::launch::async, [&] {
      return HttpStreamReader::Create(server_->url() + "/generate", "{}", {},
                                      std::make_unique<TestParser>(), HttpStreamReader::Options(),
                                      stop.get_token());
    });
    all_sent.get_future().wait();
    while (server_->request_count() < requests) absl::SleepFor(absl::Milliseconds(2));
    stop.request_stop();
    // Only a broken stop path waits this long (the idle timeout is a minute); ending the server
    // then releases the transfer.
    if (created.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      server_.reset();
      FAIL() << "Create did not return after the stop.";
    }
    absl::StatusOr<std::unique_ptr<HttpStreamReader>> reader = created.get();
    EXPECT_EQ(reader.status().code(), absl::StatusCode::kCancelled);
    EXPECT_EQ(reader.status().message(), "Request cancelled before the first piece of the reply.");
    AwaitFinishedReplies(requests);  // The client closed the connection.
  }
}

TEST_F(HttpStreamReaderTest, StopAfterCreateLeavesTheReaderAlone) {
  Gate gate(1);
  HttpReply reply = NdjsonReply({ChatTextLine("a"), ChatTextLine("b")});
  reply.before_write = gate.BeforeWrite();
  server_->Enqueue(reply);
  std::stop_source stop;
  auto reader = HttpStreamReader::Create(server_->url() + "/generate", "{}", {},
                                         std::make_unique<TestParser>(),
                                         HttpStreamReader::Options(), stop.get_token());
  ASSERT_TRUE(reader.ok()) << reader.status();
  stop.request_stop();
  gate.Open();
  EXPECT_THAT(Drain(**reader), ElementsAre("a", "b"));
}

TEST_F(HttpStreamReaderTest, HeldTextIsCapped) {
  Gate gate(1);
  HttpReply reply;
  reply.writes = {{ChatTextLine("ok") + "\n"},
                  {"{\"result\": \"" + std::string(100, 'x')},
                  {std::string(100, 'y') + "\n"}};
  reply.before_write = gate.BeforeWrite();
  server_->Enqueue(reply);
  HttpStreamReader::Options options;
  options.max_line_bytes = 150;
  auto reader = Start(options);
  ASSERT_TRUE(reader.ok()) << reader.status();
  EXPECT_EQ((*reader)->Read().value_or("error"), "ok");
  gate.Open();
  EXPECT_THAT(Drain(**reader), ElementsAre("error:Reply line is longer than 150 bytes."));
}

// The chat endpoint's classification, counting the bytes it is given.
class CountingParser : public ResponseParser {
 public:
  explicit CountingParser(std::shared_ptr<std::atomic<std::size_t>> parsed_bytes)
      : parsed_bytes_(std::move(parsed_bytes)) {}
  Chunk Parse(const std::string& line) const override {
    *parsed_bytes_ += line.size();
    return ParseVelkaraReplyLine(VelkaraEndpoint::kChat, line);
  }

 private:
  const std::shared_ptr<std::atomic<std::size_t>> parsed_bytes_;
};

// A value spread over many short lines, or one long line arriving in many deliveries, is parsed
// again only once it can be complete: the parser sees a bounded multiple of the reply's bytes
// rather than the held text again after every line.
TEST_F(HttpStreamReaderTest, HeldTextIsParsedInTimeProportionalToItsLength) {
  struct Case {
    std::string name;
    std::vector<HttpWrite> writes;
    std::vector<std::string> pieces;
  };
  std::string spread = "{\"pad\":[\n";
  for (int i = 0; i < 16384; ++i) spread += "0,\n";
  spread += "0],\n\"result\":{\"choices\":[{\"message\":{\"content\":\"big\"}}]}}\n";
  std::vector<HttpWrite> spread_writes;
  for (std::size_t at = 0; at < spread.size(); at += 1000)
    spread_writes.push_back({spread.substr(at, 1000)});
  spread_writes.push_back({ChatTextLine("after") + "\n"});

  std::vector<HttpWrite> long_line_writes = {{"{\"result\":\""}};
  for (int i = 0; i < 128; ++i) long_line_writes.push_back({std::string(16384, 'x')});
  const std::vector<Case> cases = {
      {"spread", spread_writes, {"big", "after"}},
      {"long line", long_line_writes, {"error:Reply line is longer than 1048576 bytes."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply;
    reply.writes = c.writes;
    server_->Enqueue(reply);
    auto parsed_bytes = std::make_shared<std::atomic<std::size_t>>(0);
    auto reader = HttpStreamReader::Create(server_->url(), "{}", {},
                                           std::make_unique<CountingParser>(parsed_bytes));
    std::size_t body_bytes = 0;
    for (const HttpWrite& write : c.writes) body_bytes += write.data.size();
    std::vector<std::string> pieces;
    if (reader.ok()) {
      pieces = Drain(**reader);
    } else {
      pieces.push_back(absl::StrCat("error:", reader.status().message()));
    }
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_LE(parsed_bytes->load(), 2 * body_bytes);
  }
}

// A failed reply is read for its error line only: none of its other lines reaches the consumer as
// text, however fast the consumer reads.
TEST_F(HttpStreamReaderTest, FailedReplyBodyIsNeverText) {
  HttpReply reply = NdjsonReply({ChatTextLine("not for you")}, 500);
  // The end comes later, so that a reader checking the status only at the end would have handed
  // out the piece by then.
  reply.writes.push_back({"\n", absl::Milliseconds(300)});
  server_->Enqueue(reply);
  auto reader = Start();
  EXPECT_EQ(reader.status(), absl::InternalError("CURL request failed with code: 500"));

  reply = NdjsonReply({ChatTextLine("not for you"), ErrorLine("quota")}, 429);
  server_->Enqueue(reply);
  reader = Start();
  EXPECT_EQ(reader.status(), absl::InternalError("quota"));
}

TEST_F(HttpStreamReaderTest, IllFormedUtf8InATextIsKeptAsReplacementCharacters) {
  server_->Enqueue(NdjsonReply({ChatTextLine("A"),
                                "{\"result\":{\"choices\":[{\"message\":{\"content\":\"B\xFF\xFE"
                                "C\"}}]}}",
                                ChatTextLine("D")}));
  auto reader = Start();
  ASSERT_TRUE(reader.ok()) << reader.status();
  EXPECT_THAT(Drain(**reader), ElementsAre("A", "B\uFFFD\uFFFDC", "D"));
}

// A 200 reply whose lines the parser does not know is an error naming the first of them, not an
// empty generation; blank lines alone, or lines with counts only, still read as an empty reply.
TEST_F(HttpStreamReaderTest, ReplyWithoutAKnownLineFails) {
  const std::string prefix = "Reply held no line in the expected format; the first line was: ";
  const std::string long_line = "<html>" + std::string(300, 'x');
  struct Case {
    std::vector<std::string> lines;
    std::string error;  // Empty: an empty reply.
  };
  const std::vector<Case> cases = {
      {{"data: {\"result\":{}}", "event: done"}, prefix + "data: {\"result\":{}}"},
      {{velkara::testing::CompletionTextLine("Hi")},
       prefix + velkara::testing::CompletionTextLine("Hi")},
      {{long_line}, prefix + long_line.substr(0, 200)},
      {{"[1]", "nope"}, prefix + "[1]"},
      {{"", " ", "\r"}, ""},
      {{"{}", UsageLine(1, 0)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lines));
    server_->Enqueue(NdjsonReply(c.lines));
    auto reader = Start();
    if (c.error.empty()) {
      ASSERT_TRUE(reader.ok()) << reader.status();
      EXPECT_THAT(Drain(**reader), ElementsAre());
    } else {
      EXPECT_EQ(reader.status(), absl::InternalError(c.error));
    }
  }
  // Cut before a character rather than inside one.
  server_->Enqueue(NdjsonReply({std::string(199, 'y') + "\xC3\xA9" + std::string(100, 'z')}));
  auto reader = Start();
  EXPECT_EQ(reader.status().message().size(), prefix.size() + 199);
}

TEST_F(HttpStreamReaderTest, LatenciesRunFromTheStartToTheLatestPiece) {
  // The server answers 30 ms after the request, and writes the second piece only after the test
  // has read the first and waited 20 ms more: both gaps hold however late deliveries come.
  Gate gate(1);
  HttpReply reply;
  reply.writes = {{ChatTextLine("a") + "\n", absl::Milliseconds(30)}, {ChatTextLine("b") + "\n"}};
  reply.before_write = gate.BeforeWrite();
  server_->Enqueue(reply);
  auto reader = Start();
  ASSERT_TRUE(reader.ok()) << reader.status();
  EXPECT_EQ((*reader)->Read().value_or("error"), "a");
  absl::SleepFor(absl::Milliseconds(20));
  gate.Open();
  EXPECT_THAT(Drain(**reader), ElementsAre("b"));
  nlohmann::json metrics = (*reader)->GetMetadata()["metrics"];
  const auto first = metrics["first_token_latency_ms"].get<std::int64_t>();
  const auto end = metrics["e2e_generation_latency_ms"].get<std::int64_t>();
  EXPECT_GE(first, 30);
  EXPECT_GE(end, first + 20);
}

// Replies in flight cost no threads of their own: from ten to a thousand at once, every one of them
// past its first piece and held before its second, the process keeps the threads it had plus the
// transfer loop. The server in this process serves each connection on a thread of its own; those
// are counted out (one per request, none of which has ended while the count is taken).
TEST_F(HttpStreamReaderTest, ThousandRepliesInFlightKeepThreadsConstant) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // Two descriptors per reply (both ends of its connection) and room for the rest.
  constexpr rlim_t kFilesNeeded = 2 * 1000 + 256;
  if (files.rlim_cur < kFilesNeeded) {
    files.rlim_cur = std::min(files.rlim_max, kFilesNeeded);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  ASSERT_GE(files.rlim_cur, kFilesNeeded) << "The system allows too few open files.";

  Gate gate(1);
  HttpReply reply = NdjsonReply({ChatTextLine("first"), ChatTextLine("second")});
  reply.before_write = gate.BeforeWrite();
  server_->SetDefault(reply);
  const HttpStreamReader::Options patient = Patient();

  // Replies are started from a few threads at once (each start waits for its first piece). The
  // starters live from before the first count until after the last, waiting between rounds: no
  // thread of the test is still ending while threads are counted. When the test ends early, `stop`
  // cancels the starts still waiting and makes the rest fail at once, so that the starters end.
  constexpr std::size_t kStarters = 4;
  std::stop_source stop;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t round = 0;     // Guarded by `mu`.
  std::size_t finished = 0;  // Starters done with the current round; guarded by `mu`.
  bool done = false;         // Guarded by `mu`.
  std::vector<std::unique_ptr<HttpStreamReader>> started;
  std::vector<absl::Status> statuses;
  std::vector<std::thread> starters;
  for (std::size_t t = 0; t < kStarters; ++t) {
    starters.emplace_back([&, t] {
      std::size_t seen = 0;
      while (true) {
        {
          std::unique_lock<std::mutex> lock(mu);
          cv.wait(lock, [&] { return done || round != seen; });
          if (done) return;
          seen = round;
        }
        for (std::size_t i = t; i < started.size(); i += kStarters) {
          auto reader = Start(patient, stop.get_token());
          statuses[i] = reader.status();
          if (reader.ok()) started[i] = *std::move(reader);
        }
        std::lock_guard<std::mutex> lock(mu);
        ++finished;
        cv.notify_all();
      }
    });
  }
  const auto end_starters = absl::MakeCleanup([&] {
    {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
    }
    cv.notify_all();
    stop.request_stop();
    for (std::thread& starter : starters) starter.join();
  });

  const int baseline = ClientThreads();
  std::vector<std::unique_ptr<HttpStreamReader>> readers;
  std::vector<int> counts;
  for (std::size_t in_flight : {1, 10, 100, 1000}) {
    started = std::vector<std::unique_ptr<HttpStreamReader>>(in_flight - readers.size());
    statuses = std::vector<absl::Status>(started.size());
    {
      std::unique_lock<std::mutex> lock(mu);
      finished = 0;
      ++round;
      cv.notify_all();
      // A guard against a hang only: the patient starts wait for their first pieces far longer.
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(2), [&] { return finished == kStarters; }))
          << "The starts of " << in_flight << " replies in flight did not all end in 2 minutes.";
    }
    for (std::size_t i = 0; i < started.size(); ++i) {
      ASSERT_TRUE(statuses[i].ok()) << statuses[i];
      readers.push_back(std::move(started[i]));
    }
    ASSERT_EQ(server_->finished_count(), 0u);
    counts.push_back(ClientThreads());
    std::cout << "Threads besides the server's with " << in_flight
              << " replies in flight: " << counts.back() << " (before the first: " << baseline
              << ")\n";
  }
  for (int count : counts) EXPECT_LE(count, baseline + 1);
  EXPECT_EQ(counts[1], counts[3]);

  gate.Open();
  for (auto& reader : readers) EXPECT_THAT(Drain(*reader), ElementsAre("first", "second"));
}

// All replies share one transfer loop, which a reader that does not read never holds: its reply is
// taken in whole and waits in its own queue while other replies go on.
TEST_F(HttpStreamReaderTest, AReaderThatDoesNotReadHoldsNoOtherReply) {
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) lines.push_back(ChatTextLineWithUsage(absl::StrCat(i), 0, 1));
  server_->Enqueue(NdjsonReply(lines));
  server_->Enqueue(NdjsonReply({ChatTextLine("other")}));
  auto idle = Start();
  ASSERT_TRUE(idle.ok()) << idle.status();
  auto other = Start();
  ASSERT_TRUE(other.ok()) << other.status();
  EXPECT_THAT(Drain(**other), ElementsAre("other"));
  // Every line of the unread reply has been through the loop (each counts one generated token).
  const absl::Time deadline = absl::Now() + absl::Seconds(30);
  while ((*idle)->GetMetadata()["metrics"]["num_generated_tokens"] != 100 &&
         absl::Now() < deadline) {
    absl::SleepFor(absl::Milliseconds(2));
  }
  EXPECT_EQ((*idle)->GetMetadata()["metrics"]["num_generated_tokens"], 100);
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) expected.push_back(absl::StrCat(i));
  EXPECT_THAT(Drain(**idle), ElementsAreArray(expected));
}

TEST_F(HttpStreamReaderTest, ReadersOnSeveralThreadsAreIndependent) {
  constexpr int kReaders = 6;
  HttpReply reply;
  for (int i = 0; i < 20; ++i) reply.writes.push_back({ChatTextLine(absl::StrCat(i)) + "\n"});
  server_->SetDefault(reply);
  std::vector<std::vector<std::string>> results(kReaders);
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      auto reader = Start();
      if (reader.ok()) results[t] = Drain(**reader);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& pieces : results) {
    ASSERT_EQ(pieces.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(pieces[i], absl::StrCat(i));
  }
}

// What one asynchronous start handed over, and how often its callback ran.
struct StartOutcome {
  std::mutex mutex;
  std::condition_variable arrived;
  int calls = 0;
  std::optional<absl::StatusOr<std::unique_ptr<HttpStreamReader>>> result;
  std::thread::id thread;

  HttpStreamReader::Started Callback() {
    return [this](absl::StatusOr<std::unique_ptr<HttpStreamReader>> started) {
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      result.emplace(std::move(started));
      thread = std::this_thread::get_id();
      arrived.notify_all();
    };
  }

  int CallCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }

  // The outcome, once there (generously for a loaded machine).
  absl::StatusOr<std::unique_ptr<HttpStreamReader>> Await() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!arrived.wait_for(lock, std::chrono::seconds(30), [this] { return result.has_value(); })) {
      return absl::DeadlineExceededError("The start never called back.");
    }
    return std::move(*result);
  }
};

class HttpStreamReaderStartTest : public HttpStreamReaderTest {
 protected:
  void StartAsync(StartOutcome& outcome, std::vector<std::stop_token> stops = {},
                  HttpStreamReader::Options options = HttpStreamReader::Options()) {
    HttpStreamReader::Start(server_->url() + "/generate", R"({"x":1})",
                            {"Content-Type: application/json"}, std::make_unique<TestParser>(),
                            options, std::move(stops), outcome.Callback());
  }

  // Waits until the loop holds no transfer beyond `count`.
  static void AwaitActiveTransfers(std::size_t count) {
    const absl::Time deadline = absl::Now() + absl::Seconds(30);
    while (TransferLoop::Default().active_count() > count && absl::Now() < deadline) {
      absl::SleepFor(absl::Milliseconds(2));
    }
    EXPECT_LE(TransferLoop::Default().active_count(), count);
  }
};

// The start returns while the server still holds the first piece; the reader is handed over only
// once that piece has arrived, on the transfer loop.
TEST_F(HttpStreamReaderStartTest, ReturnsAtOnceAndHandsTheReaderOverAtTheFirstPiece) {
  Gate gate(0);
  HttpReply reply = NdjsonReply({ChatTextLine("a"), ChatTextLine("b")});
  reply.before_write = gate.BeforeWrite();
  server_->Enqueue(reply);
  StartOutcome outcome;
  StartAsync(outcome);
  // The request is out and its reply held: the start has returned without an answer.
  while (server_->request_count() < 1) absl::SleepFor(absl::Milliseconds(2));
  EXPECT_EQ(outcome.CallCount(), 0);
  gate.Open();
  absl::StatusOr<std::unique_ptr<HttpStreamReader>> reader = outcome.Await();
  ASSERT_TRUE(reader.ok()) << reader.status();
  EXPECT_NE(outcome.thread, std::this_thread::get_id());
  EXPECT_THAT(Drain(**reader), ElementsAre("a", "b"));
  EXPECT_GE((*reader)->GetMetadata()["metrics"]["first_token_latency_ms"], 0);
  EXPECT_EQ(outcome.CallCount(), 1);
}

// Every way a reply can end or fail before its first piece reaches the callback as `Create`
// returns it.
TEST_F(HttpStreamReaderStartTest, HandsOverWhatCreateReturns) {
  struct Case {
    std::string name;
    HttpReply reply;
    HttpStreamReader::Options options = HttpStreamReader::Options();
  };
  HttpStreamReader::Options short_lines;
  short_lines.max_line_bytes = 16;
  HttpReply error_held_open = NdjsonReply({ErrorLine("busy")});
  error_held_open.ending = HttpReply::Ending::kStall;
  const std::vector<Case> cases = {
      {"status 500 with an error line", NdjsonReply({ErrorLine("overloaded")}, 500)},
      {"status 503 without a body", NdjsonReply({}, 503)},
      {"error line, connection held open", error_held_open},
      {"unknown lines", NdjsonReply({R"({"what": 1})"})},
      {"line over the limit", NdjsonReply({ChatTextLine(std::string(64, 'x'))}), short_lines},
      {"closed inside a line", {.writes = {{R"({"result": )"}}}},
      {"no text", NdjsonReply({UsageLine(3, 0)})},
      {"stop line", {.writes = {{"STOP\n" + ChatTextLine("late") + "\n"}}}},
      {"text", NdjsonReply({ChatTextLine("hi")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Enqueue(c.reply);
    auto created = Start(c.options);
    server_->Enqueue(c.reply);
    StartOutcome outcome;
    StartAsync(outcome, {}, c.options);
    absl::StatusOr<std::unique_ptr<HttpStreamReader>> started = outcome.Await();
    ASSERT_EQ(started.status(), created.status());
    if (created.ok()) EXPECT_EQ(Drain(**started), Drain(**created));
    EXPECT_EQ(outcome.CallCount(), 1);
  }
  // A failed start leaves nothing behind on the loop.
  AwaitActiveTransfers(0);
}

// A stop before the first piece answers at once with Cancelled, on the stopping thread, and the
// transfer is aborted; the callback runs once only, however the stop and the first piece meet.
TEST_F(HttpStreamReaderStartTest, StopBeforeTheFirstPieceCancelsOnce) {
  HttpReply held = NdjsonReply({});
  held.ending = HttpReply::Ending::kStall;
  server_->Enqueue(held);
  std::stop_source stop;
  StartOutcome outcome;
  StartAsync(outcome, {stop.get_token()});
  while (server_->request_count() < 1) absl::SleepFor(absl::Milliseconds(2));
  stop.request_stop();
  ASSERT_EQ(outcome.CallCount(), 1);
  EXPECT_EQ(outcome.thread, std::this_thread::get_id());
  EXPECT_EQ(outcome.Await().status(),
            absl::CancelledError("Request cancelled before the first piece of the reply."));
  AwaitActiveTransfers(0);
  AwaitFinishedReplies(1);  // The client closed the connection.

  // Stopped before the call: nothing is sent.
  std::stop_source early;
  early.request_stop();
  StartOutcome before;
  StartAsync(before, {early.get_token()});
  EXPECT_EQ(before.CallCount(), 1);
  EXPECT_EQ(before.Await().status().code(), absl::StatusCode::kCancelled);
  EXPECT_EQ(server_->request_count(), 1u);

  // The stop races the first piece.
  server_->SetDefault(NdjsonReply({ChatTextLine("x")}));
  for (int i = 0; i < 40; ++i) {
    std::stop_source racing;
    StartOutcome raced;
    StartAsync(raced, {racing.get_token()});
    std::thread stopper([&racing, i] {
      std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 8)));
      racing.request_stop();
    });
    absl::StatusOr<std::unique_ptr<HttpStreamReader>> reader = raced.Await();
    stopper.join();
    if (reader.ok()) {
      EXPECT_THAT(Drain(**reader), ElementsAre("x"));
    } else {
      EXPECT_EQ(reader.status().code(), absl::StatusCode::kCancelled);
    }
    EXPECT_EQ(raced.CallCount(), 1);
  }
  AwaitActiveTransfers(0);
}

// Starts do not wait, so one thread starts many; none of them adds a thread beyond the loop's. The
// server's threads (one per request) are counted out.
TEST_F(HttpStreamReaderStartTest, ManyStartsAddNoThread) {
  constexpr std::size_t kStarts = 200;
  Gate gate(0);
  HttpReply reply = NdjsonReply({ChatTextLine("one")});
  reply.before_write = gate.BeforeWrite();
  server_->SetDefault(reply);
  const int baseline = ClientThreads();
  std::vector<std::unique_ptr<StartOutcome>> outcomes;
  for (std::size_t i = 0; i < kStarts; ++i) {
    outcomes.push_back(std::make_unique<StartOutcome>());
    StartAsync(*outcomes.back(), {}, Patient());
  }
  const absl::Time deadline = absl::Now() + absl::Seconds(60);
  while (server_->request_count() < kStarts && absl::Now() < deadline) {
    absl::SleepFor(absl::Milliseconds(5));
  }
  ASSERT_EQ(server_->request_count(), kStarts);
  EXPECT_LE(ClientThreads(), baseline + 1);  // The loop, unless an earlier test started it.
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome->CallCount(), 0);
  gate.Open();
  for (const auto& outcome : outcomes) {
    absl::StatusOr<std::unique_ptr<HttpStreamReader>> reader = outcome->Await();
    ASSERT_TRUE(reader.ok()) << reader.status();
    EXPECT_THAT(Drain(**reader), ElementsAre("one"));
  }
}

TEST(HttpStreamReaderDeathTest, NullParserStopsTheProcess) {
  EXPECT_DEATH((void)HttpStreamReader::Create("http://127.0.0.1:1", "", {}, nullptr),
               "response_parser");
}

}  // namespace
}  // namespace velkara::library
