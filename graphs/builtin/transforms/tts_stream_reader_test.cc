// The streaming synthesis reader on the real synthesisers: the remote client on a loopback server
// and the local pipeline on the synthetic model. A scripted synthesiser stands in only where no
// real one can answer that way (two sample rates in one call, a throwing synthesiser, and the
// random schedules, which need thousands of instant syntheses).
#include "graphs/builtin/transforms/tts_stream_reader.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/common/sanitizers.h"
#include "library/core/blocking_stream.h"
#include "tests/fakes/fake_text_to_speech_service.h"
#include "tests/fakes/loopback_server.h"
#include "tests/support/address_space_limit.h"
#include "tests/support/speech_fixtures.h"
#include "tests/support/thread_count.h"
#include "tests/support/vector_stream.h"

namespace velkara::graphs {
namespace {

using library::BlockingStream;
using ::testing::ElementsAre;
using ::testing::FloatEq;
using velkara::testing::FakeTextToSpeechService;
using velkara::testing::LoopbackServer;
using velkara::testing::SpeechResponse;

constexpr absl::Duration kPatience = absl::Seconds(30);

// The synthesis threads of this test process, set before any reader exists.
constexpr std::size_t kMaxThreads = 8;
const absl::Status kThreadsSet = TTSStreamReader::SetMaxThreads(kMaxThreads);

std::shared_ptr<BlockingStream<std::string>> TextStream(const std::vector<std::string>& chunks,
                                                        bool close = true) {
  auto stream = std::make_shared<BlockingStream<std::string>>();
  for (std::string chunk : chunks) stream->Write(std::move(chunk));
  if (close) stream->Close();
  return stream;
}

// Passed with every synthesis; it replaces each client's own settings whole.
SpeechSynthesisConfig Settings() {
  SpeechSynthesisConfig config;
  config.velkara_config().postprocessing.sample_rate = velkara::testing::kRemoteSampleRate;
  return config;
}

std::unique_ptr<TTSStreamReader> Reader(std::shared_ptr<InputStream<std::string>> text,
                                        std::shared_ptr<const TTSInterface> tts,
                                        std::optional<std::string> instruction = std::nullopt) {
  absl::StatusOr<std::unique_ptr<TTSStreamReader>> reader =
      TTSStreamReader::Create(std::move(text), std::move(tts), Voice{"Cora", std::nullopt},
                              Settings(), std::move(instruction));
  EXPECT_TRUE(reader.ok()) << reader.status();
  return *std::move(reader);
}

// Every result up to the end: the texts of the outputs and the failures in between.
std::vector<std::string> Drain(TTSStreamReader& reader) {
  std::vector<std::string> out;
  while (reader.HasNext()) {
    absl::StatusOr<TTSOutput> result = reader.Read();
    out.push_back(result.ok() ? result->text : std::string(result.status().message()));
  }
  return out;
}

// Waits until `done` holds, up to `kPatience`.
template <typename Fn>
bool Eventually(Fn done) {
  const absl::Time until = absl::Now() + kPatience;
  while (!done()) {
    if (absl::Now() > until) return false;
    absl::SleepFor(absl::Milliseconds(2));
  }
  return true;
}

// Answers each call from a list of chunk lists, or throws on the call numbered `throw_on`.
class ScriptedTts : public TTSInterface {
 public:
  explicit ScriptedTts(std::vector<std::vector<SpeechChunk>> calls, int throw_on = -1)
      : calls_(std::move(calls)), throw_on_(throw_on) {}

  ModelProperties model_properties() const override { return {}; }

  absl::StatusOr<std::unique_ptr<InputStream<SpeechChunk>>> SynthesizeSpeech(
      const Voice&, const SpeechSynthesisInput& input, OptionalConfig) const override {
    const int call = count_.fetch_add(1);
    if (call == throw_on_) throw std::runtime_error("synthesiser exploded");
    std::vector<absl::StatusOr<SpeechChunk>> chunks;
    if (calls_.empty()) {
      chunks.push_back(SpeechChunk{{static_cast<float>(input.text.size())}, 16000, {}});
    } else {
      for (const SpeechChunk& chunk : calls_[call % calls_.size()]) chunks.push_back(chunk);
    }
    return std::make_unique<velkara::testing::VectorStream<SpeechChunk>>(std::move(chunks));
  }

