// The chat and completion clients against a real HTTP server on 127.0.0.1: the exact requests they
// send and the streams they return.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/common/os_utils.h"
#include "library/llm/cloud/velkara_llm_http_chat_client.h"
#include "library/llm/cloud/velkara_llm_http_completion_client.h"
#include "library/llm/cloud/velkara_llm_protocol.h"
#include "tests/fakes/loopback_http_server.h"
#include "tests/fakes/loopback_llm_endpoint.h"
#include "tests/support/log_capture.h"
#include "tests/support/vector_stream.h"

namespace velkara::library {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::velkara::testing::ChatTextLine;
using ::velkara::testing::CompletionTextLine;
using ::velkara::testing::Drain;
using ::velkara::testing::ErrorLine;
using ::velkara::testing::HttpReply;
using ::velkara::testing::LogCapture;
using ::velkara::testing::NdjsonReply;
using ::velkara::testing::RecordedHttpRequest;
using ::velkara::testing::UsageLine;

// Only printable bytes, so `ValidateApiKey` accepts it; its 14 bytes are the length the logging
// test expects.
constexpr char kKey[] = "secret-key-123";
// Body text for a default-constructed config. nlohmann::json sorts object keys, which fixes this
// order, and "stream" is always true.
constexpr char kGenerationConfigOfDefault[] =
    R"("text_generation_config":{"frequency_penalty":0.0,"max_tokens":0,"presence_penalty":0.0,)"
    R"("repetition_penalty":0.0,"stop_sequences":[],"stream":true,"temperature":0.0,"top_p":0.0})";

// `server_` comes from the loopback fixture. Each helper makes a new client, so the base URL is
// read from the environment at that moment.
class VelkaraLlmHttpClientsTest : public velkara::testing::LoopbackLlmEndpointTest {
 protected:
  // On failure the expectation is recorded and nullptr is returned, so a test that dereferences it
  // stops there.
  std::unique_ptr<LLMInterface> Chat(const TextGenerationConfig& config = {}) {
    auto client =
        VelkaraLlmHttpChatClient::Create("chat-model", "SERVICE_PROVIDER_OPENAI", kKey, config);
    EXPECT_TRUE(client.ok()) << client.status();
    return client.ok() ? std::move(*client) : nullptr;
  }

  std::unique_ptr<LLMInterface> Completion(const TextGenerationConfig& config = {}) {
    auto client = VelkaraLlmHttpCompletionClient::Create("text-model", "SERVICE_PROVIDER_VELKARA",
                                                         kKey, config);
    EXPECT_TRUE(client.ok()) << client.status();
    return client.ok() ? std::move(*client) : nullptr;
  }

  // Returns an empty record when nothing arrived, so the comparisons fail instead of reading past
  // an empty vector.
  RecordedHttpRequest LastRequest() const {
    std::vector<RecordedHttpRequest> requests = server_->requests();
    return requests.empty() ? RecordedHttpRequest() : requests.back();
  }
};

TEST_F(VelkaraLlmHttpClientsTest, ChatPromptRequestBytes) {
  // Two text lines, then a usage line with 7 prompt and 2 generated tokens that adds metrics but
  // no text piece.
  server_->Enqueue(NdjsonReply({ChatTextLine("Hel"), ChatTextLine("lo"), UsageLine(7, 2)}));
  auto stream = Chat()->GenerateText("Say \"hi\"", std::nullopt);
  ASSERT_TRUE(stream.ok()) << stream.status();
  EXPECT_THAT(Drain(**stream), ElementsAre("Hel", "lo"));
  EXPECT_EQ((*stream)->GetMetadata()["metrics"]["num_prompt_tokens"], 7);
  EXPECT_EQ((*stream)->GetMetadata()["metrics"]["num_generated_tokens"], 2);

  RecordedHttpRequest request = LastRequest();
  // The chat path appended to the loopback server's URL.
  EXPECT_EQ(request.request_line, "POST /llm/v1alpha/completions:completeChat HTTP/1.1");
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  // The key goes after "Basic " exactly as given, with no encoding.
  EXPECT_EQ(request.Header("Authorization"), std::string("Basic ") + kKey);
  // The quotes inside the prompt come back escaped by the JSON writer; "serving_id" and the config
  // follow "messages" in key order.
  EXPECT_EQ(request.body,
            std::string(R"({"messages":[{"content":"Say \"hi\"","role":"MESSAGE_ROLE_USER"}],)"
                        R"("serving_id":{"model_id":{"model":"chat-model",)"
                        R"("service_provider":"SERVICE_PROVIDER_OPENAI"},"user_id":"user_id"},)") +
                kGenerationConfigOfDefault + "}");
}

