/*
 * Tests the chat node on a scripted LLM, on a variant of it whose starts the test releases, and on
 * a loopback HTTP endpoint. The tests check that only `stream_output` chooses the output form and
 * that the messages and settings reach the LLM unchanged. They check that start and read failures
 * pass through unchanged. They check that metrics are reported once, at a stream's end, across
 * clones and after the node is released, and never for an unread or unstarted reply. Under an
 * executor, generations must start without holding workers, and a stalled remote reply must end on
 * cancellation or stop.
 */
#include "graphs/builtin/nodes/llm_chat_node.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "graphs/executors/graph_executor_factory.h"
#include "graphs/graph.h"
#include "graphs/schema/data_stream.h"
#include "graphs/telemetry/llm_metrics_recorder_for_testing.h"
#include "gtest/gtest.h"
#include "library/llm/cloud/velkara_llm_http_chat_client.h"
#include "tests/fakes/loopback_http_server.h"
#include "tests/fakes/loopback_llm_endpoint.h"
#include "tests/fakes/scripted_llm.h"
#include "tests/support/vector_stream.h"

namespace velkara::graphs {
namespace {

using graphs::testing::LLMMetricsRecorder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::velkara::testing::Drain;
using ::velkara::testing::GenerationMetadata;
using ::velkara::testing::HttpReply;
using ::velkara::testing::ScriptedLLM;

// A system and a user message; the LLM must receive exactly this list.
const std::vector<std::map<std::string, std::string>> kConversation = {
    {{"role", "system"}, {"content", "Be brief."}}, {{"role", "user"}, {"content", "Hi"}}};

std::shared_ptr<ChatMessages> Conversation() {
  return std::make_shared<ChatMessages>(kConversation);
}

// The prompt-token counts reported so far, one entry per report (the counts are distinct per
// test, so the sum tells how many reports were made).
uint64_t ReportedPromptTokens(const LLMMetricsRecorder& recorder) {
  uint64_t total = 0;
  // Sums the values of every report point; the two-reader test scripts 11 prompt tokens, so a
  // total of 11 means one report and 22 would mean two.
  for (const auto& point : recorder.Points("framework_llm_prompt_tokens_total")) {
    total += point.value;
  }
  return total;
}

uint64_t ReportCount(const LLMMetricsRecorder& recorder) {
  // The aggregate count of the first time-to-first-token point serves as the number of reports; no
  // point yet means zero.
  std::vector<LLMMetricsRecorder::Point> points = recorder.Points("framework_time_to_first_token");
  return points.empty() ? 0 : points[0].count;
}

TEST(LLMChatNodeTest, OutputFormFollowsStreamOutputOnly) {
  struct Case {
    bool stream_output;
    bool config_stream;
    std::vector<absl::StatusOr<std::string>> pieces;
    std::string text;
  };
  // `config.stream` is crossed with `stream_output` to show that only the latter picks the form;
  // the empty-piece cases show that an empty reply still gives an empty text and one report.
  const Case kCases[] = {
      {true, false, {"Hel", "lo", "!"}, "Hello!"},
      {false, true, {"Hel", "lo", "!"}, "Hello!"},
      {true, true, {}, ""},
      {false, false, {}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "stream_output=" << c.stream_output
                                      << " stream=" << c.config_stream << " text=" << c.text);
    LLMMetricsRecorder recorder;
    auto llm = std::make_shared<ScriptedLLM>(c.pieces, GenerationMetadata(7, 3, 10, 20));
    LLMChatNodeExecutionConfig config;
    config.stream = c.config_stream;
    // A new recorder and LLM for each case, so every count below starts from zero.
    auto node = LLMChatNode::Create("chat", llm, c.stream_output, config).value();
    absl::StatusOr<std::shared_ptr<BaseData>> out = node->Process({Conversation()});
    ASSERT_TRUE(out.ok()) << out.status();
    std::string text;
    if (c.stream_output) {
      auto stream = std::dynamic_pointer_cast<DataStream<std::string>>(*out);
      ASSERT_NE(stream, nullptr);
      EXPECT_EQ(ReportCount(recorder), 0u);  // Nothing is read before the host reads.
      // Draining reaches the stream's end, which is where the single report is made.
      for (const std::string& piece : Drain(*stream->stream())) text += piece;
    } else {
      auto whole = std::dynamic_pointer_cast<Text>(*out);
      ASSERT_NE(whole, nullptr);
      text = whole->value();
    }
    EXPECT_EQ(text, c.text);
    // The `Text` form reads the whole stream inside `Process`, so it has reported by now as well.
    EXPECT_EQ(ReportCount(recorder), 1u);
    ASSERT_EQ(recorder.Points("framework_llm_prompt_tokens_total").size(), 1u);
    // Each report carries the node's id as the `node_id` attribute.
    EXPECT_EQ(*recorder.Points("framework_llm_prompt_tokens_total")[0].attributes.Find("node_id"),
              opentelemetry::common::AttributeValue("chat"));
  }
}

TEST(LLMChatNodeTest, PassesMessagesAndItsOwnSettingsUnchanged) {
  auto llm = std::make_shared<ScriptedLLM>(std::vector<absl::StatusOr<std::string>>{"ok"}, nullptr);
  // Two nodes over one scripted LLM record their calls in order: call 0 has 0 new tokens, call 1
  // has 64.
  for (int max_new_tokens : {0, 64}) {
    LLMChatNodeExecutionConfig config;
    config.text_generation_config.max_new_tokens = max_new_tokens;
    config.text_generation_config.stop_sequences = {"\n"};
    auto node = LLMChatNode::Create("chat", llm, false, config).value();
    ASSERT_TRUE(node->Process({Conversation()}).ok());
  }
  std::vector<ScriptedLLM::Call> calls = llm->calls();
  ASSERT_EQ(calls.size(), 2u);
  for (size_t i = 0; i < calls.size(); ++i) {
    ASSERT_TRUE(calls[i].messages.has_value());
    EXPECT_EQ(*calls[i].messages, kConversation);
    // An engaged configuration, also when it is all zero: the LLM's default is never used.
    ASSERT_TRUE(calls[i].config.has_value());
    EXPECT_EQ(calls[i].config->max_new_tokens, i == 0 ? 0 : 64);
    EXPECT_THAT(calls[i].config->stop_sequences, ElementsAre("\n"));
  }
}

TEST(LLMChatNodeTest, FailuresPassThroughUnchanged) {
  LLMMetricsRecorder recorder;
  auto refusing = std::make_shared<ScriptedLLM>(std::vector<absl::StatusOr<std::string>>{},
                                                GenerationMetadata(1, 1, 1, 1));
  // The start itself fails, so `Process` returns the status before any output exists, in both
  // forms.
  refusing->FailWith(absl::UnavailableError("No LLM is available."));
  for (bool stream_output : {true, false}) {
    auto node = LLMChatNode::Create("chat", refusing, stream_output, {}).value();
    absl::StatusOr<std::shared_ptr<BaseData>> out = node->Process({Conversation()});
    EXPECT_EQ(out.status(), absl::UnavailableError("No LLM is available."));
  }
  EXPECT_EQ(ReportCount(recorder), 0u);  // A generation that did not start reports nothing.

  // A read failure: the aggregated form fails with it, after the metrics were reported.
  auto cut = std::make_shared<ScriptedLLM>(
      std::vector<absl::StatusOr<std::string>>{"a", absl::InternalError("Connection lost.")},
      GenerationMetadata(5, 1, 1, 1));
  auto aggregated = LLMChatNode::Create("chat", cut, false, {}).value();
  EXPECT_EQ(aggregated->Process({Conversation()}).status(),
            absl::InternalError("Connection lost."));
  // The recorder is shared by the whole test: this single report comes from `cut`, because the
  // refused starts added none.
  EXPECT_EQ(ReportCount(recorder), 1u);

  // The streamed form hands the failure to its reader, and reports then.
  auto streamed = LLMChatNode::Create("chat", cut, true, {}).value();
  auto stream = std::dynamic_pointer_cast<DataStream<std::string>>(
      streamed->Process({Conversation()}).value());
  // The read error reaches the reader as a stream element after "a"; `Drain` shows it as "error:"
  // followed by its message.
  EXPECT_THAT(Drain(*stream->stream()), ElementsAre("a", "error:Connection lost."));
  // A second report, from the streamed generation over the same `cut` script.
  EXPECT_EQ(ReportCount(recorder), 2u);
}

TEST(LLMChatNodeTest, TwoReadersSeeEveryPieceAndMetricsAreReportedOnce) {
  LLMMetricsRecorder recorder;
  std::vector<absl::StatusOr<std::string>> pieces;
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    pieces.push_back(" w" + std::to_string(i));
    expected += " w" + std::to_string(i);
  }
  // 200 pieces, 11 prompt tokens: both readers must rebuild the whole text, and the prompt-token
  // total must stay 11.
  auto llm = std::make_shared<ScriptedLLM>(pieces, GenerationMetadata(11, 200, 1, 2));
  auto node = LLMChatNode::Create("chat", llm, true, {}).value();
  auto reply =
      std::dynamic_pointer_cast<CloneableBaseData>(node->Process({Conversation()}).value());
  ASSERT_NE(reply, nullptr);
  // Each clone gives a reader its own view of the one generation; the original `reply` itself is
  // never read.
  std::vector<std::shared_ptr<BaseData>> copies = {reply->Clone(), reply->Clone()};
  std::string texts[2];
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    // Each clone is drained on its own thread, so both readers reach the end concurrently, yet
    // only one report may follow.
    readers.emplace_back([&, r] {
      auto stream = std::static_pointer_cast<DataStream<std::string>>(copies[r])->stream();
      for (const std::string& piece : Drain(*stream)) texts[r] += piece;
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(texts[0], expected);
  EXPECT_EQ(texts[1], expected);
  EXPECT_EQ(ReportCount(recorder), 1u);
  EXPECT_EQ(ReportedPromptTokens(recorder), 11u);
}

TEST(LLMChatNodeTest, UnreadReplyReportsNothing) {
  LLMMetricsRecorder recorder;
  auto llm = std::make_shared<ScriptedLLM>(std::vector<absl::StatusOr<std::string>>{"a", "b"},
                                           GenerationMetadata(1, 2, 3, 4));
  auto node = LLMChatNode::Create("chat", llm, true, {}).value();
  {
    // One piece is read and the reply is released inside this block before its end is found.
    auto reply = node->Process({Conversation()}).value();
    auto stream = std::static_pointer_cast<DataStream<std::string>>(reply)->stream();
    ASSERT_TRUE(stream->HasNext());
    ASSERT_TRUE(stream->Read().ok());
  }
  // A stream released before its end reports nothing.
  EXPECT_EQ(ReportCount(recorder), 0u);
}

// The host may release the node (and its graph) while a streamed reply is still being read; the
// end-of-stream report must not reach back into the released node.
TEST(LLMChatNodeTest, ReplyOutlivesItsNode) {
  LLMMetricsRecorder recorder;
  auto llm = std::make_shared<ScriptedLLM>(std::vector<absl::StatusOr<std::string>>{"a", "b"},
                                           GenerationMetadata(9, 2, 3, 4));
  std::shared_ptr<BaseData> reply;
  {
    // A 40-character id; the node goes out of scope at the end of this block and only `reply`
    // keeps the generation alive.
    auto node = LLMChatNode::Create(std::string(40, 'n'), llm, true, {}).value();
    reply = node->Process({Conversation()}).value();
  }
  auto stream = std::static_pointer_cast<DataStream<std::string>>(reply)->stream();
  // Reading to the end after the node is gone still makes one report, with the 9 scripted prompt
  // tokens and the full id.
  EXPECT_THAT(Drain(*stream), ElementsAre("a", "b"));
  std::vector<LLMMetricsRecorder::Point> points =
      recorder.Points("framework_llm_prompt_tokens_total");
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].value, 9u);
  EXPECT_EQ(*points[0].attributes.Find("node_id"),
            opentelemetry::common::AttributeValue(std::string(40, 'n')));
}

TEST(LLMChatNodeTest, RejectsBadInputsAndNullLLM) {
  auto llm = std::make_shared<ScriptedLLM>(std::vector<absl::StatusOr<std::string>>{"x"}, nullptr);
  auto node = LLMChatNode::Create("chat", llm, false, {}).value();
  struct Case {
    std::vector<std::shared_ptr<BaseData>> inputs;
    std::string message;
  };
  // Shape errors come from the typed base: two inputs exceed the one expected, and a wrong type,
  // no input or a null element all fail the type match.
  const Case kCases[] = {
      {{Conversation(), Conversation()}, "Too many inputs for node: chat. Expected at most 1"},
      {{std::make_shared<Text>("hi")},
       "Input type mismatch or missing required input for node: chat"},
      {{}, "Input type mismatch or missing required input for node: chat"},
      {{nullptr}, "Input type mismatch or missing required input for node: chat"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(node->Process(c.inputs).status(), absl::InvalidArgumentError(c.message));
  }
  // None of these inputs reached the LLM.
  EXPECT_THAT(llm->calls(), IsEmpty());
  // The typed overload called directly with a null pointer reaches the node's own null check.
  EXPECT_EQ(node->Process(std::shared_ptr<ChatMessages>()).status().code(),
            absl::StatusCode::kInvalidArgument);
  // A null LLM is refused with a status, not with a fatal check as in the knowledge node.
  EXPECT_EQ(LLMChatNode::Create("chat", nullptr, true, {}).status().code(),
            absl::StatusCode::kInvalidArgument);
}

// Only `report_to_client` and the error configuration reach the base, checked both with and
// without an error configuration.
TEST(LLMChatNodeTest, HandsItsBaseTheGenericConfiguration) {
  auto llm = std::make_shared<ScriptedLLM>(std::vector<absl::StatusOr<std::string>>{}, nullptr);
  LLMChatNodeExecutionConfig with_errors;
  with_errors.report_to_client = true;
  with_errors.error_config = NodeErrorConfig{2, {absl::StatusCode::kUnavailable}, std::nullopt};
  LLMChatNodeExecutionConfig without_errors;
  for (const LLMChatNodeExecutionConfig& config : {with_errors, without_errors}) {
    auto node = LLMChatNode::Create("chat", llm, true, config).value();
    ASSERT_TRUE(node->config().has_value());
    const NodeExecutionConfig& base = node->config()->get();
    EXPECT_EQ(base.report_to_client, config.report_to_client);
    ASSERT_EQ(base.error_config.has_value(), config.error_config.has_value());
    if (base.error_config.has_value()) {
      EXPECT_EQ(base.error_config->max_retries, 2);
      EXPECT_THAT(base.error_config->retryable_status_codes,
                  ElementsAre(absl::StatusCode::kUnavailable));
    }
  }
}

// A scripted LLM whose generations start only when the test lets them, from the test's thread, as
// a remote client's transfer thread would.
class HeldStartLLM : public ScriptedLLM {
 public:
  using ScriptedLLM::ScriptedLLM;

  void GenerateTextAsync(const Messages& messages, OptionalConfig config, std::stop_token stop,
                         GenerationStarted done) const override {
    // The start is computed at once, but its result is parked together with the callback, so the
    // node's `ProcessAsync` returns while its start is still undelivered.
    auto started = LLMInterface::GenerateText(messages, config, std::move(stop));
    {
      std::lock_guard<std::mutex> lock(held_mu_);
      held_.emplace_back(std::move(started), std::move(done));
    }
    // Wakes `AwaitHeld` after the lock is released.
    held_cv_.notify_all();
  }

  // Waits until `count` starts are held; false after a minute.
  bool AwaitHeld(size_t count) const {
    std::unique_lock<std::mutex> lock(held_mu_);
    return held_cv_.wait_for(lock, std::chrono::minutes(1), [&] { return held_.size() >= count; });
  }

  // Lets every held start end.
  void ReleaseAll() const {
    std::deque<
        std::pair<absl::StatusOr<std::unique_ptr<InputStream<std::string>>>, GenerationStarted>>
        held;
    {
      std::lock_guard<std::mutex> lock(held_mu_);
      // The queue is swapped out under the lock and the callbacks run outside it, so no callback
      // runs while `held_mu_` is held.
      held.swap(held_);
    }
    for (auto& [started, done] : held) std::move(done)(std::move(started));
  }

 private:
  mutable std::mutex held_mu_;
  mutable std::condition_variable held_cv_;
  mutable std::deque<
      std::pair<absl::StatusOr<std::unique_ptr<InputStream<std::string>>>, GenerationStarted>>
      held_;
};

// Under an executor the node starts its generation without holding a worker, and ends exactly as
// `Process` does: the same output form and text, or the same failure as an `Error` value.
TEST(LLMChatNodeTest, UnderAnExecutorGenerationsStartWithoutHoldingWorkers) {
  // Eight executions on two workers: if each pending start kept its worker, at most two starts
  // could be held, and `AwaitHeld` would fail after a minute.
  constexpr size_t kConversations = 8;
  for (bool stream_output : {true, false}) {
    for (bool fails : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "stream_output=" << stream_output << " fails=" << fails);
      auto llm = std::make_shared<HeldStartLLM>(
          std::vector<absl::StatusOr<std::string>>{"Hel", "lo"}, GenerationMetadata(7, 3, 10, 20));
      if (fails) llm->FailWith(absl::UnavailableError("No LLM is available."));
      auto node = LLMChatNode::Create("chat", llm, stream_output, {}).value();
      // The same script run through plain `Process` gives the expected output or failure for each
      // combination.
      const absl::StatusOr<std::shared_ptr<BaseData>> direct = [&] {
        auto direct_llm =
            std::make_shared<ScriptedLLM>(std::vector<absl::StatusOr<std::string>>{"Hel", "lo"},
                                          GenerationMetadata(7, 3, 10, 20));
        if (fails) direct_llm->FailWith(absl::UnavailableError("No LLM is available."));
        return LLMChatNode::Create("chat", direct_llm, stream_output, {})
            .value()
            ->Process({Conversation()});
      }();

      Graph graph("chat_graph");
      graph.SetAsStart(node);
      graph.SetAsEnd(node);
      auto compiled = graph.Compile();
      ASSERT_TRUE(compiled.ok()) << compiled.status();
      std::unique_ptr<ExecutorInterface> executor = GraphExecutorFactory::Create(
          *std::move(compiled), GraphExecutorConfig::WithFixedWorkers(2));
      executor->Start();
      std::vector<std::shared_ptr<ExecutorInterface::ResultStream>> results;
      for (size_t i = 0; i < kConversations; ++i) {
        // Each execution gets its own id, "c0" to "c7".
        results.push_back(executor->Execute(Conversation(), "c" + std::to_string(i)));
      }
      // Two workers started every generation while none had started yet.
      ASSERT_TRUE(llm->AwaitHeld(kConversations));
      // The callbacks run on a thread that is not one of the executor's workers.
      std::thread([&] { llm->ReleaseAll(); }).join();

      for (auto& result : results) {
        ASSERT_TRUE(result->HasNext());
        absl::StatusOr<std::shared_ptr<BaseData>> value = result->Read();
        ASSERT_TRUE(value.ok()) << value.status();
        EXPECT_FALSE(result->HasNext());
        // A failed start reaches the host as an `Error` value in the result stream, not as a
        // failed read.
        if (!direct.ok()) {
          auto error = std::dynamic_pointer_cast<Error>(*value);
          ASSERT_NE(error, nullptr);
          EXPECT_EQ(error->status(), direct.status());
          continue;
        }
        const BaseData& got = **value;
        const BaseData& want = **direct;
        // The output form under the executor matches the one `Process` gives.
        EXPECT_EQ(typeid(got), typeid(want));
        if (auto stream = std::dynamic_pointer_cast<DataStream<std::string>>(*value)) {
          EXPECT_THAT(Drain(*stream->stream()), ElementsAre("Hel", "lo"));
        } else {
          EXPECT_EQ((*value)->ToString(), "Hello");
        }
      }
      executor->Stop();
    }
  }
}

// A remote service that never sends the first piece of its reply holds the node's generation; the
// execution's cancellation, or the executor's stop, must end that wait so that the worker is free
// and `Stop` can join it.
class LLMChatNodeOnRemoteServiceTest : public velkara::testing::LoopbackLlmEndpointTest {
 protected:
  // Waits (generously) until the server has ended `count` replies.
  bool AwaitFinishedReplies(std::size_t count) {
    // Polls every 2 ms for up to 30 seconds; a reply may end shortly after the client lets it go.
    const absl::Time deadline = absl::Now() + absl::Seconds(30);
    while (server_->finished_count() < count && absl::Now() < deadline) {
      absl::SleepFor(absl::Milliseconds(2));
    }
    return server_->finished_count() >= count;
  }
};

TEST_F(LLMChatNodeOnRemoteServiceTest, CancellingOrStoppingEndsAGenerationAwaitingItsReply) {
  HttpReply held;
  // The server writes only the start of a JSON body and then stalls, so the generation keeps
  // waiting for its first piece.
  held.writes = {{R"({"result": )"}};
  held.ending = HttpReply::Ending::kStall;
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "stop");
    // Once the server has counted this many requests, this round's request is in flight.
    const std::size_t requests = server_->request_count() + 1;
    server_->Enqueue(held);
    auto llm = library::VelkaraLlmHttpChatClient::Create("chat-model", "SERVICE_PROVIDER_OPENAI",
                                                         "key", {});
    ASSERT_TRUE(llm.ok()) << llm.status();
    // `stream_output` is true, so the node's result is waiting on the start, not on reading the
    // text.
    auto chat =
        LLMChatNode::Create("chat", std::shared_ptr<const LLMInterface>(*std::move(llm)), true, {});
    ASSERT_TRUE(chat.ok()) << chat.status();
    Graph graph("remote_chat");
    graph.SetAsStart(*chat);
    graph.SetAsEnd(*chat);
    auto compiled = graph.Compile();
    ASSERT_TRUE(compiled.ok()) << compiled.status();
    std::unique_ptr<ExecutorInterface> executor = GraphExecutorFactory::Create(
        *std::move(compiled), GraphExecutorConfig::WithFixedWorkers(1));
    executor->Start();
    std::shared_ptr<ExecutorInterface::ResultStream> results =
        executor->Execute(Conversation(), "execution");
    while (server_->request_count() < requests) absl::SleepFor(absl::Milliseconds(2));

    if (cancel) {
      executor->CancelExecution("execution");
      // The node's request ends on the cancellation itself, before anything is stopped.
      EXPECT_TRUE(AwaitFinishedReplies(requests));
    }
    // `Stop` runs on its own thread so that a hang shows up as a timeout instead of a stuck test.
    auto stopped = std::async(std::launch::async, [&] { executor->Stop(); });
    // Only a broken stop path waits this long; ending the server then releases the worker.
    if (stopped.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Ending the server closes the stalled connection, which lets the worker and then `Stop`
      // return before the failure is reported.
      server_.reset();
      FAIL() << "Stop did not return.";
    }
    // The execution yields no result, because its generation was cancelled or stopped before any
    // reply arrived.
    EXPECT_FALSE(results->HasNext());
    // In the stop round this proves that the stop itself ended the stalled request.
    EXPECT_TRUE(AwaitFinishedReplies(requests));
  }
}

}  // namespace
}  // namespace velkara::graphs