  int count() const { return count_.load(); }

 private:
  const std::vector<std::vector<SpeechChunk>> calls_;
  const int throw_on_;
  mutable std::atomic<int> count_{0};
};

class TTSStreamReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = *LoopbackServer::Create({&service_});
    tts_ = velkara::testing::RemoteTts(*server_);
  }

  FakeTextToSpeechService service_;
  std::unique_ptr<LoopbackServer> server_;
  std::shared_ptr<const TTSInterface> tts_;
};

TEST_F(TTSStreamReaderTest, EmptyUpstreamEndsAtOnce) {
  std::unique_ptr<TTSStreamReader> reader = Reader(TextStream({}), tts_);
  EXPECT_FALSE(reader->HasNext());
  EXPECT_EQ(reader->Read().status(), absl::InvalidArgumentError("No more text chunks to process."));
  EXPECT_EQ(reader->Read().status(), absl::InvalidArgumentError("Stream is finished."));
  EXPECT_FALSE(reader->HasNext());
  EXPECT_EQ(service_.synthesize_speech.call_count(), 0u);
}

TEST_F(TTSStreamReaderTest, JoinsTheResponsesOfOneTextWithTheirTimesUnchanged) {
  service_.synthesize_speech.Enqueue(
      {.responses = {SpeechResponse(2, {{"h", 0.0f}, {"e", 0.1f}}),
                     SpeechResponse(3, {{"l", 0.0f}, {"o", 0.2f}})}});
  std::unique_ptr<TTSStreamReader> reader = Reader(TextStream({"Hello."}), tts_, "Cheerfully.");
  ASSERT_TRUE(reader->HasNext());
  absl::StatusOr<TTSOutput> output = reader->Read();
  ASSERT_TRUE(output.ok()) << output.status();
  EXPECT_EQ(output->text, "Hello.");
  EXPECT_EQ(output->audio->sample_rate(), velkara::testing::kRemoteSampleRate);
  EXPECT_EQ(output->audio->waveform().size(), 5u);
  EXPECT_THAT(output->phonemes, ElementsAre("h", "e", "l", "o"));
  EXPECT_THAT(output->timestamps,
              ElementsAre(FloatEq(0.0f), FloatEq(0.1f), FloatEq(0.0f), FloatEq(0.2f)));
  EXPECT_FALSE(reader->HasNext());
  const auto calls = service_.synthesize_speech.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].requests[0].input().text(), "Hello.");
}

TEST_F(TTSStreamReaderTest, AFirstResponseWithoutAudioIsAnEmptySynthesis) {
  service_.synthesize_speech.Enqueue({.responses = {SpeechResponse(0), SpeechResponse(3)}});
  std::unique_ptr<TTSStreamReader> reader = Reader(TextStream({"Hi.", "There."}), tts_);
  ASSERT_TRUE(reader->HasNext());
  EXPECT_EQ(reader->Read().status(), absl::InternalError("TTS stream is empty."));
  EXPECT_FALSE(reader->HasNext());
  EXPECT_EQ(reader->Read().status(), absl::InvalidArgumentError("Stream is finished."));
}

TEST_F(TTSStreamReaderTest, AFailureEndsTheStreamAtItsPosition) {
  service_.synthesize_speech.Enqueue({.responses = {SpeechResponse(2)}});
  service_.synthesize_speech.Enqueue(
      {.responses = {SpeechResponse(2)},
       .status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "service went away")});
  std::unique_ptr<TTSStreamReader> reader = Reader(TextStream({"One.", "Two.", "Three."}), tts_);
  ASSERT_TRUE(reader->HasNext());
  absl::StatusOr<TTSOutput> first = reader->Read();
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(first->text, "One.");
  ASSERT_TRUE(reader->HasNext());
  EXPECT_EQ(reader->Read().status(), absl::InternalError("gRPC read failed: service went away"));
  EXPECT_FALSE(reader->HasNext());
  EXPECT_EQ(reader->Read().status(), absl::InvalidArgumentError("Stream is finished."));
}