TEST_F(VelkaraLlmHttpClientsTest, ChatMessagesAreSentWithServiceRoles) {
  server_->Enqueue(NdjsonReply({ChatTextLine("ok")}));
  // Shows the role mapping. "system" and "developer" both become SYSTEM, "name" is dropped, and
  // "User" is matched case-sensitively to UNDEFINED. Messages lacking a role or content are left
  // out, so six of the eight are sent, and chat content such as " U " is not trimmed.
  auto stream = Chat()->GenerateText({{{"role", "system"}, {"content", "S"}},
                                      {{"role", "developer"}, {"content", "D"}},
                                      {{"role", "user"}, {"content", " U "}, {"name", "ignored"}},
                                      {{"role", "assistant"}, {"content", "A"}},
                                      {{"role", "tool"}, {"content", "T"}},
                                      {{"role", "User"}, {"content", "X"}},
                                      {{"role", "user"}},
                                      {{"content", "no role"}}},
                                     std::nullopt);
  ASSERT_TRUE(stream.ok()) << stream.status();
  EXPECT_THAT(LastRequest().body,
              StartsWith(R"({"messages":[{"content":"S","role":"MESSAGE_ROLE_SYSTEM"},)"
                         R"({"content":"D","role":"MESSAGE_ROLE_SYSTEM"},)"
                         R"({"content":" U ","role":"MESSAGE_ROLE_USER"},)"
                         R"({"content":"A","role":"MESSAGE_ROLE_ASSISTANT"},)"
                         R"({"content":"T","role":"MESSAGE_ROLE_TOOL"},)"
                         R"({"content":"X","role":"MESSAGE_ROLE_UNDEFINED"}],"serving_id")"));
}

// The completion body nests the prompt under "prompt.text" instead of sending "messages".
TEST_F(VelkaraLlmHttpClientsTest, CompletionPromptRequestBytes) {
  server_->Enqueue(NdjsonReply({CompletionTextLine("Once"), CompletionTextLine(" upon")}));
  auto stream = Completion()->GenerateText("Tell me", std::nullopt);
  ASSERT_TRUE(stream.ok()) << stream.status();
  EXPECT_THAT(Drain(**stream), ElementsAre("Once", " upon"));
  RecordedHttpRequest request = LastRequest();
  EXPECT_EQ(request.request_line, "POST /llm/v1alpha/completions:completeText HTTP/1.1");
  EXPECT_EQ(request.Header("Authorization"), std::string("Basic ") + kKey);
  EXPECT_EQ(request.body,
            std::string(R"({"prompt":{"text":"Tell me"},"serving_id":{"model_id":)"
                        R"({"model":"text-model","service_provider":"SERVICE_PROVIDER_VELKARA"},)"
                        R"("user_id":"user_id"},)") +
                kGenerationConfigOfDefault + "}");
}

TEST_F(VelkaraLlmHttpClientsTest, CompletionRendersMessagesWithTheLlama31Template) {
  // `SetDefault` serves both requests of this test, unlike `Enqueue`'s single reply.
  server_->SetDefault(NdjsonReply({CompletionTextLine("ok")}));
  auto llm = Completion();
  auto stream = llm->GenerateText(
      {{{"role", "system"}, {"content", "Be brief."}}, {{"role", "user"}, {"content", " Hi "}}},
      std::nullopt);
  ASSERT_TRUE(stream.ok()) << stream.status();
  nlohmann::json body = nlohmann::json::parse(LastRequest().body);
  // The template trims each content (" Hi " becomes "Hi"), puts the begin token before the first
  // message only, and ends with the assistant header.
  EXPECT_EQ(body["prompt"]["text"],
            "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nBe brief.<|eot_id|>"
            "<|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|>"
            "<|start_header_id|>assistant<|end_header_id|>\n\n");

  // With no messages the loop never runs, so there is no begin token, only the generation prompt.
  stream = llm->GenerateText(LLMInterface::Messages{}, std::nullopt);
  ASSERT_TRUE(stream.ok()) << stream.status();
  body = nlohmann::json::parse(LastRequest().body);
  EXPECT_EQ(body["prompt"]["text"], "<|start_header_id|>assistant<|end_header_id|>\n\n");
}

