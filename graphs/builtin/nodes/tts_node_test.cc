// The TTS node on the remote synthesis client served by a loopback server.
#include "graphs/builtin/nodes/tts_node.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "graphs/schema/data_stream.h"
#include "gtest/gtest.h"
#include "library/core/blocking_stream.h"
#include "tests/fakes/fake_text_to_speech_service.h"
#include "tests/fakes/loopback_server.h"
#include "tests/support/speech_fixtures.h"

namespace velkara::graphs {
namespace {

using ::testing::ElementsAre;
using velkara::testing::FakeTextToSpeechService;
using velkara::testing::LoopbackServer;
using velkara::testing::SpeechResponse;

// Drains a result stream and records each output's text, or the status message for a failed read,
// so one list can be compared against both. `EXPECT_NE` does not abort, so a wrong type yields an
// empty list after the failure is recorded.
std::vector<std::string> Texts(const std::shared_ptr<BaseData>& result) {
  auto speech = std::dynamic_pointer_cast<DataStream<TTSOutput>>(result);
  EXPECT_NE(speech, nullptr);
  std::vector<std::string> out;
  if (speech == nullptr) return out;
  std::shared_ptr<InputStream<TTSOutput>> reader = speech->stream();
  while (reader->HasNext()) {
    absl::StatusOr<TTSOutput> output = reader->Read();
    out.push_back(output.ok() ? output->text : std::string(output.status().message()));
  }
  return out;
}

// The stream is closed before it is wrapped, so the node's reader gets every chunk and then the
// end with no producer running.
std::shared_ptr<DataStream<std::string>> Chunks(const std::vector<std::string>& chunks) {
  auto stream = std::make_shared<library::BlockingStream<std::string>>();
  for (std::string chunk : chunks) stream->Write(std::move(chunk));
  stream->Close();
  return std::make_shared<DataStream<std::string>>(stream);
}

// Holds every synthesis until the test lets it go, then answers with one response.
class GatedTextToSpeechService final : public ai::velkara::tts::v1alpha::TextToSpeech::Service {
 public:
  grpc::Status SynthesizeSpeech(
      grpc::ServerContext* context, const ai::velkara::tts::v1alpha::SynthesizeSpeechRequest*,
      grpc::ServerWriter<ai::velkara::tts::v1alpha::SynthesizeSpeechResponse>* writer) override {
    // Polls every 2 ms. Checking `IsCancelled` lets the call end when the client cancels it,
    // instead of looping until released.
    while (!released.load() && !context->IsCancelled()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    writer->Write(SpeechResponse(2));
    return grpc::Status::OK;
  }

  std::atomic<bool> released{false};
};

class TTSNodeTest : public ::testing::Test {
 protected:
  // Every call gets the same default response. The node id "speak" is the one the error messages
  // below expect.
  void SetUp() override {
    server_ = *LoopbackServer::Create({&service_});
    service_.synthesize_speech.SetDefault({.responses = {SpeechResponse(3, {{"a", 0.0f}})}});
    TTSNodeExecutionConfig config;
    config.voice.speaker_id = "Cora";
    node_ = TTSNode::Create("speak", velkara::testing::RemoteTts(*server_), config);
  }