TEST_F(TTSStreamReaderTest, AFailedTextReadIsDeliveredInOrder) {
  auto text = TextStream({"One."}, /*close=*/false);
  text->Close(absl::DataLossError("upstream broke"));
  // A stream closed with an error hands out the error first; this one fails at once.
  std::unique_ptr<TTSStreamReader> reader = Reader(text, tts_);
  EXPECT_THAT(Drain(*reader), ElementsAre("upstream broke"));
  EXPECT_EQ(reader->Read().status(), absl::InvalidArgumentError("Stream is finished."));
}

TEST_F(TTSStreamReaderTest, WorksAtMostThreeResultsAheadOfTheReader) {
  service_.synthesize_speech.SetDefault({.responses = {SpeechResponse(2)}});
  std::unique_ptr<TTSStreamReader> reader =
      Reader(TextStream({"1.", "2.", "3.", "4.", "5."}), tts_);
  ASSERT_TRUE(Eventually([&] { return service_.synthesize_speech.call_count() >= 3; }));
  // Given time, a worker that ran further ahead would show it; one that keeps the bound cannot.
  absl::SleepFor(absl::Milliseconds(200));
  EXPECT_EQ(service_.synthesize_speech.call_count(), 3u);
  ASSERT_TRUE(reader->Read().ok());
  ASSERT_TRUE(Eventually([&] { return service_.synthesize_speech.call_count() >= 4; }));
  EXPECT_THAT(Drain(*reader), ElementsAre("2.", "3.", "4.", "5."));
  EXPECT_EQ(service_.synthesize_speech.call_count(), 5u);
}

TEST_F(TTSStreamReaderTest, TheInstructionGoesWithEveryChunk) {
  for (std::optional<std::string> instruction :
       {std::optional<std::string>("Whisper."), std::optional<std::string>()}) {
    FakeTextToSpeechService service;
    auto server = *LoopbackServer::Create({&service});
    service.synthesize_speech.SetDefault({.responses = {SpeechResponse(2)}});
    std::unique_ptr<TTSStreamReader> reader =
        Reader(TextStream({"A.", "B."}), velkara::testing::RemoteTts(*server), instruction);
    EXPECT_THAT(Drain(*reader), ElementsAre("A.", "B."));
    for (const auto& call : service.synthesize_speech.calls()) {
      const auto& request = call.requests[0];
      EXPECT_EQ(request.input().instruction(), instruction.value_or(""));
    }
  }
}

TEST(TTSStreamReaderScriptedTest, TwoSampleRatesInOneSynthesisAreRefused) {
  auto tts = std::make_shared<ScriptedTts>(std::vector<std::vector<SpeechChunk>>{
      {SpeechChunk{{0.1f}, 24000, {}}, SpeechChunk{{0.2f}, 16000, {}}}});
  std::unique_ptr<TTSStreamReader> reader = Reader(TextStream({"Hi.", "There."}), tts);
  EXPECT_THAT(Drain(*reader), ElementsAre("Inconsistent sample rates in TTS stream chunks."));
}

TEST(TTSStreamReaderScriptedTest, AnExceptionOnTheWorkerIsDeliveredInOrder) {
  auto tts = std::make_shared<ScriptedTts>(std::vector<std::vector<SpeechChunk>>{}, 1);
  std::unique_ptr<TTSStreamReader> reader = Reader(TextStream({"One.", "Two.", "Three."}), tts);
  EXPECT_THAT(Drain(*reader),
              ElementsAre("One.", "Exception in the synthesis thread: synthesiser exploded"));
  EXPECT_EQ(reader->Read().status(), absl::InvalidArgumentError("Stream is finished."));
}

TEST_F(TTSStreamReaderTest, AResultIsReadWhileTheUpstreamWaitsForTheNextChunk) {
  service_.synthesize_speech.SetDefault({.responses = {SpeechResponse(2)}});
  auto text = TextStream({"First."}, /*close=*/false);
  std::unique_ptr<TTSStreamReader> reader = Reader(text, tts_);
  // The producer has not said whether more comes: the first result must not wait for it.
  ASSERT_TRUE(reader->HasNext());
  absl::StatusOr<TTSOutput> first = reader->Read();
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(first->text, "First.");
  text->Write("Second.");
  text->Close();
  EXPECT_THAT(Drain(*reader), ElementsAre("Second."));
}