// The defaults set three fields, and the call config sets only `top_p`, to show no field-by-field
// merging.
TEST_F(VelkaraLlmHttpClientsTest, ConfigOfTheCallReplacesTheDefaultWhole) {
  TextGenerationConfig defaults;
  defaults.max_new_tokens = 64;
  defaults.temperature = 0.5f;
  defaults.stop_sequences = {"END"};
  TextGenerationConfig call;
  call.top_p = 0.25f;
  // One reply holds a chat line and a completion line, so either client finds text of its own kind
  // in it.
  server_->SetDefault(NdjsonReply({ChatTextLine("ok"), CompletionTextLine("ok")}));
  for (auto make :
       {std::function<std::unique_ptr<LLMInterface>()>([&] { return Chat(defaults); }),
        std::function<std::unique_ptr<LLMInterface>()>([&] { return Completion(defaults); })}) {
    auto llm = make();
    ASSERT_TRUE(llm->GenerateText("p", std::nullopt).ok());
    const std::string without_config = LastRequest().body;
    // Passing the defaults explicitly must give byte-identical bodies.
    ASSERT_TRUE(llm->GenerateText("p", std::cref(defaults)).ok());
    EXPECT_EQ(LastRequest().body, without_config);
    nlohmann::json settings = nlohmann::json::parse(without_config)["text_generation_config"];
    EXPECT_EQ(settings["max_tokens"], 64);
    EXPECT_EQ(settings["temperature"], 0.5);
    EXPECT_EQ(settings["stop_sequences"], nlohmann::json::array({"END"}));

    // Fields the call config leaves unset are sent as zero and an empty list, not taken from the
    // defaults.
    ASSERT_TRUE(llm->GenerateText("p", std::cref(call)).ok());
    settings = nlohmann::json::parse(LastRequest().body)["text_generation_config"];
    EXPECT_EQ(settings["max_tokens"], 0);
    EXPECT_EQ(settings["temperature"], 0.0);
    EXPECT_EQ(settings["top_p"], 0.25);
    EXPECT_EQ(settings["stop_sequences"], nlohmann::json::array());
  }
}

// Only the key is checked; empty model and provider names are accepted.
TEST_F(VelkaraLlmHttpClientsTest, CreateChecksTheApiKeyOnly) {
  for (auto create : {&VelkaraLlmHttpChatClient::Create}) {
    EXPECT_EQ(create("", "", "", {}).status(),
              absl::InvalidArgumentError("API key is not specified!"));
    // The key is written verbatim into a header line, so CR and LF must be refused.
    EXPECT_EQ(create("m", "p", "key\r\nX-Evil: 1", {}).status(),
              absl::InvalidArgumentError("API key contains control characters."));
    EXPECT_TRUE(create("", "", "k", {}).ok());
  }
  for (auto create : {&VelkaraLlmHttpCompletionClient::Create}) {
    EXPECT_EQ(create("", "", "", {}).status(),
              absl::InvalidArgumentError("API key is not specified!"));
    EXPECT_EQ(create("m", "p", "key\n", {}).status(),
              absl::InvalidArgumentError("API key contains control characters."));
    EXPECT_TRUE(create("", "", "k", {}).ok());
  }
  ModelProperties properties = Chat()->model_properties();
  EXPECT_EQ(properties.model_id, "chat-model");
  EXPECT_TRUE(properties.supported_devices.empty());
  EXPECT_EQ(Completion()->model_properties().model_id, "text-model");
}

// An error line becomes Internal with its message text, and with a 404 the status still carries
// the body's message rather than the HTTP code.
TEST_F(VelkaraLlmHttpClientsTest, FailuresBeforeTheFirstPieceFailGenerateText) {
  server_->Enqueue(NdjsonReply({ErrorLine("model overloaded")}));
  EXPECT_EQ(Chat()->GenerateText("p", std::nullopt).status(),
            absl::InternalError("model overloaded"));
  server_->Enqueue(NdjsonReply({ErrorLine("no such model")}, 404));
  EXPECT_EQ(Completion()->GenerateText("p", std::nullopt).status(),
            absl::InternalError("no such model"));
}

