// The STT node on real recognisers: whisper.cpp on tiny generated models, and the remote client on
// a loopback server.
#include "graphs/builtin/nodes/stt_node.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/speech/stt/cloud/stt_v1_client.h"
#include "library/speech/stt/local/whisper_cpp_client.h"
#include "library/speech/stt/local/whisper_decoder.h"
#include "tests/fakes/fake_speech_to_text_service.h"
#include "tests/fakes/loopback_server.h"
#include "tools/tiny_models/tiny_whisper.h"
#include "whisper.h"

namespace velkara::graphs {
namespace {

namespace stt = ::ai::velkara::speech_to_text::v1alpha;
using library::WhisperCppClient;
using library::WhisperCppDecoder;
using library::WhisperDecoder;

// The process id in the name gives each test process running at once its own model file to write
// and delete.
std::string ModelPath() {
  return (std::filesystem::path(::testing::TempDir()) /
          ("stt_node_test_" + std::to_string(getpid()) + ".bin"))
      .string();
}

// A 440 Hz sine wave at amplitude 0.3, sampled at 16 kHz; for example, 2.0 seconds gives 32000
// samples.
std::shared_ptr<Audio> Tone(double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(16000 * seconds));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / 16000));
  }
  return std::make_shared<Audio>(std::move(samples), 16000);
}

// The real decoder, failing from its `fail_from`-th call to `Decode` on.
class FailingDecoder : public WhisperDecoder {
 public:
  // Forwards every method to the real decoder except `Decode`, which counts its calls.
  FailingDecoder(std::unique_ptr<WhisperDecoder> real, int fail_from)
      : real_(std::move(real)), fail_from_(fail_from) {}

  const library::WhisperSpecialTokens& special_tokens() const override {
    return real_->special_tokens();
  }
  int vocabulary_size() const override { return real_->vocabulary_size(); }
  int text_context_size() const override { return real_->text_context_size(); }
  bool is_multilingual() const override { return real_->is_multilingual(); }
  bool ComputeMel(const std::vector<float>& samples) override { return real_->ComputeMel(samples); }
  int window_count() const override { return real_->window_count(); }
  bool EncodeWindow(int window) override { return real_->EncodeWindow(window); }
  int DetectLanguage() override { return real_->DetectLanguage(); }
  std::int32_t LanguageToken(int id) const override { return real_->LanguageToken(id); }
  const char* LanguageCode(int id) const override { return real_->LanguageCode(id); }
  bool Decode(absl::Span<const std::int32_t> tokens, int n_past) override {
    // The count is raised before the comparison, so with `fail_from` 2 the first call decodes (1 <
    // 2) and every later call fails (2 < 2 is false). Because `&&` stops early, the real decoder
    // is not called once failing has begun.
    return ++calls_ < fail_from_ && real_->Decode(tokens, n_past);
  }
  const float* Logits() override { return real_->Logits(); }
  std::string_view TokenText(std::int32_t token) const override { return real_->TokenText(token); }

 private:
  const std::unique_ptr<WhisperDecoder> real_;
  const int fail_from_;
  int calls_ = 0;
};

class STTNodeTest : public ::testing::Test {
 protected:
  // The model is generated once for the whole suite; its four transcript tokens match the four
  // pieces the first test expects.
  static void SetUpTestSuite() {
    ASSERT_TRUE(
        velkara::testing::MakeTinyWhisper(ModelPath(), {.text_context = 24, .transcript_tokens = 4})
            .ok());
  }
  static void TearDownTestSuite() { std::filesystem::remove(ModelPath()); }

  static std::shared_ptr<STTNode> Node(std::shared_ptr<const STTInterface> client) {
    return STTNode::Create("listen", std::move(client), STTNodeExecutionConfig{});
  }

  // `fail_from` 0 gives the plain client. Any other value installs a decoder factory that wraps a
  // real decoder, with its own whisper state freed by `whisper_free_state`, in a `FailingDecoder`.
  static std::shared_ptr<const STTInterface> Whisper(int fail_from = 0) {
    absl::StatusOr<std::unique_ptr<WhisperCppClient>> client =
        fail_from == 0
            ? WhisperCppClient::Create(ModelPath(), DeviceType::kCPU, {})
            : WhisperCppClient::CreateWithDecoderFactory(
                  ModelPath(), DeviceType::kCPU, {},
                  [fail_from](
                      whisper_context* context) -> absl::StatusOr<std::unique_ptr<WhisperDecoder>> {
                    absl::StatusOr<std::unique_ptr<WhisperCppDecoder>> real =
                        WhisperCppDecoder::Create(
                            context,
                            WhisperCppDecoder::StatePtr(whisper_init_state(context),
                                                        whisper_free_state),
                            1);
                    if (!real.ok()) return real.status();
                    return std::make_unique<FailingDecoder>(*std::move(real), fail_from);
                  });
    EXPECT_TRUE(client.ok()) << client.status();
    // Non-fatal `EXPECT`, because gtest's `ASSERT` cannot be used in a function that returns a
    // value.
    return client.ok() ? std::shared_ptr<const STTInterface>(*std::move(client)) : nullptr;
  }
};