TEST_F(TTSStreamReaderTest, OneThreadWritesAChunkAndReadsItsAudio) {
  service_.synthesize_speech.SetDefault({.responses = {SpeechResponse(2)}});
  auto text = TextStream({}, /*close=*/false);
  std::unique_ptr<TTSStreamReader> reader = Reader(text, tts_);
  for (const std::string chunk : {"A.", "B.", "C."}) {
    text->Write(std::string(chunk));
    ASSERT_TRUE(reader->HasNext());
    absl::StatusOr<TTSOutput> output = reader->Read();
    ASSERT_TRUE(output.ok()) << output.status();
    EXPECT_EQ(output->text, chunk);
  }
  text->Close();
  EXPECT_FALSE(reader->HasNext());
}

// A text stream that tells when a reader has begun waiting in it.
class ObservedText : public InputStream<std::string> {
 public:
  explicit ObservedText(std::shared_ptr<InputStream<std::string>> inner)
      : inner_(std::move(inner)) {}
  bool HasNext() override {
    waits.fetch_add(1);
    return inner_->HasNext();
  }
  absl::StatusOr<std::string> Read() override { return inner_->Read(); }

  std::atomic<int> waits{0};

 private:
  const std::shared_ptr<InputStream<std::string>> inner_;
};

TEST_F(TTSStreamReaderTest, DroppingOverAnOpenUpstreamReturnsAndTheWorkerEndsWhenItCloses) {
  auto producer = TextStream({}, /*close=*/false);
  auto text = std::make_shared<ObservedText>(producer);
  std::unique_ptr<TTSStreamReader> reader = Reader(text, tts_);
  // The worker is waiting in the text stream, which its producer has not closed.
  ASSERT_TRUE(Eventually([&] { return text->waits.load() >= 1; }));
  reader.reset();
  EXPECT_EQ(text.use_count(), 2);
  producer->Write("Late.");
  producer->Close();
  // The worker lets go of the text stream as it ends, without synthesising the late chunk.
  ASSERT_TRUE(Eventually([&] { return text.use_count() == 1; }));
  EXPECT_EQ(service_.synthesize_speech.call_count(), 0u);
}

TEST(TTSStreamReaderRemoteTest, DroppingDuringARemoteSynthesisCancelsTheCall) {
  // 300 responses 20 ms apart: draining them all would take 6 s and end the call normally.
  velkara::testing::PacedTextToSpeechService service(300, absl::Milliseconds(20));
  auto server = *LoopbackServer::Create({&service});
  std::unique_ptr<TTSStreamReader> reader =
      Reader(TextStream({"A long sentence."}), velkara::testing::RemoteTts(*server));
  ASSERT_TRUE(Eventually([&] { return service.written.load() >= 2; }));
  reader.reset();
  ASSERT_TRUE(Eventually([&] { return service.ended.load(); }));
  EXPECT_TRUE(service.cancelled.load());
  EXPECT_LT(service.written.load(), 300);
}

// A synthesis whose service never answers: `HasNext` waits until the call is cancelled.
class UnansweredSpeech : public CancellableSpeechStream {
 public:
  explicit UnansweredSpeech(std::shared_ptr<std::atomic<int>> waiting)
      : waiting_(std::move(waiting)) {}

  bool HasNext() override {
    std::unique_lock<std::mutex> lock(mu_);
    ++*waiting_;
    cancelled_cv_.wait(lock, [this] { return cancelled_; });
    return false;
  }
  absl::StatusOr<SpeechChunk> Read() override {
    return absl::InvalidArgumentError("No more tokens to read.");
  }
  void Cancel() override {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
    cancelled_cv_.notify_all();
  }

 private:
  const std::shared_ptr<std::atomic<int>> waiting_;
  std::mutex mu_;
  std::condition_variable cancelled_cv_;
  bool cancelled_ = false;
};

class UnansweredTts : public TTSInterface {
 public:
  ModelProperties model_properties() const override { return {}; }
  absl::StatusOr<std::unique_ptr<InputStream<SpeechChunk>>> SynthesizeSpeech(
      const Voice&, const SpeechSynthesisInput&, OptionalConfig) const override {
    return std::make_unique<UnansweredSpeech>(waiting);
  }

  const std::shared_ptr<std::atomic<int>> waiting = std::make_shared<std::atomic<int>>(0);
};

