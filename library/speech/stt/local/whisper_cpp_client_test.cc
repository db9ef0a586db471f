// The local recognition client on real whisper.cpp with tiny random-weight models made by the test.
#include "library/speech/stt/local/whisper_cpp_client.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/backends/whispercpp/headers.h"
#include "library/core/hardware/cpu.h"
#include "library/speech/stt/local/asr_local_text_stream_reader.h"
#include "tests/support/stream_drain.h"
#include "tools/tiny_models/tiny_whisper.h"
#include "whisper.h"

namespace velkara::library {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// A small text context keeps decoding short: the random models rarely choose end-of-transcript.
constexpr int kTextContext = 24;
// The transcript models turn every window into these tokens.
constexpr int kTranscriptTokens = 4;
constexpr char kTranscript[] = " w1001 w1002 w1003 w1004";

std::string ModelPath(bool multilingual, bool transcript = false) {
  // Other test programs and parallel runs share the folder.
  return (std::filesystem::path(::testing::TempDir()) /
          ("whisper_cpp_client_test_" + std::to_string(getpid()) +
           (transcript ? "_transcript" : "_random") + (multilingual ? "_multi.bin" : "_en.bin")))
      .string();
}

AudioChunk Tone(int sample_rate, double seconds, double frequency = 440.0) {
  AudioChunk audio{.data = std::vector<float>(static_cast<std::size_t>(sample_rate * seconds)),
                   .sample_rate = sample_rate};
  for (std::size_t i = 0; i < audio.data.size(); ++i) {
    audio.data[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * frequency * i / sample_rate));
  }
  return audio;
}

using Drained = velkara::testing::Drained<std::string>;

Drained DrainText(InputStream<std::string>& stream) {
  return velkara::testing::DrainResults(stream);
}

// What the client asked of whisper.cpp, observed through the decoder seam over the real decoder.
struct Observed {
  std::mutex mu;
  std::vector<std::size_t> mel_samples;
  std::vector<int> encoded_windows;
  int window_count = 0;
  // Decoders made and destroyed.
  int made = 0;
  int freed = 0;
  // Encoder passes still to fail.
  int failing_encodes = 0;
};

class ObservedDecoder : public WhisperDecoder {
 public:
  ObservedDecoder(std::unique_ptr<WhisperDecoder> decoder, std::shared_ptr<Observed> observed)
      : decoder_(std::move(decoder)), observed_(std::move(observed)) {
    std::lock_guard<std::mutex> lock(observed_->mu);
    ++observed_->made;
  }
  ~ObservedDecoder() override {
    std::lock_guard<std::mutex> lock(observed_->mu);
    ++observed_->freed;
  }

  const WhisperSpecialTokens& special_tokens() const override { return decoder_->special_tokens(); }
  int vocabulary_size() const override { return decoder_->vocabulary_size(); }
  int text_context_size() const override { return decoder_->text_context_size(); }
  bool is_multilingual() const override { return decoder_->is_multilingual(); }
  bool ComputeMel(const std::vector<float>& samples) override {
    std::lock_guard<std::mutex> lock(observed_->mu);
    observed_->mel_samples.push_back(samples.size());
    return decoder_->ComputeMel(samples);
  }
  int window_count() const override {
    const int count = decoder_->window_count();
    std::lock_guard<std::mutex> lock(observed_->mu);
    observed_->window_count = count;
    return count;
  }
  bool EncodeWindow(int window) override {
    {
      std::lock_guard<std::mutex> lock(observed_->mu);
      observed_->encoded_windows.push_back(window);
      if (observed_->failing_encodes > 0) {
        --observed_->failing_encodes;
        return false;
      }
    }
    return decoder_->EncodeWindow(window);
  }
  int DetectLanguage() override { return decoder_->DetectLanguage(); }
  std::int32_t LanguageToken(int id) const override { return decoder_->LanguageToken(id); }
  const char* LanguageCode(int id) const override { return decoder_->LanguageCode(id); }
  bool Decode(absl::Span<const std::int32_t> tokens, int n_past) override {
    return decoder_->Decode(tokens, n_past);
  }
  const float* Logits() override { return decoder_->Logits(); }
  std::string_view TokenText(std::int32_t token) const override {
    return decoder_->TokenText(token);
  }

 private:
  const std::unique_ptr<WhisperDecoder> decoder_;
  const std::shared_ptr<Observed> observed_;
};

class WhisperCppClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (bool multilingual : {false, true}) {
      for (bool transcript : {false, true}) {
        ASSERT_TRUE(velkara::testing::MakeTinyWhisper(
                        ModelPath(multilingual, transcript),
                        {.multilingual = multilingual,
                         .text_context = kTextContext,
                         .transcript_tokens = transcript ? kTranscriptTokens : 0})
                        .ok());
      }
    }
  }

  static void TearDownTestSuite() {
    for (bool multilingual : {false, true}) {
      for (bool transcript : {false, true}) {
        std::filesystem::remove(ModelPath(multilingual, transcript));
      }
    }
  }

  static std::unique_ptr<WhisperCppClient> Client(bool multilingual = false,
                                                  bool transcript = false) {
    absl::StatusOr<std::unique_ptr<WhisperCppClient>> client =
        WhisperCppClient::Create(ModelPath(multilingual, transcript), DeviceType::kCPU, {});
    EXPECT_TRUE(client.ok()) << client.status();
    return client.ok() ? *std::move(client) : nullptr;
  }

  // A client whose decoders report to `observed`, keeping at most `idle_limit` idle ones when set.
  static std::unique_ptr<WhisperCppClient> ObservedClient(
      std::shared_ptr<Observed> observed, std::optional<int> idle_limit = std::nullopt,
      bool transcript = true) {
    absl::StatusOr<std::unique_ptr<WhisperCppClient>> client =
        WhisperCppClient::CreateWithDecoderFactory(
            ModelPath(false, transcript), DeviceType::kCPU, {},
            [observed](
                whisper_context* context) -> absl::StatusOr<std::unique_ptr<WhisperDecoder>> {
              absl::StatusOr<std::unique_ptr<WhisperCppDecoder>> real = WhisperCppDecoder::Create(
                  context,
                  WhisperCppDecoder::StatePtr(whisper_init_state(context), whisper_free_state), 1);
              if (!real.ok()) return real.status();
              return std::make_unique<ObservedDecoder>(*std::move(real), observed);
            },
            idle_limit);
    EXPECT_TRUE(client.ok()) << client.status();
    return client.ok() ? *std::move(client) : nullptr;
  }
};

TEST_F(WhisperCppClientTest, DeviceChoosesTheContextParameters) {
  const whisper_context_params defaults = whisper_context_default_params();
  struct Case {
    Device device;
    bool use_gpu;
    int gpu_device;
  };
  const Case kCases[] = {
      {Device(DeviceType::kCPU), false, defaults.gpu_device},
      {Device(DeviceType::kCUDA, 1, {}), true, 1},
      {Device(DeviceType::kMetal, 3, {}), true, defaults.gpu_device},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.device.type));
    absl::StatusOr<whisper_context_params> params =
        whisper_cpp_internal::ContextParamsFor(c.device);
    ASSERT_TRUE(params.ok()) << params.status();
    EXPECT_EQ(params->use_gpu, c.use_gpu);
    EXPECT_EQ(params->gpu_device, c.gpu_device);
    EXPECT_TRUE(params->flash_attn);  // On every device, the CPU included.
    EXPECT_EQ(params->dtw_token_timestamps, defaults.dtw_token_timestamps);
  }
}

TEST_F(WhisperCppClientTest, RefusesAnUnknownDeviceBeforeOpeningTheFile) {
  const Device unknown(static_cast<DeviceType>(7), 2, {.name = "TPU"});
  EXPECT_EQ(WhisperCppClient::Create("/nonexistent/model.bin", unknown, {}).status(),
            absl::InvalidArgumentError("Unsupported device for local STT: :2 (TPU)"));
  EXPECT_EQ(WhisperCppClient::Create("/nonexistent/model.bin", DeviceType::kCPU, {}).status(),
            absl::InternalError("Failed to initialize Whisper model."));
}

TEST_F(WhisperCppClientTest, ReportsItsDevices) {
  std::unique_ptr<WhisperCppClient> client = Client();
  ASSERT_NE(client, nullptr);
  const ModelProperties properties = client->model_properties();
  EXPECT_THAT(properties.supported_devices,
              UnorderedElementsAre(DeviceType::kCPU, DeviceType::kCUDA, DeviceType::kMetal));
  EXPECT_THAT(properties.model_id, IsEmpty());
}

TEST_F(WhisperCppClientTest, RefusesAudioItCannotRecognise) {
  std::unique_ptr<WhisperCppClient> client = Client();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->RecognizeSpeech(AudioChunk{.data = {}, .sample_rate = 16000}, {}).status(),
            absl::InvalidArgumentError("Audio chunk is empty."));
  EXPECT_EQ(client->RecognizeSpeech(AudioChunk{.data = {0.1f}, .sample_rate = 0}, {}).status(),
            absl::InvalidArgumentError("Current sample rate is not positive."));
}

