// A speaking agent on the executor, end to end: chat-message builder, LLM chat node on the remote
// LLM protocol served by a loopback HTTP server, sentence chunking, and the TTS node on both real
// synthesisers (the local pipeline on the synthetic model, the remote client on a loopback gRPC
// server).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "graphs/builtin/nodes/chat_messages_builder_node.h"
#include "graphs/builtin/nodes/llm_chat_node.h"
#include "graphs/builtin/nodes/text_chunking_node.h"
#include "graphs/builtin/nodes/tts_node.h"
#include "graphs/executors/execution_id.h"
#include "graphs/executors/graph_executor_factory.h"
#include "graphs/graph.h"
#include "graphs/schema/data_stream.h"
#include "gtest/gtest.h"
#include "library/llm/llm_factory.h"
#include "tests/fakes/fake_text_to_speech_service.h"
#include "tests/fakes/loopback_http_server.h"
#include "tests/fakes/loopback_server.h"
#include "tests/support/speech_fixtures.h"

namespace velkara {
namespace {

using graphs::BaseData;
using graphs::DataStream;
using graphs::TTSOutput;
using ::testing::ElementsAre;
using velkara::testing::ChatTextLine;
using velkara::testing::HttpReply;
using velkara::testing::HttpWrite;

constexpr absl::Duration kPatience = absl::Seconds(30);

template <typename Fn>
bool Eventually(Fn done) {
  const absl::Time until = absl::Now() + kPatience;
  while (!done()) {
    if (absl::Now() > until) return false;
    absl::SleepFor(absl::Milliseconds(5));
  }
  return true;
}

// One write per reply piece, each a chat text line.
HttpReply Reply(const std::vector<std::string>& pieces) {
  HttpReply reply;
  for (const std::string& piece : pieces) reply.writes.push_back({ChatTextLine(piece) + "\n"});
  return reply;
}

// Reads every output to the end, checking what each synthesiser must always give; returns their
// texts.
std::vector<std::string> ReadAll(InputStream<TTSOutput>& speech,
                                 const std::function<void(const TTSOutput&)>& also = nullptr) {
  std::vector<std::string> texts;
  while (speech.HasNext()) {
    absl::StatusOr<TTSOutput> output = speech.Read();
    EXPECT_TRUE(output.ok()) << output.status();
    if (!output.ok()) break;
    texts.push_back(output->text);
    EXPECT_FALSE(output->audio->waveform().empty());
    EXPECT_EQ(output->phonemes.size(), output->timestamps.size());
    if (also) also(*output);
  }
  return texts;
}

enum class Synthesiser { kLocal, kRemote };

class SpeechGraphTest : public ::testing::TestWithParam<Synthesiser> {
 protected:
  void SetUp() override {
    http_ = *testing::LoopbackHttpServer::Create();
    ASSERT_EQ(setenv("VELKARA_HTTP_ENDPOINT", http_->url().c_str(), 1), 0);
    RemoteLLMConfig llm_config;
    llm_config.provider = "openai";
    llm_config.model_name = "remote-model";
    llm_config.api_key = "test-llm-key";
    absl::StatusOr<std::unique_ptr<LLMInterface>> llm = LLMFactory().CreateLLM(llm_config);
    ASSERT_TRUE(llm.ok()) << llm.status();
    llm_ = *std::move(llm);

    if (GetParam() == Synthesiser::kLocal) {
      voices_ = std::filesystem::path(::testing::TempDir()) /
                ("speech_graph_voices_" + std::to_string(getpid()));
      ASSERT_TRUE(testing::WriteVoiceSample(voices_));
      absl::StatusOr<std::shared_ptr<const TTSInterface>> tts = testing::LocalTts(voices_);
      ASSERT_TRUE(tts.ok()) << tts.status();
      tts_ = *tts;
    } else {
      tts_server_ = *testing::LoopbackServer::Create({&tts_service_});
      tts_service_.synthesize_speech.SetDefault(
          {.responses = {testing::SpeechResponse(3, {{"h", 0.0f}, {"i", 0.05f}})}});
      tts_ = testing::RemoteTts(*tts_server_);
    }

    graphs::ChatMessagesBuilderNodeExecutionConfig messages_config;
    messages_config.messages = {{"user", graphs::PromptTemplate{"{{ question }}"}}};
    auto messages = graphs::ChatMessagesBuilderNode::Create("messages", messages_config).value();
    auto chat = graphs::LLMChatNode::Create("chat", llm_, true, {}).value();
    auto sentences = graphs::TextChunkingNode::Create("sentences", std::nullopt).value();
    graphs::TTSNodeExecutionConfig tts_config;
    tts_config.voice.speaker_id = "Cora";
    tts_config.synthesis_config.velkara_config().postprocessing.sample_rate = 16000;
    auto speak = graphs::TTSNode::Create("speak", tts_, tts_config);
    graphs::Graph graph("speaking_agent");
    graph.SetAsStart(messages);
    graph.AddNode(chat);
    graph.AddNode(sentences);
    graph.SetAsEnd(speak);
    graph.AddEdge(messages, chat);
    graph.AddEdge(chat, sentences);
    graph.AddEdge(sentences, speak);
    executor_ = graphs::GraphExecutorFactory::Create(
        graph.Compile().value(), graphs::GraphExecutorConfig::WithFixedWorkers(2));
    executor_->Start();
  }