  FakeTextToSpeechService service_;
  std::unique_ptr<LoopbackServer> server_;
  std::shared_ptr<TTSNode> node_;
};

TEST_F(TTSNodeTest, ATextIsOneChunk) {
  absl::StatusOr<std::shared_ptr<BaseData>> result =
      node_->Process({std::make_shared<Text>("Hello there. How are you?")});
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_THAT(Texts(*result), ElementsAre("Hello there. How are you?"));
}

TEST_F(TTSNodeTest, AStreamGivesOneOutputPerChunkAndStaysWholeForOtherReaders) {
  std::shared_ptr<DataStream<std::string>> chunks = Chunks({"One.", " Two.", " Three."});
  absl::StatusOr<std::shared_ptr<BaseData>> result = node_->Process({chunks});
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_THAT(Texts(*result), ElementsAre("One.", " Two.", " Three."));
  // A clone read after the node's output has been drained still yields all three chunks, so the
  // node's reader did not consume the shared stream.
  std::shared_ptr<BaseData> other = chunks->Clone();
  std::shared_ptr<InputStream<std::string>> reader =
      std::static_pointer_cast<DataStream<std::string>>(other)->stream();
  std::vector<std::string> seen;
  while (reader->HasNext()) seen.push_back(*reader->Read());
  EXPECT_THAT(seen, ElementsAre("One.", " Two.", " Three."));
}

TEST_F(TTSNodeTest, ASecondTextIsTheInstructionOfEveryChunk) {
  struct Case {
    std::shared_ptr<BaseData> second;
    std::string instruction;
  };
  // A `Json` second input still gives a successful result, but every request then carries an empty
  // instruction.
  const Case kCases[] = {
      {std::make_shared<Text>("Softly."), "Softly."},
      {std::make_shared<Json>(nlohmann::json{{"tone", "soft"}}), ""},
  };
  for (const Case& c : kCases) {
    // Each case gets its own service and server, so the call list holds only this node's two
    // syntheses.
    FakeTextToSpeechService service;
    auto server = *LoopbackServer::Create({&service});
    service.synthesize_speech.SetDefault({.responses = {SpeechResponse(2)}});
    TTSNodeExecutionConfig config;
    config.voice.speaker_id = "Cora";
    auto node = TTSNode::Create("speak", velkara::testing::RemoteTts(*server), config);
    absl::StatusOr<std::shared_ptr<BaseData>> result =
        node->Process({Chunks({"A.", "B."}), c.second});
    ASSERT_TRUE(result.ok()) << result.status();
    EXPECT_THAT(Texts(*result), ElementsAre("A.", "B."));
    const auto calls = service.synthesize_speech.calls();
    ASSERT_EQ(calls.size(), 2u);
    // Each chunk is a separate call, and its first request carries the instruction.
    for (const auto& call : calls) EXPECT_EQ(call.requests[0].input().instruction(), c.instruction);
  }
}

TEST_F(TTSNodeTest, RefusesInputsItCannotSpeak) {
  struct Case {
    std::vector<std::shared_ptr<BaseData>> inputs;
    std::string message;
  };
  // Three inputs exceed the two the node takes. An `Audio` input, or no input at all, fails the
  // type check.
  const Case kCases[] = {
      {{std::make_shared<Text>("a"), std::make_shared<Text>("b"), std::make_shared<Text>("c")},
       "Too many inputs for node: speak. Expected at most 2"},
      {{std::make_shared<Audio>(std::vector<float>{0.1f}, 16000)},
       "Input type mismatch or missing required input for node: speak"},
      {{}, "Input type mismatch or missing required input for node: speak"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(node_->Process(c.inputs).status(), absl::InvalidArgumentError(c.message));
  }
  // The typed overload with a null `text` takes the node's own null-input path instead of the
  // generic checks.
  EXPECT_EQ(node_->Process(nullptr, nullptr).status(),
            absl::InvalidArgumentError("Null input for node: speak"));
  // None of the refused inputs may reach the service.
  EXPECT_EQ(service_.synthesize_speech.call_count(), 0u);
}

TEST(TTSNodeHeldTest, ProcessReturnsWithoutWaitingForTheSynthesis) {
  GatedTextToSpeechService service;
  auto server = *LoopbackServer::Create({&service});
  TTSNodeExecutionConfig config;
  config.voice.speaker_id = "Cora";
  auto node = TTSNode::Create("speak", velkara::testing::RemoteTts(*server), config);
  // The service answers only once released, which happens after `Process` has returned.
  absl::StatusOr<std::shared_ptr<BaseData>> result = node->Process({std::make_shared<Text>("Hi.")});
  ASSERT_TRUE(result.ok()) << result.status();
  service.released.store(true);
  EXPECT_THAT(Texts(*result), ElementsAre("Hi."));
}

TEST(TTSNodeDeathTest, ANullClientStopsTheProcess) {
  // The threadsafe style re-executes the test binary for the death check, which avoids forking a
  // process that already runs server threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(TTSNode::Create("speak", nullptr, TTSNodeExecutionConfig{}), "tts_client");
}

}  // namespace
}  // namespace velkara::graphs