TEST_F(WhisperCppClientTest, TranscribesEndToEndWithoutSpecialTokenText) {
  for (bool multilingual : {false, true}) {
    SCOPED_TRACE(multilingual);
    std::unique_ptr<WhisperCppClient> client = Client(multilingual);
    ASSERT_NE(client, nullptr);
    absl::StatusOr<std::unique_ptr<InputStream<std::string>>> stream =
        client->RecognizeSpeech(Tone(16000, 2.0), {});
    ASSERT_TRUE(stream.ok()) << stream.status();
    const Drained drained = DrainText(**stream);
    EXPECT_TRUE(drained.error.ok()) << drained.error;
    for (const std::string& item : drained.items) EXPECT_THAT(item, Not(HasSubstr("[_")));
    const nlohmann::json metrics = (*stream)->GetMetadata()["metrics"];
    const int prompt = multilingual ? 3 : 1;
    EXPECT_GE(metrics["num_chunks_recognized"].get<int>(), static_cast<int>(drained.items.size()));
    EXPECT_LE(metrics["num_chunks_recognized"].get<int>(), kTextContext - prompt);
    EXPECT_LE(metrics["first_chunk_latency_ms"].get<std::int64_t>(),
              metrics["e2e_generation_latency_ms"].get<std::int64_t>());
  }
}

TEST_F(WhisperCppClientTest, TranscribesTheWholeWindowWithEitherPrompt) {
  for (bool multilingual : {false, true}) {
    SCOPED_TRACE(multilingual);
    std::unique_ptr<WhisperCppClient> client = Client(multilingual, /*transcript=*/true);
    ASSERT_NE(client, nullptr);
    absl::StatusOr<std::unique_ptr<InputStream<std::string>>> stream =
        client->RecognizeSpeech(Tone(48000, 3.0), {});
    ASSERT_TRUE(stream.ok()) << stream.status();
    const Drained drained = DrainText(**stream);
    EXPECT_TRUE(drained.error.ok()) << drained.error;
    EXPECT_THAT(drained.items, ElementsAre(" w1001", " w1002", " w1003", " w1004"));
    EXPECT_EQ((*stream)->GetMetadata()["metrics"]["num_chunks_recognized"], kTranscriptTokens);
  }
}

TEST_F(WhisperCppClientTest, ResamplesTo16kHzAndSplitsIntoWindows) {
  struct Case {
    int sample_rate;
    double seconds;
    std::size_t mel_samples;
    std::vector<int> windows;
  };
  const Case kCases[] = {
      {48000, 1.0, 16000, {0}},  // a third of the samples reach the spectrogram
      {16000, 1.0, 16000, {0}},  // unchanged
      {8000, 1.0, 16000, {0}},           {16000, 30.0, 480000, {0}}, {16000, 31.0, 496000, {0, 1}},
      {16000, 70.0, 1120000, {0, 1, 2}},  // three windows: nothing past 30 s is lost
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.sample_rate) + " Hz, " +
                 ::testing::PrintToString(c.seconds) + " s");
    auto observed = std::make_shared<Observed>();
    std::unique_ptr<WhisperCppClient> client = ObservedClient(observed);
    ASSERT_NE(client, nullptr);
    absl::StatusOr<std::unique_ptr<InputStream<std::string>>> stream =
        client->RecognizeSpeech(Tone(c.sample_rate, c.seconds), {});
    ASSERT_TRUE(stream.ok()) << stream.status();
    EXPECT_THAT(observed->mel_samples, ElementsAre(c.mel_samples));
    EXPECT_EQ(observed->window_count, static_cast<int>(c.windows.size()));
    const Drained drained = DrainText(**stream);
    EXPECT_TRUE(drained.error.ok()) << drained.error;
    EXPECT_THAT(observed->encoded_windows, ElementsAreArray(c.windows));
    // Every window is transcribed, in order.
    std::string transcript;
    for (const std::string& item : drained.items) transcript += item;
    std::string expected;
    for (std::size_t i = 0; i < c.windows.size(); ++i) expected += kTranscript;
    EXPECT_EQ(transcript, expected);
  }
}

TEST_F(WhisperCppClientTest, AudioShorterThanWhispersPaddingIsRecognised) {
  std::unique_ptr<WhisperCppClient> client = Client();
  ASSERT_NE(client, nullptr);
  // One sample; and two samples at 48 kHz, which resample to none.
  for (AudioChunk audio : {AudioChunk{.data = {0.2f}, .sample_rate = 16000},
                           AudioChunk{.data = {0.2f, -0.2f}, .sample_rate = 48000}}) {
    absl::StatusOr<std::unique_ptr<InputStream<std::string>>> stream =
        client->RecognizeSpeech(std::move(audio), {});
    ASSERT_TRUE(stream.ok()) << stream.status();
    EXPECT_TRUE(DrainText(**stream).error.ok());
  }
}