// A service that never sends the first piece of its reply cannot hold a caller that asks to stop,
// nor the client's destruction.
TEST_F(VelkaraLlmHttpClientsTest, StopOrDestructionEndsARequestAwaitingItsReply) {
  // Covers both clients, both input kinds and both ways of stopping, two cases per stopping way.
  struct Case {
    std::string name;
    bool chat;  // Else the completion client.
    bool messages;
    bool destroy;  // Else the caller's token asks to stop.
  };
  const std::vector<Case> cases = {
      {"chat prompt, stop", true, false, false},
      {"completion messages, stop", false, true, false},
      {"chat messages, destruction", true, true, true},
      {"completion prompt, destruction", false, false, true},
  };
  // Writes an unfinished JSON object and then stalls, so the parser never yields a first piece and
  // the request stays open.
  HttpReply held;
  held.writes = {{R"({"result": )"}};
  held.ending = HttpReply::Ending::kStall;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count expected once this case's request has arrived, used by the polling loop below.
    const std::size_t requests = server_->request_count() + 1;
    server_->Enqueue(held);
    std::unique_ptr<LLMInterface> llm = c.chat ? Chat() : Completion();
    std::stop_source stop;
    // The raw pointer is captured because `llm` may be reset on another thread while the call is
    // blocked.
    auto generated = std::async(std::launch::async, [&, raw = llm.get()] {
      return c.messages
                 ? raw->GenerateText(LLMInterface::Messages{{{"role", "user"}, {"content", "Hi"}}},
                                     std::nullopt, stop.get_token())
                 : raw->GenerateText("Hi", std::nullopt, stop.get_token());
    });
    // The request is out; the reply will never bring a piece.
    while (server_->request_count() < requests) absl::SleepFor(absl::Milliseconds(2));
    // Stopping runs on its own thread because, in the destruction case, `reset` blocks until the
    // pending start has been answered.
    auto stopped = std::async(std::launch::async, [&] {
      if (c.destroy) {
        llm.reset();
      } else {
        stop.request_stop();
      }
    });
    // Only a broken stop path waits this long (the idle timeout is a minute); ending the server
    // then releases the request.
    if (generated.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      server_.reset();
      FAIL() << "GenerateText did not return.";
    }
    // In the destruction case this returns only after the destructor's wait has ended.
    stopped.get();
    // Both ways of stopping give the same Cancelled message.
    EXPECT_EQ(generated.get().status(),
              absl::CancelledError("Request cancelled before the first piece of the reply."));
  }
}