TEST_F(STTNodeTest, JoinsWhispersPiecesWithoutSeparator) {
  absl::StatusOr<std::shared_ptr<BaseData>> result = Node(Whisper())->Process({Tone(2.0)});
  ASSERT_TRUE(result.ok()) << result.status();
  auto text = std::dynamic_pointer_cast<Text>(*result);
  ASSERT_NE(text, nullptr);
  // Each piece carries its own leading space and the node adds no separator, so the text begins
  // with a space.
  EXPECT_EQ(text->value(), " w1001 w1002 w1003 w1004");
}

TEST_F(STTNodeTest, AFailureAfterAPieceIsTheResult) {
  // The first call decodes the prompt and gives the first piece; feeding that piece back fails.
  EXPECT_EQ(Node(Whisper(/*fail_from=*/2))->Process({Tone(1.0)}).status(),
            absl::InternalError("Failed to decode."));
}

// One node serves every case. The first two inputs are refused by the typed input matching before
// the client is reached; the empty audio does reach the client, and the client's refusal is what
// the node returns.
TEST_F(STTNodeTest, RefusesOtherInputsAndPassesEmptyAudioToTheClient) {
  std::shared_ptr<STTNode> node = Node(Whisper());
  struct Case {
    std::vector<std::shared_ptr<BaseData>> inputs;
    absl::Status status;
  };
  const Case kCases[] = {
      {{Tone(0.1), Tone(0.1)},
       absl::InvalidArgumentError("Too many inputs for node: listen. Expected at most 1")},
      {{std::make_shared<Text>("hello")},
       absl::InvalidArgumentError(
           "Input type mismatch or missing required input for node: listen")},
      {{std::make_shared<Audio>(std::vector<float>{}, 16000)},
       absl::InvalidArgumentError("Audio chunk is empty.")},
  };
  for (const Case& c : kCases) EXPECT_EQ(node->Process(c.inputs).status(), c.status);
  // A plain null goes to the typed overload and hits the node's own null check.
  EXPECT_EQ(node->Process(nullptr).status(),
            absl::InvalidArgumentError("Null input for node: listen"));
}

// The remote client talks to a scripted fake service over a loopback channel; the key is only a
// string the client sends.
TEST(STTNodeRemoteTest, TheFirstFinalTranscriptIsTheTextAndAnEmptyOneIsNone) {
  velkara::testing::FakeSpeechToTextService service;
  auto server = *velkara::testing::LoopbackServer::Create({&service});
  auto client = std::make_shared<library::SttV1Client>(
      library::SttV1Client::SpeechToTextService::NewStub(server->NewChannel()), "test-key",
      SpeechRecognitionConfig{});
  std::shared_ptr<STTNode> node = STTNode::Create("listen", client, STTNodeExecutionConfig{});
  struct Case {
    std::string transcript;
    // How long the service keeps the call open after its final result.
    absl::Duration hold;
  };
  const Case kCases[] = {
      {"", absl::ZeroDuration()},
      {"Hello there.", absl::ZeroDuration()},
      // Until the client cancels: the node's turn does not wait for the call's deadline.
      {"Hello there.", absl::InfiniteDuration()},
  };
  // The node's turn must end well before the call's deadline: a node that waited for the deadline
  // and took its error for the end of the call would give the same text, only late. Past the
  // guard the case fails, and the future's destructor still waits for the turn, which the deadline
  // bounds.
  const std::chrono::nanoseconds guard =
      absl::ToChronoNanoseconds(library::SttV1Client::kStreamTranscribeTimeout / 3);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.hold);
    stt::StreamTranscribeResponse response;
    stt::TranscriptionResult* result = response.add_transcription_results();
    result->add_alternatives()->set_transcript(c.transcript);
    result->set_is_final(true);
    // The scripted reply is queued before the turn starts, so the turn's call receives exactly
    // this case's final result.
    service.stream_transcribe.Enqueue({.responses = {response}, .hold = c.hold});
    // Run on another thread so the main thread can bound its wait; the node is captured by
    // reference and outlives the turn, since `get` is called within the same iteration.
    auto turn = std::async(std::launch::async, [&node] { return node->Process({Tone(0.5)}); });
    ASSERT_EQ(turn.wait_for(guard), std::future_status::ready)
        << "The node's turn is still running " << absl::FormatDuration(absl::FromChrono(guard))
        << " into a call whose deadline is "
        << absl::FormatDuration(library::SttV1Client::kStreamTranscribeTimeout) << ".";
    const auto text = turn.get();
    if (c.transcript.empty()) {
      EXPECT_EQ(text.status(), absl::InternalError("Speech recognition produced no text"));
    } else {
      ASSERT_TRUE(text.ok()) << text.status();
      // Compared through `ToString`, which for a `Text` yields the transcript itself.
      EXPECT_EQ((*text)->ToString(), c.transcript);
    }
  }
}

TEST(STTNodeDeathTest, ANullClientStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(STTNode::Create("listen", nullptr, STTNodeExecutionConfig{}), "stt_client");
}

}  // namespace
}  // namespace velkara::graphs
