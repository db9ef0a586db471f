// The factory's local, remote and routed LLMs: remote ones against a real HTTP server on
// 127.0.0.1, local ones on a tiny generated model.

#include "library/llm/llm_factory.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/llm/cloud/velkara_llm_http_chat_client.h"
#include "library/llm/cloud/velkara_llm_http_completion_client.h"
#include "tests/fakes/loopback_http_server.h"
#include "tests/fakes/loopback_llm_endpoint.h"
#include "tests/support/log_capture.h"
#include "tests/support/vector_stream.h"
#include "tools/tiny_models/tiny_llm.h"

namespace velkara {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::velkara::testing::ChatTextLine;
using ::velkara::testing::CompletionTextLine;
using ::velkara::testing::Drain;
using ::velkara::testing::ErrorLine;
using ::velkara::testing::LogCapture;
using ::velkara::testing::NdjsonReply;

// A remote config from its three strings; default_config stays at its default.
RemoteLLMConfig Remote(std::string provider, std::string model, std::string key) {
  RemoteLLMConfig config;
  config.provider = std::move(provider);
  config.model_name = std::move(model);
  config.api_key = std::move(key);
  return config;
}

// Pairs a config with a routing priority; in these tests the higher number is tried first.
LLMRoutingConfig Member(LLMCreationConfig config, int priority) {
  LLMRoutingConfig member;
  member.llm_config = std::move(config);
  member.priority = priority;
  return member;
}

// Counts the members the routing asks for.
class CountingFactory : public LLMFactory {
 public:
  // Counts every member the routing asks for, failing ones included, before delegating; `calls` is
  // mutable because CreateLLM is const.
  absl::StatusOr<std::unique_ptr<LLMInterface>> CreateLLM(
      const LLMCreationConfig& config) const override {
    ++calls;
    return LLMFactory::CreateLLM(config);
  }
  mutable int calls = 0;
};

// server_, inherited from the base fixture, is the loopback HTTP server that records requests and
// replays enqueued replies to the remote clients.
class LLMFactoryTest : public velkara::testing::LoopbackLlmEndpointTest {
 protected:
  LLMFactory factory_;
};

// For each provider word this checks the client type by dynamic_cast, then sends one request and
// checks its path, the body's service_provider and the Authorization header. The empty word and
// "velkara " with a trailing space both fall to the chat client.
TEST_F(LLMFactoryTest, ProviderWordSelectsTheClient) {
  struct Case {
    std::string provider;
    bool completion;
    std::string service_provider;
  };
  const std::vector<Case> cases = {
      {"velkara", true, "SERVICE_PROVIDER_VELKARA"},
      {"VeLkArA", true, "SERVICE_PROVIDER_VELKARA"},
      {"openai", false, "SERVICE_PROVIDER_OPENAI"},
      {"Google-AI", false, "SERVICE_PROVIDER_GOOGLE-AI"},
      {"", false, "SERVICE_PROVIDER_"},
      {"velkara ", false, "SERVICE_PROVIDER_VELKARA "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    auto llm = factory_.CreateLLM(Remote(c.provider, "m", "k"));
    ASSERT_TRUE(llm.ok()) << llm.status();
    EXPECT_EQ(dynamic_cast<library::VelkaraLlmHttpCompletionClient*>(llm->get()) != nullptr,
              c.completion);
    EXPECT_EQ(dynamic_cast<library::VelkaraLlmHttpChatClient*>(llm->get()) != nullptr,
              !c.completion);
    EXPECT_EQ((*llm)->model_properties().model_id, "m");
    // The two clients read text from different places in a reply line, so the line must match the
    // chosen client for "x" to come through.
    server_->Enqueue(NdjsonReply({c.completion ? CompletionTextLine("x") : ChatTextLine("x")}));
    auto stream = (*llm)->GenerateText("p", std::nullopt);
    ASSERT_TRUE(stream.ok()) << stream.status();
    EXPECT_THAT(Drain(**stream), ElementsAre("x"));
    testing::RecordedHttpRequest request = server_->requests().back();
    EXPECT_EQ(request.target, c.completion ? "/llm/v1alpha/completions:completeText"
                                           : "/llm/v1alpha/completions:completeChat");
    EXPECT_EQ(nlohmann::json::parse(request.body)["serving_id"]["model_id"]["service_provider"],
              c.service_provider);
    EXPECT_EQ(request.Header("Authorization"), "Basic k");
  }
}

// The control-character case passes the emptiness check in CreateRemoteLLM, so the error it gets
// comes from creating the client.
TEST_F(LLMFactoryTest, RemoteConfigErrors) {
  EXPECT_EQ(factory_.CreateLLM(Remote("openai", "", "")).status(),
            absl::InvalidArgumentError("Model name is not specified!"));
  EXPECT_EQ(factory_.CreateLLM(Remote("openai", "m", "")).status(),
            absl::InvalidArgumentError("API key is not specified!"));
  EXPECT_EQ(factory_.CreateLLM(Remote("velkara", "m", "k\r\nX-Admin: yes")).status(),
            absl::InvalidArgumentError("API key contains control characters."));

  // emplace leaves the variant valueless_by_exception when building the new alternative throws;
  // the throwing conversion forces that state so the default branch of CreateLLM is reached.
  LLMCreationConfig valueless = RemoteLLMConfig{};
  struct Throwing {
    operator LocalLLMConfig() const { throw std::runtime_error("no"); }
  };
  try {
    valueless.emplace<LocalLLMConfig>(Throwing{});
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(valueless.valueless_by_exception());
  EXPECT_EQ(factory_.CreateLLM(valueless).status(),
            absl::InvalidArgumentError("Unsupported LLM config!"));
}

// Verbosity 1 lets the VLOG(1) lines be captured. Of the two calls only the successful one logs a
// timing line, and the key's text may appear in no line, only its length of 10.
TEST_F(LLMFactoryTest, LogsTheKeyLengthOnly) {
  const int saved_verbosity = FLAGS_v;
  FLAGS_v = 1;
  LogCapture logs;
  ASSERT_TRUE(factory_.CreateLLM(Remote("openai", "m", "top-secret")).ok());
  ASSERT_FALSE(factory_.CreateLLM(Remote("openai", "", "top-secret")).ok());
  FLAGS_v = saved_verbosity;
  std::vector<std::string> lines = logs.Messages(google::GLOG_INFO);
  EXPECT_THAT(lines, Contains("CreateRemoteLLM: Creating remote LLM with API key length: 10."));
  EXPECT_THAT(lines, Contains("CreateRemoteLLM: Using Chat Client for provider: "
                              "SERVICE_PROVIDER_OPENAI."));
  int timing_lines = 0;
  for (const std::string& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr("top-secret")));
    if (line.find("Successfully created an LLM instance in [") != std::string::npos) ++timing_lines;
  }
  EXPECT_EQ(timing_lines, 1);
}

// The empty key of the second member ends the call after two CreateLLM calls, so the third member
// is never built; the duplicate priority is caught by LLMRouting only after all three exist, hence
// three calls.
TEST_F(LLMFactoryTest, RoutingStopsAtTheFirstMemberThatFailsToBeCreated) {
  CountingFactory factory;
  EXPECT_EQ(factory.CreateLLMRouting({}).status(),
            absl::InvalidArgumentError(
                "LLM routing configuration must contain at least one model configuration."));
  EXPECT_EQ(factory.calls, 0);

  auto routing = factory.CreateLLMRouting({Member(Remote("openai", "a", "k"), 3),
                                           Member(Remote("openai", "b", ""), 2),
                                           Member(Remote("openai", "c", "k"), 1)});
  EXPECT_EQ(routing.status(), absl::InvalidArgumentError("API key is not specified!"));
  EXPECT_EQ(factory.calls, 2);

  factory.calls = 0;
  routing = factory.CreateLLMRouting({Member(Remote("openai", "a", "k"), 3),
                                      Member(Remote("openai", "b", "k"), 1),
                                      Member(Remote("openai", "c", "k"), 3)});
  EXPECT_EQ(routing.status(),
            absl::InvalidArgumentError("Duplicate priority value 3 found for LLM entry at index "
                                       "2. Each LLM must have a unique priority value."));
  EXPECT_EQ(factory.calls, 3);
}

// The primary (priority 2, "velkara", so the completion client with key k1) gets a 503 with an
// error line and is skipped; the backup chat client answers. Routed latencies equal the winning
// attempt's own latencies plus its time_offset.
TEST_F(LLMFactoryTest, RoutedRemoteMembersFailOverAndReportAttempts) {
  auto routing = factory_.CreateLLMRouting(
      {Member(Remote("openai", "backup", "k2"), 1), Member(Remote("velkara", "primary", "k1"), 2)});
  ASSERT_TRUE(routing.ok()) << routing.status();
  EXPECT_EQ((*routing)->model_properties().model_id, "velkara-llm-routing");

  server_->Enqueue(NdjsonReply({ErrorLine("primary overloaded")}, 503));
  server_->Enqueue(NdjsonReply({ChatTextLine("Hi"), ChatTextLine("!")}));
  auto stream = (*routing)->GenerateText(
      LLMInterface::Messages{{{"role", "user"}, {"content", "Hello"}}}, std::nullopt);
  ASSERT_TRUE(stream.ok()) << stream.status();
  EXPECT_THAT(Drain(**stream), ElementsAre("Hi", "!"));

  std::vector<testing::RecordedHttpRequest> requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/llm/v1alpha/completions:completeText");
  EXPECT_EQ(requests[0].Header("Authorization"), "Basic k1");
  EXPECT_EQ(requests[1].target, "/llm/v1alpha/completions:completeChat");
  EXPECT_EQ(requests[1].Header("Authorization"), "Basic k2");

  nlohmann::json metadata = (*stream)->GetMetadata();
  ASSERT_EQ(metadata["attempts"].size(), 2u);
  EXPECT_EQ(metadata["attempts"][0]["model_id"], "primary");
  // A failed attempt's status is INTERNAL with the error line's message, and it has no first-token
  // latency because no piece came.
  EXPECT_EQ(metadata["attempts"][0]["status"], "INTERNAL: primary overloaded");
  EXPECT_FALSE(metadata["attempts"][0].contains("first_token_latency_ms"));
  EXPECT_EQ(metadata["attempts"][1]["model_id"], "backup");
  EXPECT_EQ(metadata["attempts"][1]["status"], "OK");
  const auto offset = metadata["attempts"][1]["time_offset"].get<std::int64_t>();
  EXPECT_EQ(metadata["metrics"]["first_token_latency_ms"].get<std::int64_t>(),
            metadata["attempts"][1]["first_token_latency_ms"].get<std::int64_t>() + offset);
  EXPECT_EQ(metadata["metrics"]["e2e_generation_latency_ms"].get<std::int64_t>(),
            metadata["attempts"][1]["e2e_generation_latency_ms"].get<std::int64_t>() + offset);
}

// The asynchronous routed start: the first member fails before its first piece (on the transfer
// loop), the next one is started from there, and its stream reaches `done` once its first piece has
// come, with the attempts the waiting form reports. A stop before then answers Cancelled once,
// tries no other member and charges none.
TEST_F(LLMFactoryTest, RoutedAsyncStartFailsOverFromTheLoopAndHonoursAStop) {
  using Started = absl::StatusOr<std::unique_ptr<InputStream<std::string>>>;
  auto routing = factory_.CreateLLMRouting(
      {Member(Remote("openai", "backup", "k2"), 1), Member(Remote("velkara", "primary", "k1"), 2)});
  ASSERT_TRUE(routing.ok()) << routing.status();
  // Reduces metadata to "model status" strings so the waiting and asynchronous runs can be
  // compared without their timings.
  auto attempts_of = [](const nlohmann::json& metadata) {
    std::vector<std::string> attempts;
    for (const nlohmann::json& attempt : metadata["attempts"]) {
      attempts.push_back(attempt["model_id"].get<std::string>() + " " +
                         attempt["status"].get<std::string>());
    }
    return attempts;
  };

  // A waiting run over the same 503-then-text sequence gives the attempt list the asynchronous run
  // must match.
  server_->Enqueue(NdjsonReply({ErrorLine("primary overloaded")}, 503));
  server_->Enqueue(NdjsonReply({ChatTextLine("Hi")}));
  auto waited = (*routing)->GenerateText("Hello", std::nullopt);
  ASSERT_TRUE(waited.ok()) << waited.status();
  EXPECT_THAT(Drain(**waited), ElementsAre("Hi"));

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The held reply's first line waits on `release`, so the start callback cannot run until the
  // test lets the first piece through.
  testing::HttpReply held_reply = NdjsonReply({ChatTextLine("Hi"), ChatTextLine("!")});
  held_reply.before_write = [released](std::size_t index) {
    if (index == 0) released.wait();
  };
  server_->Enqueue(NdjsonReply({ErrorLine("primary overloaded")}, 503));
  server_->Enqueue(held_reply);
  std::promise<Started> started;
  std::future<Started> outcome = started.get_future();
  {
    // The prompt and config exist only inside this block, which ends before the backup's request
    // goes out; the later check for max_tokens 7 shows the values outlive the block.
    auto prompt = std::make_unique<std::string>("Hello");
    TextGenerationConfig config;
    config.max_new_tokens = 7;
    (*routing)->GenerateTextAsync(*prompt, std::cref(config), {}, [&started](Started stream) {
      started.set_value(std::move(stream));
    });
  }
  // Both requests are out, the second one sent after the call returned; its reply is held.
  while (server_->request_count() < 4) absl::SleepFor(absl::Milliseconds(2));
  // A zero-length wait: the callback has not run while the first piece is held.
  EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Started stream = outcome.get();
  ASSERT_TRUE(stream.ok()) << stream.status();
  EXPECT_THAT(Drain(**stream), ElementsAre("Hi", "!"));
  EXPECT_EQ(attempts_of((*stream)->GetMetadata()), attempts_of((*waited)->GetMetadata()));
  EXPECT_THAT(server_->requests()[3].body, HasSubstr(R"("max_tokens":7)"));

  // A stalled reply never ends, so only the stop can finish this call; five requests means the
  // primary has been asked.
  testing::HttpReply stalled;
  stalled.ending = testing::HttpReply::Ending::kStall;
  server_->Enqueue(stalled);
  std::stop_source stop;
  std::atomic<int> calls{0};
  std::promise<Started> cancelled;
  (*routing)->GenerateTextAsync("Hello", std::nullopt, stop.get_token(), [&](Started result) {
    ++calls;
    cancelled.set_value(std::move(result));
  });
  while (server_->request_count() < 5) absl::SleepFor(absl::Milliseconds(2));
  stop.request_stop();
  // The test expects the callback to have run exactly once by the time request_stop returns.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(cancelled.get_future().get().status().code(), absl::StatusCode::kCancelled);
  // The stop charged nobody: the primary is asked first again.
  server_->Enqueue(NdjsonReply({CompletionTextLine("again")}));
  auto again = (*routing)->GenerateText("Hello", std::nullopt);
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_THAT(Drain(**again), ElementsAre("again"));
  // Six requests in all: no member was tried after the stop, the sixth went to the primary's key
  // k1, and `calls` is still 1, so no second callback came later.
  ASSERT_EQ(server_->request_count(), 6u);
  EXPECT_EQ(server_->requests()[5].Header("Authorization"), "Basic k1");
  EXPECT_EQ(calls.load(), 1);
}

// A tiny model directory of this process, removed again when the test ends.
class TinyModelDirectory {
 public:
  // The process id in the name keeps test processes running at the same time from sharing a
  // directory.
  explicit TinyModelDirectory(const std::string& name)
      : path_(std::filesystem::path(::testing::TempDir()) /
              (name + "_" + std::to_string(getpid()))) {
    absl::StatusOr<std::string> made =
        testing::MakeTinyLlmDirectory(path_, testing::TinyLlmOptions{});
    EXPECT_TRUE(made.ok()) << made.status();
  }
  // The error_code overload of remove_all does not throw, so a failed removal cannot escape the
  // destructor.
  ~TinyModelDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
};

// A local config for the tiny model with fixed sampling settings; max_new_tokens sets how many
// pieces a generation with the default config yields.
LocalLLMConfig Local(std::string model_path, int max_new_tokens) {
  LocalLLMConfig config;
  config.model_path = std::move(model_path);
  config.default_config.max_new_tokens = max_new_tokens;
  config.default_config.max_prompt_length = -1;
  config.default_config.top_p = 1.0f;
  config.default_config.repetition_penalty = 1.0f;
  return config;
}

// The absent path fails with NotFound before the model-path line is logged, so one path line and
// one timing line come only from the successful call.
TEST_F(LLMFactoryTest, LocalConfigGivesAClientOverItsOwnInferenceServer) {
  TinyModelDirectory model("factory_tiny_llm");
  const std::string& dir = model.path();

  const int saved_verbosity = FLAGS_v;
  FLAGS_v = 1;
  LogCapture logs;
  auto missing = factory_.CreateLLM(Local(dir + "/absent", 2));
  auto llm = factory_.CreateLLM(Local(dir, 3));
  FLAGS_v = saved_verbosity;

  EXPECT_EQ(missing.status().code(), absl::StatusCode::kNotFound);
  ASSERT_TRUE(llm.ok()) << llm.status();
  std::vector<std::string> lines = logs.Messages(google::GLOG_INFO);
  int model_path_lines = 0;
  int timing_lines = 0;
  for (const std::string& line : lines) {
    if (line.find("CreateLocalLLMImpl: Creating local LLM with model path: ") == 0) {
      EXPECT_EQ(line, "CreateLocalLLMImpl: Creating local LLM with model path: " + dir + ".");
      ++model_path_lines;
    }
    if (line.find("Successfully created an LLM instance in [") != std::string::npos) {
      ++timing_lines;
    }
  }
  EXPECT_EQ(model_path_lines, 1);
  EXPECT_EQ(timing_lines, 1);

  EXPECT_EQ((*llm)->model_properties().model_id, "llama");
  auto stream = (*llm)->GenerateText("Hello", std::nullopt);
  ASSERT_TRUE(stream.ok()) << stream.status();
  // Three pieces because the config was built with max_new_tokens 3 and no override is passed.
  EXPECT_EQ(Drain(**stream).size(), 3u);  // The default config's three tokens.
}

// The remote member (priority 2) fails with a bare 503 and no lines; the local member answers. The
// failed attempt's status carries the HTTP code, and no drained piece holds error text from that
// failure.
TEST_F(LLMFactoryTest, RoutingFallsBackFromARemoteToALocalMember) {
  TinyModelDirectory model("factory_tiny_llm_routed");
  const std::string& dir = model.path();
  auto routing = factory_.CreateLLMRouting(
      {Member(Remote("openai", "remote", "k"), 2), Member(Local(dir, 2), 1)});
  ASSERT_TRUE(routing.ok()) << routing.status();

  server_->Enqueue(NdjsonReply({}, 503));
  auto stream = (*routing)->GenerateText(
      LLMInterface::Messages{{{"role", "user"}, {"content", "Hi"}}}, std::nullopt);
  ASSERT_TRUE(stream.ok()) << stream.status();
  for (const std::string& piece : Drain(**stream)) EXPECT_THAT(piece, Not(HasSubstr("error:")));
  nlohmann::json attempts = (*stream)->GetMetadata()["attempts"];
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0]["status"], "INTERNAL: CURL request failed with code: 503");
  EXPECT_EQ(attempts[1]["model_id"], "llama");
  EXPECT_EQ(attempts[1]["status"], "OK");
}

}  // namespace
}  // namespace velkara