  void TearDown() override {
    if (executor_ != nullptr) executor_->Stop();
    executor_.reset();
    unsetenv("VELKARA_HTTP_ENDPOINT");
    if (!voices_.empty()) std::filesystem::remove_all(voices_);
  }

  // The speech stream of one execution.
  std::shared_ptr<InputStream<TTSOutput>> Ask(const std::string& execution_id) {
    results_ = executor_->Execute(
        std::make_shared<graphs::Json>(nlohmann::json{{"question", "Speak."}}), execution_id);
    EXPECT_TRUE(results_->HasNext());
    absl::StatusOr<std::shared_ptr<BaseData>> result = results_->Read();
    EXPECT_TRUE(result.ok()) << result.status();
    if (!result.ok()) return nullptr;
    auto speech = std::dynamic_pointer_cast<DataStream<TTSOutput>>(*result);
    EXPECT_NE(speech, nullptr) << (*result)->ToString();
    return speech == nullptr ? nullptr : speech->stream();
  }

  std::unique_ptr<testing::LoopbackHttpServer> http_;
  std::shared_ptr<const LLMInterface> llm_;
  std::filesystem::path voices_;
  testing::FakeTextToSpeechService tts_service_;
  std::unique_ptr<testing::LoopbackServer> tts_server_;
  std::shared_ptr<const TTSInterface> tts_;
  std::unique_ptr<graphs::ExecutorInterface> executor_;
  std::shared_ptr<graphs::ExecutorInterface::ResultStream> results_;
};

TEST_P(SpeechGraphTest, SpeaksOneOutputPerSentenceWithAlignedPhonemes) {
  http_->SetDefault(Reply({"Hello there. The", " sea is calm", " today. Goodbye."}));
  std::shared_ptr<InputStream<TTSOutput>> speech = Ask(GenerateExecutionId());
  ASSERT_NE(speech, nullptr);
  const std::vector<std::string> texts =
      ReadAll(*speech, [](const TTSOutput& output) { EXPECT_FALSE(output.phonemes.empty()); });
  EXPECT_THAT(texts, ElementsAre("Hello there.", " The sea is calm today.", " Goodbye."));
}

TEST_P(SpeechGraphTest, TheFirstAudioIsReadBeforeTheReplyEnds) {
  // The reply's second piece is sent only once the first audio has been read (or after a long
  // wait, which the test then reports).
  std::mutex mu;
  std::condition_variable cv;
  bool first_audio_read = false;
  bool reply_waited_in_vain = false;
  HttpReply reply = Reply({"Hello there. The", " sea is calm."});
  reply.before_write = [&](std::size_t index) {
    if (index != 1) return;
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return first_audio_read; })) {
      reply_waited_in_vain = true;
    }
  };
  http_->SetDefault(reply);
  std::shared_ptr<InputStream<TTSOutput>> speech = Ask(GenerateExecutionId());
  ASSERT_NE(speech, nullptr);
  ASSERT_TRUE(speech->HasNext());
  absl::StatusOr<TTSOutput> first = speech->Read();
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(first->text, "Hello there.");
  {
    std::lock_guard<std::mutex> lock(mu);
    first_audio_read = true;
    EXPECT_FALSE(reply_waited_in_vain);
  }
  cv.notify_all();
  ASSERT_TRUE(speech->HasNext());
  EXPECT_EQ(speech->Read()->text, " The sea is calm.");
  EXPECT_FALSE(speech->HasNext());
}