TEST_F(WhisperCppClientTest, StreamCreationChecksTheContextAndState) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  whisper_context* context = whisper_init_from_file_with_params(ModelPath(false).c_str(), params);
  ASSERT_NE(context, nullptr);
  using StatePtr = WhisperCppDecoder::StatePtr;
  EXPECT_EQ(
      AsrLocalTextStreamReader::Create(context, StatePtr(nullptr, whisper_free_state)).status(),
      absl::InvalidArgumentError("State is not provided"));
  EXPECT_EQ(WhisperCppDecoder::Create(context, StatePtr(nullptr, whisper_free_state), 1).status(),
            absl::InternalError("Failed to initialize Whisper state."));

  // A state prepared by hand: the spectrogram and the first window encoded.
  StatePtr state(whisper_init_state(context), whisper_free_state);
  ASSERT_NE(state, nullptr);
  const AudioChunk audio = Tone(16000, 1.0);
  ASSERT_EQ(whisper_pcm_to_mel_with_state(context, state.get(), audio.data.data(),
                                          static_cast<int>(audio.data.size()), 1),
            0);
  ASSERT_EQ(whisper_encode_with_state(context, state.get(), 0, 1), 0);
  absl::StatusOr<std::unique_ptr<AsrLocalTextStreamReader>> reader =
      AsrLocalTextStreamReader::Create(context, std::move(state));
  ASSERT_TRUE(reader.ok()) << reader.status();
  EXPECT_TRUE(DrainText(**reader).error.ok());
  reader->reset();
  whisper_free(context);
}

TEST_F(WhisperCppClientTest, KeepsIdleStatesUpToTheLimitAndFreesTheSurplus) {
  constexpr int kLimit = 2;
  auto observed = std::make_shared<Observed>();
  std::unique_ptr<WhisperCppClient> client = ObservedClient(observed, kLimit);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->idle_decoder_limit(), kLimit);
  // Each round opens `alive` recognitions at once, reads them all and then lets them go; the
  // states are returned as the streams are destroyed, so the counts are settled after each round.
  struct Round {
    int alive;
    int made_after;
    int freed_after;
  };
  const Round kRounds[] = {
      {1, 1, 0},           // one state serves one recognition after another
      {1, 1, 0},           //
      {kLimit, 2, 0},      // up to the limit every state is kept
      {kLimit + 3, 5, 3},  // a burst takes the kept ones, makes three, and frees three after it
      {1, 5, 3},           // the next recognition takes a kept state instead of making one
      {kLimit, 5, 3},      // and so do as many as the limit at once
      {kLimit + 1, 6, 4},
  };
  int freed_before = 0;
  for (const Round& round : kRounds) {
    SCOPED_TRACE(round.alive);
    std::vector<std::unique_ptr<InputStream<std::string>>> streams;
    for (int i = 0; i < round.alive; ++i) {
      absl::StatusOr<std::unique_ptr<InputStream<std::string>>> stream =
          client->RecognizeSpeech(Tone(16000, 1.0), {});
      ASSERT_TRUE(stream.ok()) << stream.status();
      streams.push_back(*std::move(stream));
    }
    for (auto& stream : streams) {
      const Drained drained = DrainText(*stream);
      EXPECT_TRUE(drained.error.ok()) << drained.error;
      std::string transcript;
      for (const std::string& item : drained.items) transcript += item;
      EXPECT_EQ(transcript, kTranscript);
    }
    {
      // Nothing is freed while the round's recognitions live.
      std::lock_guard<std::mutex> lock(observed->mu);
      EXPECT_EQ(observed->made, round.made_after);
      EXPECT_EQ(observed->freed, freed_before);
    }
    streams.clear();
    std::lock_guard<std::mutex> lock(observed->mu);
    EXPECT_EQ(observed->made, round.made_after);
    EXPECT_EQ(observed->freed, round.freed_after);
    freed_before = observed->freed;
  }
  client.reset();
  std::lock_guard<std::mutex> lock(observed->mu);
  EXPECT_EQ(observed->freed, observed->made);
}