TEST(TTSStreamReaderScriptedTest, ReleasingBeforeTheServiceAnswersCancelsTheCall) {
  auto tts = std::make_shared<UnansweredTts>();
  std::unique_ptr<TTSStreamReader> reader = Reader(TextStream({"Hello."}), tts);
  ASSERT_TRUE(Eventually([&] { return tts->waiting->load() == 1; }));
  // Returns only because the call is cancelled: the service would never answer.
  reader.reset();
}

TEST(TTSStreamReaderLocalTest, TheLocalPipelineSpeaksEveryChunk) {
  const std::filesystem::path voices = std::filesystem::path(::testing::TempDir()) /
                                       ("tts_stream_reader_voices_" + std::to_string(getpid()));
  ASSERT_TRUE(velkara::testing::WriteVoiceSample(voices));
  absl::StatusOr<std::shared_ptr<const TTSInterface>> tts = velkara::testing::LocalTts(voices);
  ASSERT_TRUE(tts.ok()) << tts.status();
  std::unique_ptr<TTSStreamReader> reader = Reader(TextStream({"Hello there.", "Bye now."}), *tts);
  for (const std::string expected : {"Hello there.", "Bye now."}) {
    ASSERT_TRUE(reader->HasNext());
    absl::StatusOr<TTSOutput> output = reader->Read();
    ASSERT_TRUE(output.ok()) << output.status();
    EXPECT_EQ(output->text, expected);
    EXPECT_EQ(output->audio->sample_rate(), velkara::testing::kRemoteSampleRate);
    EXPECT_FALSE(output->audio->waveform().empty());
    EXPECT_FALSE(output->phonemes.empty());
    EXPECT_EQ(output->phonemes.size(), output->timestamps.size());
  }
  EXPECT_FALSE(reader->HasNext());
  reader.reset();
  std::filesystem::remove_all(voices);
}

// Random schedules of a producer, a consumer that may stop early, and a drop of the reader at any
// moment: what the consumer reads is always a prefix of what was written, in order, each once,
// and all of it when the consumer reads to the end.
TEST(TTSStreamReaderScriptedTest, RandomSchedulesLoseDoubleOrReorderNothing) {
  auto tts = std::make_shared<ScriptedTts>(std::vector<std::vector<SpeechChunk>>{});
  std::mt19937 random(29);
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    const int chunks = std::uniform_int_distribution<int>(0, 7)(random);
    const int read_limit = std::uniform_int_distribution<int>(0, 9)(random);
    const unsigned producer_seed = random();
    const unsigned consumer_seed = random();
    auto text = std::make_shared<BlockingStream<std::string>>();
    std::unique_ptr<TTSStreamReader> reader = Reader(text, tts);
    std::thread producer([text, chunks, producer_seed] {
      std::mt19937 pause(producer_seed);
      for (int i = 0; i < chunks; ++i) {
        if (pause() % 3 == 0) std::this_thread::yield();
        text->Write(std::string(i + 1, 'x'));
      }
      text->Close();
    });
    std::vector<std::string> read;
    bool ended = false;
    std::mt19937 pause(consumer_seed);
    while (static_cast<int>(read.size()) < read_limit) {
      if (pause() % 3 == 0) std::this_thread::yield();
      if (!reader->HasNext()) {
        ended = true;
        break;
      }
      absl::StatusOr<TTSOutput> output = reader->Read();
      ASSERT_TRUE(output.ok()) << output.status();
      ASSERT_EQ(output->audio->waveform()[0], static_cast<float>(output->text.size()));
      read.push_back(output->text);
    }
    reader.reset();
    producer.join();
    ASSERT_LE(static_cast<int>(read.size()), chunks);
    for (std::size_t i = 0; i < read.size(); ++i) {
      ASSERT_EQ(read[i], std::string(i + 1, 'x'));
    }
    if (ended) {
      ASSERT_EQ(static_cast<int>(read.size()), chunks);
    }
    ASSERT_TRUE(Eventually([&] { return text.use_count() == 1; }));
  }
}