TEST_P(SpeechGraphTest, CancellingAndDroppingFreesTheReplyAndEndsTheSynthesisThread) {
  // A long reply: a sentence every 20 ms for 30 s, far longer than the test waits, also on a
  // loaded machine.
  std::vector<std::string> pieces = {"Hello there. The"};
  for (int i = 0; i < 1500; ++i) pieces.push_back(" end. The");
  HttpReply reply = Reply(pieces);
  for (std::size_t i = 1; i < reply.writes.size(); ++i)
    reply.writes[i].delay = absl::Milliseconds(20);
  std::atomic<int> writes{0};
  reply.before_write = [&](std::size_t) { writes.fetch_add(1); };
  http_->SetDefault(reply);
  const long shares_before = tts_.use_count();
  const std::string id = GenerateExecutionId();
  {
    std::shared_ptr<InputStream<TTSOutput>> speech = Ask(id);
    ASSERT_NE(speech, nullptr);
    ASSERT_TRUE(speech->HasNext());
    ASSERT_TRUE(speech->Read().ok());
    executor_->CancelExecution(id);
    while (results_->HasNext()) (void)results_->Read();
    results_.reset();
  }
  // The synthesis worker ends and lets go of the LLM reply, whose transfer is then stopped.
  ASSERT_TRUE(Eventually([&] { return http_->finished_count() == 1; }));
  EXPECT_LT(writes.load(), 1500);
  ASSERT_TRUE(Eventually([&] { return tts_.use_count() == shares_before; }));
}

// What each synthesiser does with a reply holding a blank line: the chunker hands the line break
// on as a chunk of its own, and both synthesisers speak it without failing: the local pipeline as
// a short stretch of audio with one phoneme, the remote client by sending "\n" as it is.
TEST_P(SpeechGraphTest, ABlankLineIsSpokenAsItsOwnChunk) {
  http_->SetDefault(Reply({"A.\n", "\n", "B."}));
  std::shared_ptr<InputStream<TTSOutput>> speech = Ask(GenerateExecutionId());
  ASSERT_NE(speech, nullptr);
  const std::vector<std::string> texts = ReadAll(*speech, [](const TTSOutput& output) {
    if (output.text != "\n") return;
    ::testing::Test::RecordProperty("blank_line_samples",
                                    static_cast<int>(output.audio->waveform().size()));
    ::testing::Test::RecordProperty("blank_line_phonemes", absl::StrJoin(output.phonemes, " "));
  });
  EXPECT_THAT(texts, ElementsAre("A.\n", "\n", "B."));
  if (GetParam() == Synthesiser::kRemote) {
    std::vector<std::string> sent;
    for (const auto& call : tts_service_.synthesize_speech.calls()) {
      sent.push_back(call.requests[0].input().text());
    }
    EXPECT_THAT(sent, ElementsAre("A.\n", "\n", "B."));
  }
}

INSTANTIATE_TEST_SUITE_P(BothSynthesisers, SpeechGraphTest,
                         ::testing::Values(Synthesiser::kLocal, Synthesiser::kRemote),
                         [](const ::testing::TestParamInfo<Synthesiser>& info) {
                           return info.param == Synthesiser::kLocal ? "Local" : "Remote";
                         });

}  // namespace
}  // namespace velkara