// The asynchronous forms send the same request, return before the reply's first piece and hand the
// stream over once it has come; the prompt, messages and settings are needed only during the call.
// Destroying the client answers a start still waiting with Cancelled before it returns.
TEST_F(VelkaraLlmHttpClientsTest, AsyncStartsReturnAtOnceAndHandTheStreamOver) {
  using Started = absl::StatusOr<std::unique_ptr<InputStream<std::string>>>;
  for (bool chat : {true, false}) {
    for (bool messages : {false, true}) {
      SCOPED_TRACE(absl::StrCat(chat ? "chat" : "completion", messages ? ", messages" : ""));
      // The server's first write waits on this promise, so the test controls when the first piece
      // can arrive.
      std::promise<void> release;
      std::shared_future<void> released = release.get_future().share();
      HttpReply reply = NdjsonReply({chat ? ChatTextLine("Hel") : CompletionTextLine("Hel"),
                                     chat ? ChatTextLine("lo") : CompletionTextLine("lo")});
      // The shared future is copied into the hook because the server calls it from its own thread.
      reply.before_write = [released](std::size_t index) {
        if (index == 0) released.wait();
      };
      server_->Enqueue(reply);
      const std::size_t requests = server_->request_count() + 1;
      std::unique_ptr<LLMInterface> llm = chat ? Chat() : Completion();
      std::promise<Started> started;
      std::future<Started> outcome = started.get_future();
      {
        // Config and input are freed when this block ends, before any reply. The body checks later
        // show the request was built during the call.
        auto config = std::make_unique<TextGenerationConfig>();
        config->max_new_tokens = 9;
        auto done = [&started](Started stream) { started.set_value(std::move(stream)); };
        if (messages) {
          auto input = std::make_unique<LLMInterface::Messages>(
              LLMInterface::Messages{{{"role", "user"}, {"content", "Hi"}}});
          // `{}` is a default stop token, so only destruction could cancel this start.
          llm->GenerateTextAsync(*input, std::cref(*config), {}, done);
        } else {
          auto input = std::make_unique<std::string>("Hi");
          llm->GenerateTextAsync(*input, std::cref(*config), {}, done);
        }
      }
      while (server_->request_count() < requests) absl::SleepFor(absl::Milliseconds(2));
      // The request has arrived but no piece has been sent, so `done` must not have run yet.
      EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
      release.set_value();
      ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      Started stream = outcome.get();
      ASSERT_TRUE(stream.ok()) << stream.status();
      EXPECT_THAT(Drain(**stream), ElementsAre("Hel", "lo"));
      // `max_tokens` 9 comes from the call config, which no longer exists at this point.
      EXPECT_THAT(LastRequest().body, HasSubstr(R"("max_tokens":9)"));
      EXPECT_THAT(LastRequest().body, HasSubstr("Hi"));
    }
  }

  // No writes and a stall: the start stays waiting until the client is destroyed.
  HttpReply held;
  held.ending = HttpReply::Ending::kStall;
  server_->Enqueue(held);
  const std::size_t requests = server_->request_count() + 1;
  std::unique_ptr<LLMInterface> llm = Chat();
  std::promise<Started> started;
  std::future<Started> outcome = started.get_future();
  llm->GenerateTextAsync("Hi", std::nullopt, {},
                         [&started](Started stream) { started.set_value(std::move(stream)); });
  while (server_->request_count() < requests) absl::SleepFor(absl::Milliseconds(2));
  // The destructor waits for every pending `done`, so the outcome must already be ready with a
  // zero wait.
  llm.reset();
  ASSERT_EQ(outcome.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  EXPECT_EQ(outcome.get().status(),
            absl::CancelledError("Request cancelled before the first piece of the reply."));
}

// Ill-formed UTF-8 in any text makes body writing fail, which becomes InvalidArgument.
TEST_F(VelkaraLlmHttpClientsTest, TextThatIsNotUtf8FailsWithoutARequest) {
  EXPECT_EQ(Chat()->GenerateText("caf\xC3", std::nullopt).status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(Chat()
                ->GenerateText(LLMInterface::Messages{{{"role", "user"}, {"content", "\xFF"}}},
                               std::nullopt)
                .status()
                .code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(Completion()->GenerateText("\xFF", std::nullopt).status().code(),
            absl::StatusCode::kInvalidArgument);
  // Rendering or body writing may refuse this input; only failure is checked.
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> from_messages =
      Completion()->GenerateText(LLMInterface::Messages{{{"role", "user"}, {"content", "\xFF"}}},
                                 std::nullopt);
  EXPECT_FALSE(from_messages.ok());
  // None of the four calls may reach the server.
  EXPECT_EQ(server_->request_count(), 0u);
}

TEST_F(VelkaraLlmHttpClientsTest, EndpointIsReadAtCreationAndJoinedWithoutChangingSlashes) {
  server_->SetDefault(NdjsonReply({ChatTextLine("ok"), CompletionTextLine("ok")}));
  // A trailing slash plus the path's leading slash yields the "//" target checked below.
  SetEnvVar(kVelkaraHttpEndpointVariable, server_->url() + "/");
  auto llm = Chat();
  // Changed after creation; requests still go to the loopback server.
  SetEnvVar(kVelkaraHttpEndpointVariable, "http://127.0.0.1:1");  // Not read again.
  ASSERT_TRUE(llm->GenerateText("p", std::nullopt).ok());
  EXPECT_EQ(LastRequest().target, "//llm/v1alpha/completions:completeChat");

  // With the variable set empty, the transfer itself fails and is reported as Internal.
  SetEnvVar(kVelkaraHttpEndpointVariable, "");
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> stream =
      Completion()->GenerateText("p", std::nullopt);
  EXPECT_EQ(stream.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(stream.status().message()), StartsWith("CURL error: "));
}

TEST_F(VelkaraLlmHttpClientsTest, TheApiKeyIsNeverLogged) {
  // Verbosity 2 enables the `VLOG(1)` and `VLOG(2)` lines, so every log statement on these paths
  // is captured.
  const int saved_verbosity = FLAGS_v;
  FLAGS_v = 2;
  {
    LogCapture logs;
    server_->SetDefault(NdjsonReply({ChatTextLine("ok"), CompletionTextLine("ok")}));
    ASSERT_TRUE(Chat()->GenerateText("p", std::nullopt).ok());
    // Empty messages drive the completion client's template path and its log lines as well.
    ASSERT_TRUE(Completion()->GenerateText(LLMInterface::Messages{}, std::nullopt).ok());
    std::vector<std::string> lines = logs.Messages(google::GLOG_INFO);
    // Only the key's length is logged.
    EXPECT_THAT(lines, ::testing::Contains(
                           "VelkaraLlmHttpChatClient: Successfully created client with API key "
                           "length: 14."));
    for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr(kKey)));
  }
  // Restores the flag so later tests keep their own verbosity.
  FLAGS_v = saved_verbosity;
}

}  // namespace
}  // namespace velkara::library