// A thousand speaking conversations, each waiting for its next sentence, hold no more synthesis
// threads than configured; they take turns on them, and each still gets all of its speech in order.
TEST(TTSStreamReaderScriptedTest, AThousandReadersShareTheConfiguredThreads) {
  ASSERT_TRUE(kThreadsSet.ok()) << kThreadsSet;
  EXPECT_EQ(TTSStreamReader::SetMaxThreads(1).code(), absl::StatusCode::kFailedPrecondition);
  constexpr int kReaders = 1000;
  auto tts = std::make_shared<ScriptedTts>(std::vector<std::vector<SpeechChunk>>{});
  const int baseline = velkara::testing::ThreadCount();
  std::vector<std::shared_ptr<BlockingStream<std::string>>> texts;
  std::vector<std::unique_ptr<TTSStreamReader>> readers;
  for (int i = 0; i < kReaders; ++i) {
    texts.push_back(TextStream({}, /*close=*/false));
    readers.push_back(Reader(texts.back(), tts));
  }
  const int waiting = velkara::testing::ThreadCount();
  std::cout << "Threads with " << kReaders << " readers waiting for text: " << waiting
            << " (before the first: " << baseline << ")\n";
  EXPECT_LE(waiting, baseline + static_cast<int>(kMaxThreads));

  for (int i = 0; i < kReaders; ++i) {
    texts[i]->Write(std::to_string(i) + ".");
    texts[i]->Write(std::to_string(i) + "!");
    texts[i]->Close();
  }
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_THAT(Drain(*readers[i]), ElementsAre(std::to_string(i) + ".", std::to_string(i) + "!"));
  }
  EXPECT_LE(velkara::testing::ThreadCount(), baseline + static_cast<int>(kMaxThreads));
  EXPECT_EQ(tts->count(), 2 * kReaders);
}

// A text stream of the host's kind: it cannot wake its reader, so reading it takes a thread.
class HostText : public InputStream<std::string> {
 public:
  explicit HostText(std::shared_ptr<BlockingStream<std::string>> text) : text_(std::move(text)) {}
  bool HasNext() override { return text_->HasNext(); }
  absl::StatusOr<std::string> Read() override { return text_->Read(); }

 private:
  const std::shared_ptr<BlockingStream<std::string>> text_;
};

// Readers waiting on open, silent text streams hold no synthesis thread when their streams can wake
// them, and readers blocked in host streams make room for the others: a reader whose text is ready
// is spoken however many wait, and the threads stay at the blocked host readers plus a few.
TEST(TTSStreamReaderScriptedTest, ReadyReaderIsSpokenWhateverWaits) {
  struct Case {
    int own_silent;
    int host_silent;
  };
  auto tts = std::make_shared<ScriptedTts>(std::vector<std::vector<SpeechChunk>>{});
  for (const Case& c : {Case{1000, 0}, Case{0, 2 * static_cast<int>(kMaxThreads)},
                        Case{1000, static_cast<int>(kMaxThreads)}}) {
    SCOPED_TRACE(c.own_silent + c.host_silent);
    const int baseline = velkara::testing::ThreadCount();
    std::vector<std::shared_ptr<BlockingStream<std::string>>> texts;
    std::vector<std::unique_ptr<TTSStreamReader>> readers;
    for (int i = 0; i < c.own_silent + c.host_silent; ++i) {
      texts.push_back(TextStream({}, /*close=*/false));
      std::shared_ptr<InputStream<std::string>> text = texts.back();
      if (i >= c.own_silent) text = std::make_shared<HostText>(texts.back());
      readers.push_back(Reader(text, tts));
    }
    for (bool host : {false, true}) {
      auto ready = TextStream({"Ready."}, /*close=*/false);
      std::unique_ptr<TTSStreamReader> reader =
          Reader(host ? std::shared_ptr<InputStream<std::string>>(std::make_shared<HostText>(ready))
                      : ready,
                 tts);
      // Hangs (and the test times out) when the ready reader waits behind the silent ones.
      ASSERT_TRUE(reader->HasNext());
      absl::StatusOr<TTSOutput> spoken = reader->Read();
      ASSERT_TRUE(spoken.ok()) << spoken.status();
      EXPECT_EQ(spoken->text, "Ready.");
      ready->Close();
      EXPECT_FALSE(reader->HasNext());
    }
    EXPECT_LE(velkara::testing::ThreadCount(),
              baseline + c.host_silent + static_cast<int>(kMaxThreads));
    for (int i = 0; i < static_cast<int>(texts.size()); ++i) {
      texts[i]->Write(std::to_string(i) + ".");
      texts[i]->Close();
    }
    for (int i = 0; i < static_cast<int>(readers.size()); ++i) {
      EXPECT_THAT(Drain(*readers[i]), ElementsAre(std::to_string(i) + "."));
    }
  }
}