TEST_F(WhisperCppClientTest, TheIdleLimitIsHowManyRecognitionsCanComputeAtOnce) {
  // The tiny model's calls take one thread each, so every usable processor can serve one.
  std::unique_ptr<WhisperCppClient> client = Client();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->idle_decoder_limit(), UsableProcessorCount());
  for (int limit : {0, -1}) {
    EXPECT_EQ(WhisperCppClient::CreateWithDecoderFactory("/nonexistent/model.bin", DeviceType::kCPU,
                                                         {}, nullptr, limit)
                  .status(),
              absl::InvalidArgumentError("Idle decoder limit must be at least 1."));
  }
}

TEST_F(WhisperCppClientTest, AKeptStateTranscribesAsAFreshOne) {
  const AudioChunk kFirst = Tone(16000, 1.0, 440.0);
  const AudioChunk kSecond = Tone(16000, 2.5, 170.0);
  const auto transcribe = [](const WhisperCppClient& client, AudioChunk audio) {
    absl::StatusOr<std::unique_ptr<InputStream<std::string>>> stream =
        client.RecognizeSpeech(std::move(audio), {});
    if (!stream.ok()) return std::vector<std::string>{stream.status().ToString()};
    return DrainText(**stream).items;
  };
  for (bool multilingual : {false, true}) {
    SCOPED_TRACE(multilingual);
    std::unique_ptr<WhisperCppClient> fresh_first = Client(multilingual);
    std::unique_ptr<WhisperCppClient> fresh_second = Client(multilingual);
    std::unique_ptr<WhisperCppClient> kept = Client(multilingual);
    ASSERT_NE(fresh_first, nullptr);
    ASSERT_NE(fresh_second, nullptr);
    ASSERT_NE(kept, nullptr);
    // The kept state carries nothing from one recognition into the next: its spectrogram, encoder
    // output and decoder cache are all made anew.
    const std::vector<std::string> first = transcribe(*fresh_first, kFirst);
    const std::vector<std::string> second = transcribe(*fresh_second, kSecond);
    EXPECT_EQ(transcribe(*kept, kFirst), first);
    EXPECT_EQ(transcribe(*kept, kSecond), second);
    EXPECT_EQ(transcribe(*kept, kFirst), first);
  }
}

TEST_F(WhisperCppClientTest, AStateWhoseStepFailedIsNotKept) {
  auto observed = std::make_shared<Observed>();
  observed->failing_encodes = 1;
  std::unique_ptr<WhisperCppClient> client = ObservedClient(observed);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->RecognizeSpeech(Tone(16000, 1.0), {}).status(),
            absl::InternalError("Failed to encode."));
  {
    std::lock_guard<std::mutex> lock(observed->mu);
    EXPECT_EQ(observed->made, 1);
    EXPECT_EQ(observed->freed, 1);
  }
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> stream =
      client->RecognizeSpeech(Tone(16000, 1.0), {});
  ASSERT_TRUE(stream.ok()) << stream.status();
  EXPECT_TRUE(DrainText(**stream).error.ok());
  std::lock_guard<std::mutex> lock(observed->mu);
  EXPECT_EQ(observed->made, 2);
}

TEST_F(WhisperCppClientTest, ConcurrentRecognitionsOnOneClientAgree) {
  // One idle state kept, so that states are freed past the limit while other recognitions run.
  auto observed = std::make_shared<Observed>();
  std::unique_ptr<WhisperCppClient> client =
      ObservedClient(observed, /*idle_limit=*/1, /*transcript=*/false);
  ASSERT_NE(client, nullptr);
  constexpr int kThreads = 3;
  // Several recognitions per thread, so that kept states pass from one thread to another.
  constexpr int kRecognitionsPerThread = 2;
  std::vector<std::future<std::vector<std::vector<std::string>>>> transcripts;
  for (int i = 0; i < kThreads; ++i) {
    transcripts.push_back(std::async(std::launch::async, [&client] {
      std::vector<std::vector<std::string>> results;
      for (int j = 0; j < kRecognitionsPerThread; ++j) {
        auto stream = client->RecognizeSpeech(Tone(16000, 1.0), {});
        results.push_back(stream.ok() ? DrainText(**stream).items
                                      : std::vector<std::string>{stream.status().ToString()});
      }
      return results;
    }));
  }
  const std::vector<std::vector<std::string>> first = transcripts[0].get();
  ASSERT_EQ(first.size(), static_cast<std::size_t>(kRecognitionsPerThread));
  EXPECT_EQ(first[1], first[0]);
  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(transcripts[i].get(), first);
  // Every recognition has ended: one state is kept and every other one was freed.
  std::lock_guard<std::mutex> lock(observed->mu);
  EXPECT_EQ(observed->made - observed->freed, 1);
}

}  // namespace
}  // namespace velkara::library
