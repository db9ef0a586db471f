// The transfer loop on its own, against a real HTTP server on 127.0.0.1.

#include "library/llm/cloud/transfer_loop.h"

#include <curl/curl.h>

#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "absl/status/status.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/fakes/loopback_http_server.h"

namespace velkara::library {
namespace {

using ::testing::StartsWith;
using ::velkara::testing::ChatTextLine;
using ::velkara::testing::HttpReply;
using ::velkara::testing::LoopbackHttpServer;
using ::velkara::testing::NdjsonReply;

// Reports every byte as consumed. A write callback that returns less than size * count makes
// libcurl abort the transfer with a write error.
std::size_t Discard(void*, std::size_t size, std::size_t count, void*) { return size * count; }

// An easy handle that fetches `url` and throws the body away.
struct Easy {
  explicit Easy(const std::string& url) : handle(curl_easy_init()) {
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Discard);
    // Keeps libcurl from using signals on the loop thread.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  }
  ~Easy() { curl_easy_cleanup(handle); }
  CURL* handle;
};

struct End {
  int code;
  bool finished;
};

class TransferLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libcurl wants global init before any handle exists and cleanup after all are gone. TearDown
    // runs after the test body's loop and handles are destroyed.
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    auto server = LoopbackHttpServer::Create();
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = std::move(*server);
  }
  void TearDown() override { curl_global_cleanup(); }

  // Waits (generously) until the server has read `count` requests.
  void AwaitRequests(std::size_t count) {
    // Polls every 2 ms for up to 30 s, then asserts, so a slow machine passes and a hang still
    // fails.
    const absl::Time deadline = absl::Now() + absl::Seconds(30);
    while (server_->request_count() < count && absl::Now() < deadline) {
      absl::SleepFor(absl::Milliseconds(2));
    }
    ASSERT_GE(server_->request_count(), count);
  }

  std::unique_ptr<LoopbackHttpServer> server_;
};

TEST_F(TransferLoopTest, EndsEachTransferOnce) {
  server_->SetDefault(NdjsonReply({ChatTextLine("a")}));
  HttpReply stall;
  stall.ending = HttpReply::Ending::kStall;
  server_->Enqueue(stall);
  // The stalled transfer is added first, and its request is awaited before the second add. This
  // way the single queued stall reply goes to it, and the second transfer gets the default NDJSON
  // reply.
  TransferLoop loop;
  Easy stalled(server_->url()), complete(server_->url());
  std::promise<End> stalled_end, complete_end;
  auto stalled_id = loop.Add(stalled.handle, [&](int code, bool finished) {
    stalled_end.set_value({code, finished});
  });
  ASSERT_TRUE(stalled_id.ok()) << stalled_id.status();
  AwaitRequests(1);
  auto complete_id = loop.Add(complete.handle, [&](int code, bool finished) {
    complete_end.set_value({code, finished});
  });
  ASSERT_TRUE(complete_id.ok()) << complete_id.status();

  const End completed = complete_end.get_future().get();
  EXPECT_TRUE(completed.finished);
  EXPECT_EQ(completed.code, CURLE_OK);
  loop.Cancel(*complete_id);  // Ended already: nothing happens (a second end would throw).
  // Only the stalled transfer is still counted. End counts a transfer down before its on_end runs,
  // so after get() returned the completed one is already gone from the count.
  EXPECT_EQ(loop.active_count(), 1u);

  loop.Cancel(*stalled_id);
  EXPECT_FALSE(stalled_end.get_future().get().finished);
  // Already 0 here for the same reason: the count drops before on_end fulfils the promise that
  // get() waited for.
  EXPECT_EQ(loop.active_count(), 0u);
}

TEST_F(TransferLoopTest, DestroyingTheLoopEndsTransfersStillRunning) {
  HttpReply stall;
  stall.ending = HttpReply::Ending::kStall;
  server_->SetDefault(stall);
  Easy easy(server_->url());
  std::future<End> ended;
  {
    // The loop lives only in this block, so its destructor runs while the transfer is still
    // stalled. The promise sits behind a shared_ptr because EndCallback is a std::function, which
    // must be copyable.
    TransferLoop loop;
    std::promise<End> end;
    ended = end.get_future();
    ASSERT_TRUE(loop.Add(easy.handle,
                         [end = std::make_shared<std::promise<End>>(std::move(end))](
                             int code, bool finished) {
                           end->set_value({code, finished});
                         })
                    .ok());
    AwaitRequests(1);
  }
  // Ready without waiting, because the destructor ran on_end before it returned.
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(ended.get().finished);
}

// A refused thread fails the transfer that needed it, and the next transfer tries again.
TEST_F(TransferLoopTest, FailureToStartTheThreadIsInternal) {
  int attempts = 0;
  // Throws only on the first start, so the first Add fails and the second gets a real thread.
  TransferLoop loop([&attempts](std::function<void()> body) -> std::thread {
    if (++attempts == 1) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(body));
  });
  server_->SetDefault(NdjsonReply({ChatTextLine("a")}));
  Easy easy(server_->url());
  std::promise<End> end;
  auto refused = loop.Add(easy.handle, [](int, bool) { ADD_FAILURE() << "Ended a refused add."; });
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(refused.status().message()),
              StartsWith("Failed to start the transfer thread: "));
  // The refused Add queued no command, so the handle never reached the multi handle.
  EXPECT_EQ(server_->request_count(), 0u);

  // The same easy handle can be reused because the refused Add never handed it to the loop.
  ASSERT_TRUE(loop.Add(easy.handle,
                       [&](int code, bool finished) {
                         end.set_value({code, finished});
                       })
                  .ok());
  const End ended = end.get_future().get();
  EXPECT_TRUE(ended.finished);
  EXPECT_EQ(ended.code, CURLE_OK);
}

}  // namespace
}  // namespace velkara::library