// A consumer waiting on the reader without a thread is called back once the speech of the next
// chunk, and then the end, is there; not while the text is silent.
TEST(TTSStreamReaderScriptedTest, WakesAWaitingConsumerWhenSpeechOrTheEndIsThere) {
  auto tts = std::make_shared<ScriptedTts>(std::vector<std::vector<SpeechChunk>>{});
  auto text = TextStream({}, /*close=*/false);
  std::unique_ptr<TTSStreamReader> reader = Reader(text, tts);
  std::promise<void> speech;
  std::atomic<bool> woken{false};
  ASSERT_TRUE(reader->NotifyWhenReady([&] {
    woken = true;
    speech.set_value();
  }));
  EXPECT_FALSE(woken.load());
  text->Write("Hi.");
  speech.get_future().wait();
  absl::StatusOr<TTSOutput> spoken = reader->Read();
  ASSERT_TRUE(spoken.ok()) << spoken.status();
  EXPECT_EQ(spoken->text, "Hi.");
  std::promise<void> end;
  ASSERT_TRUE(reader->NotifyWhenReady([&] { end.set_value(); }));
  text->Close();
  end.get_future().wait();
  EXPECT_FALSE(reader->HasNext());
}

// Readers dropped while their text never ends are freed at once, with their hold on the text
// stream: nothing waits in the streams for text that will not come.
TEST(TTSStreamReaderScriptedTest, DroppedReadersOfEndlessTextAreFreed) {
  auto tts = std::make_shared<ScriptedTts>(std::vector<std::vector<SpeechChunk>>{});
  std::vector<std::shared_ptr<BlockingStream<std::string>>> texts;
  std::vector<std::unique_ptr<TTSStreamReader>> readers;
  for (int i = 0; i < 1000; ++i) {
    // Half of them have spoken once and wait for more.
    texts.push_back(
        TextStream(i % 2 == 0 ? std::vector<std::string>{} : std::vector<std::string>{"Once."},
                   /*close=*/false));
    readers.push_back(Reader(texts.back(), tts));
    if (i % 2 == 1) {
      ASSERT_TRUE(readers.back()->HasNext());
      ASSERT_TRUE(readers.back()->Read().ok());
    }
  }
  readers.clear();
  // A step that has just asked its stream for the next text lets go as it returns.
  for (const auto& text : texts) EXPECT_TRUE(Eventually([&] { return text.use_count() == 1; }));
}

// A reader whose first step gets no thread from the system fails at creation, and nothing of it
// runs later: a process under an address-space limit goes on speaking once threads can be had.
// The check runs in a fresh process of this test program, as the synthesis threads belong to the
// process.
TEST(TTSStreamReaderScriptedTest, RefusedThreadFailsCreationAndLeavesNothingQueued) {
#if defined(VELKARA_ADDRESS_SANITIZER) || defined(VELKARA_THREAD_SANITIZER)
  GTEST_SKIP() << "The sanitizers' own mappings do not live under an address-space limit.";
#endif
  if (velkara::testing::InFreshProcess("VELKARA_TTS_REFUSED_THREAD_CHILD")) {
    auto tts = std::make_shared<ScriptedTts>(std::vector<std::vector<SpeechChunk>>{});
    absl::StatusOr<std::unique_ptr<TTSStreamReader>> refused;
    {
      velkara::testing::TightAddressSpace tight;
      refused = TTSStreamReader::Create(TextStream({"Refused."}), tts, Voice{"Cora", std::nullopt},
                                        Settings(), std::nullopt);
    }
    ASSERT_EQ(refused.status().code(), absl::StatusCode::kInternal);
    EXPECT_THAT(std::string(refused.status().message()),
                ::testing::StartsWith("Failed to start the synthesis thread: "));
    std::unique_ptr<TTSStreamReader> reader = Reader(TextStream({"Later."}), tts);
    EXPECT_THAT(Drain(*reader), ElementsAre("Later."));
    EXPECT_EQ(tts->count(), 1);
    return;
  }
  EXPECT_TRUE(velkara::testing::RunInFreshProcess("VELKARA_TTS_REFUSED_THREAD_CHILD"));
}

}  // namespace
}  // namespace velkara::graphs
