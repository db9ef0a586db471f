// The local recognition client on real whisper.cpp with tiny random-weight models made by the test.
#include "library/speech/stt/local/whisper_cpp_client.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/backends/whispercpp/headers.h"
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
// One window's transcript as the items of a transcript model join up; a recognition of N windows
// is expected to yield this text N times in a row.
constexpr char kTranscript[] = " w1001 w1002 w1003 w1004";
// Longer than any test takes: no state is freed for idleness while a test runs.
constexpr absl::Duration kLongIdleTime = absl::Hours(1);
// How long a test waits for what the client's reaper must do before it fails.
constexpr std::chrono::seconds kGuard(60);

// Gives one of four file names, one per pair of flags, all carrying the process id. For example,
// multilingual with no transcript ends in "_<pid>_random_multi.bin", so `SetUpTestSuite` and
// `TearDownTestSuite` touch only this run's files.
std::string ModelPath(bool multilingual, bool transcript = false) {
  // Other test programs and parallel runs share the folder.
  return (std::filesystem::path(::testing::TempDir()) /
          ("whisper_cpp_client_test_" + std::to_string(getpid()) +
           (transcript ? "_transcript" : "_random") + (multilingual ? "_multi.bin" : "_en.bin")))
      .string();
}

// A sine at amplitude 0.3, lasting `seconds` at `sample_rate`. Tone(48000, 3.0) gives 144000
// samples, which the client resamples to 48000 at 16 kHz.
AudioChunk Tone(int sample_rate, double seconds, double frequency = 440.0) {
  // The sample count is truncated toward zero: Tone(16000, 30.0) gives exactly 480000 samples, the
  // size of one window.
  AudioChunk audio{.data = std::vector<float>(static_cast<std::size_t>(sample_rate * seconds)),
                   .sample_rate = sample_rate};
  for (std::size_t i = 0; i < audio.data.size(); ++i) {
    audio.data[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * frequency * i / sample_rate));
  }
  return audio;
}

using Drained = velkara::testing::Drained<std::string>;

// Reads the stream to its end; `items` holds the text items in order and `error` holds the status
// it ended with.
Drained DrainText(InputStream<std::string>& stream) {
  return velkara::testing::DrainResults(stream);
}

// What the client asked of whisper.cpp, observed through the decoder seam over the real decoder.
struct Observed {
  // Guards every field below: decoders write them from recognition threads, from the client's
  // reaper thread and from the client's destructor.
  std::mutex mu;
  // Signalled when a decoder is freed.
  std::condition_variable freed_changed;
  // One entry per `ComputeMel` call: the number of samples after resampling.
  std::vector<std::size_t> mel_samples;
  // Every window asked of `EncodeWindow`, in order, including ones made to fail.
  std::vector<int> encoded_windows;
  // The value `window_count` returned last.
  int window_count = 0;
  // Decoders made and destroyed.
  int made = 0;
  int freed = 0;
  // Encoder passes still to fail.
  int failing_encodes = 0;
  // The window whose encoding fails, if any.
  int failing_window = -1;

  // Whether `freed` reaches `count` within the guard.
  bool AwaitFreed(int count) {
    // `wait_for` with a predicate checks `freed` under `mu` before it sleeps, so a free that
    // happened before the call is not missed. It returns false once `kGuard` passes.
    std::unique_lock<std::mutex> lock(mu);
    return freed_changed.wait_for(lock, kGuard, [&] { return freed >= count; });
  }
};

// Wraps a real decoder so that the test can count states made and freed and can make an encoder
// pass fail. The client wraps this in its lent decoder, so a false return here marks the state
// failed, and the client frees it instead of keeping it.
class ObservedDecoder : public WhisperDecoder {
 public:
  ObservedDecoder(std::unique_ptr<WhisperDecoder> decoder, std::shared_ptr<Observed> observed)
      : decoder_(std::move(decoder)), observed_(std::move(observed)) {
    // Counted only once the real decoder exists, so a factory that fails earlier adds nothing to
    // `made`.
    std::lock_guard<std::mutex> lock(observed_->mu);
    ++observed_->made;
  }
  ~ObservedDecoder() override {
    std::lock_guard<std::mutex> lock(observed_->mu);
    // The body runs before the wrapped decoder is destroyed, so `freed` counts a state at the
    // start of its free. This can happen on a recognition's thread, the reaper's thread or the
    // client's destructor.
    ++observed_->freed;
    observed_->freed_changed.notify_all();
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
    // The real call runs before `mu` is taken; only the recording is guarded.
    const int count = decoder_->window_count();
    std::lock_guard<std::mutex> lock(observed_->mu);
    observed_->window_count = count;
    return count;
  }
  // `failing_encodes` is checked first and `failing_window` second. Either one returns false
  // without running the real encoder, but the window is still recorded.
  bool EncodeWindow(int window) override {
    {
      std::lock_guard<std::mutex> lock(observed_->mu);
      observed_->encoded_windows.push_back(window);
      // With `failing_encodes` = 1 the first pass fails whatever its window, and later passes
      // reach whisper.cpp.
      if (observed_->failing_encodes > 0) {
        --observed_->failing_encodes;
        return false;
      }
      // Fails every pass over this one window, for as long as it is set.
      if (window == observed_->failing_window) return false;
    }
    // Outside `mu`, so that overlapping recognitions do not queue behind each other's encoder
    // passes.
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
  // Writes all four models: English and multilingual, each with random output or with a fixed
  // transcript of `kTranscriptTokens` tokens per window.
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

  // Removes the four model files that `SetUpTestSuite` wrote.
  static void TearDownTestSuite() {
    for (bool multilingual : {false, true}) {
      for (bool transcript : {false, true}) {
        std::filesystem::remove(ModelPath(multilingual, transcript));
      }
    }
  }

  // On failure it records the status and returns null, so the caller's `ASSERT_NE` ends the test.
  static std::unique_ptr<WhisperCppClient> Client(bool multilingual = false,
                                                  bool transcript = false) {
    absl::StatusOr<std::unique_ptr<WhisperCppClient>> client =
        WhisperCppClient::Create(ModelPath(multilingual, transcript), DeviceType::kCPU, {});
    EXPECT_TRUE(client.ok()) << client.status();
    return client.ok() ? *std::move(client) : nullptr;
  }

  // A client whose decoders report to `observed`, freeing idle ones after `idle_time`.
  static std::unique_ptr<WhisperCppClient> ObservedClient(std::shared_ptr<Observed> observed,
                                                          absl::Duration idle_time = kLongIdleTime,
                                                          bool transcript = true) {
    // The English model only. The lambda holds its own reference to `observed`, so the factory can
    // report for as long as the client keeps it.
    absl::StatusOr<std::unique_ptr<WhisperCppClient>> client =
        WhisperCppClient::CreateWithDecoderFactory(
            ModelPath(false, transcript), DeviceType::kCPU, {},
            [observed](
                whisper_context* context) -> absl::StatusOr<std::unique_ptr<WhisperDecoder>> {
              // Builds the decoder as the client's default factory does, but on one thread. A null
              // state from `whisper_init_state` makes `Create` fail, as
              // `StreamCreationChecksTheContextAndState` shows.
              absl::StatusOr<std::unique_ptr<WhisperCppDecoder>> real = WhisperCppDecoder::Create(
                  context,
                  WhisperCppDecoder::StatePtr(whisper_init_state(context), whisper_free_state), 1);
              if (!real.ok()) return real.status();
              return std::make_unique<ObservedDecoder>(*std::move(real), observed);
            },
            idle_time);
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
  // CUDA's index 1 becomes `gpu_device`. Metal's index 3 is ignored, so `gpu_device` keeps
  // whisper.cpp's default.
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
    // A field the client does not set, so it stays at whisper.cpp's default.
    EXPECT_EQ(params->dtw_token_timestamps, defaults.dtw_token_timestamps);
  }
}

TEST_F(WhisperCppClientTest, RefusesAnUnknownDeviceBeforeOpeningTheFile) {
  // A device type outside the three supported ones, with index 2 and name "TPU".
  const Device unknown(static_cast<DeviceType>(7), 2, {.name = "TPU"});
  EXPECT_EQ(WhisperCppClient::Create("/nonexistent/model.bin", unknown, {}).status(),
            absl::InvalidArgumentError("Unsupported device for local STT: :2 (TPU)"));
  // The CPU is accepted, so the same missing file now reaches model loading. This shows the device
  // was refused above before any file was opened.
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
  // Empty audio is refused before resampling, whatever its rate.
  EXPECT_EQ(client->RecognizeSpeech(AudioChunk{.data = {}, .sample_rate = 16000}, {}).status(),
            absl::InvalidArgumentError("Audio chunk is empty."));
  // One sample passes the emptiness check, so the resampler's own status comes back unchanged.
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
    // The prompt takes 3 of the 24 text positions in the multilingual model and 1 in the English
    // one. That leaves at most 21 or 23 recognized tokens.
    const int prompt = multilingual ? 3 : 1;
    // The metric counts recognized tokens, which is at least the number of text items drained.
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
  // A window is 30 s, or 480000 samples at 16 kHz. 31 s gives 496000 samples and two windows. 70 s
  // gives 1120000 samples, more than 960000, and so three windows. 8 kHz is upsampled: 8000
  // samples become 16000.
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
    // The spectrogram is computed inside `RecognizeSpeech`, so this holds before anything is read.
    EXPECT_THAT(observed->mel_samples, ElementsAre(c.mel_samples));
    EXPECT_EQ(observed->window_count, static_cast<int>(c.windows.size()));
    const Drained drained = DrainText(**stream);
    EXPECT_TRUE(drained.error.ok()) << drained.error;
    // Window 0 is encoded up front and later windows only as decoding reaches them, so the full
    // list is checked after draining.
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
    // Two samples at 48 kHz pass the emptiness check, yet leave no samples after resampling; the
    // recognition still succeeds and ends cleanly.
    absl::StatusOr<std::unique_ptr<InputStream<std::string>>> stream =
        client->RecognizeSpeech(std::move(audio), {});
    ASSERT_TRUE(stream.ok()) << stream.status();
    EXPECT_TRUE(DrainText(**stream).error.ok());
  }
}

TEST_F(WhisperCppClientTest, StreamCreationChecksTheContextAndState) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  // Loads a context with whisper.cpp's own default state, outside the client, to drive the reader
  // and decoder directly.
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
  // Prepares the state as `RecognizeSpeech` does: spectrogram, then window 0, here on one thread.
  ASSERT_EQ(whisper_pcm_to_mel_with_state(context, state.get(), audio.data.data(),
                                          static_cast<int>(audio.data.size()), 1),
            0);
  ASSERT_EQ(whisper_encode_with_state(context, state.get(), 0, 1), 0);
  absl::StatusOr<std::unique_ptr<AsrLocalTextStreamReader>> reader =
      AsrLocalTextStreamReader::Create(context, std::move(state));
  ASSERT_TRUE(reader.ok()) << reader.status();
  EXPECT_TRUE(DrainText(**reader).error.ok());
  // The reader owns a state of `context`, so it goes first; the client's destructor likewise frees
  // its states before the context.
  reader->reset();
  whisper_free(context);
}

// Opens `count` recognitions at once, reads each to its end and checks its transcript.
std::vector<std::unique_ptr<InputStream<std::string>>> RecognizeAtOnce(
    const WhisperCppClient& client, int count) {
  // Every stream is opened before any is read, so `count` states are lent at once. Each state goes
  // back when its stream's decoding ends, even though the returned streams stay alive.
  std::vector<std::unique_ptr<InputStream<std::string>>> streams;
  for (int i = 0; i < count; ++i) {
    absl::StatusOr<std::unique_ptr<InputStream<std::string>>> stream =
        client.RecognizeSpeech(Tone(16000, 1.0), {});
    EXPECT_TRUE(stream.ok()) << stream.status();
    if (stream.ok()) streams.push_back(*std::move(stream));
  }
  for (auto& stream : streams) {
    const Drained drained = DrainText(*stream);
    EXPECT_TRUE(drained.error.ok()) << drained.error;
    std::string transcript;
    for (const std::string& item : drained.items) transcript += item;
    EXPECT_EQ(transcript, kTranscript);
  }
  return streams;
}

TEST_F(WhisperCppClientTest, OverlappingRecognitionsTakeTheStatesTheyMadeAgain) {
  auto observed = std::make_shared<Observed>();
  std::unique_ptr<WhisperCppClient> client = ObservedClient(observed);
  ASSERT_NE(client, nullptr);
  // Each round opens `alive` recognitions at once, reads them all and then lets them go. Within
  // the idle time no state is freed, so only a round wider than every earlier one makes states.
  struct Round {
    int alive;
    int made_after;
  };
  // With one hour of idle time nothing is freed. Round 2 takes the one idle state and makes one
  // more. The burst of 5 takes the two idle states and makes three. After the single recognition,
  // all five states are idle, so the last round makes none.
  const Round kRounds[] = {
      {1, 1}, {2, 2}, {2, 2}, {2, 2},  // steady pairs make two states in all
      {5, 5},                          // a burst makes three more
      {1, 5}, {5, 5},                  // and they serve the next rounds
  };
  for (const Round& round : kRounds) {
    SCOPED_TRACE(round.alive);
    // Destroying the streams at once adds nothing to `freed`: their states already went back when
    // each stream's decoding ended.
    RecognizeAtOnce(*client, round.alive).clear();
    std::lock_guard<std::mutex> lock(observed->mu);
    EXPECT_EQ(observed->made, round.made_after);
    EXPECT_EQ(observed->freed, 0);
  }
  EXPECT_EQ(client->decoders_made(), 5);
  client.reset();
  std::lock_guard<std::mutex> lock(observed->mu);
  // The client's destructor frees every kept state, so each state made is also freed.
  EXPECT_EQ(observed->freed, observed->made);
}

TEST_F(WhisperCppClientTest, ABurstsSurplusIsFreedAfterTheIdleTimeAndTheLastStateKept) {
  constexpr int kBurst = 4;
  auto observed = std::make_shared<Observed>();
  // A 20 ms idle time, so the reaper's frees happen within the test.
  std::unique_ptr<WhisperCppClient> client = ObservedClient(observed, absl::Milliseconds(20));
  ASSERT_NE(client, nullptr);
  // The streams stay alive: their states went back when their decoding ended.
  std::vector<std::unique_ptr<InputStream<std::string>>> burst = RecognizeAtOnce(*client, kBurst);
  // No more recognitions come; the surplus goes all the same, all but the state returned last.
  ASSERT_TRUE(observed->AwaitFreed(kBurst - 1));
  {
    std::lock_guard<std::mutex> lock(observed->mu);
    EXPECT_EQ(observed->made, kBurst);
  }
  // The kept state serves the next recognition, however long it was idle.
  RecognizeAtOnce(*client, 1).clear();
  burst.clear();
  std::lock_guard<std::mutex> lock(observed->mu);
  EXPECT_EQ(observed->made, kBurst);
}

TEST_F(WhisperCppClientTest, AStateLeavesItsRecognitionWhenDecodingEnds) {
  // The first recognition's stream stays alive throughout. Its state goes back when its decoding
  // ends, so the second recognition takes it; a state whose encoder pass failed is freed instead.
  struct Case {
    const char* name;
    double seconds;
    int failing_window;
    absl::StatusCode first_error;
    int freed_while_alive;
    int made_after_second;
  };
  // "ended": one window, decoding ends, and the state goes back at once; the second recognition
  // takes it, so one state in all. "failed": 31 s has two windows, and the pass over window 1
  // fails while draining, so the stream ends with Internal and its state is freed while the stream
  // is still alive; the second recognition makes a new state.
  const Case kCases[] = {
      {"ended", 1.0, -1, absl::StatusCode::kOk, 0, 1},
      {"failed", 31.0, 1, absl::StatusCode::kInternal, 1, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto observed = std::make_shared<Observed>();
    observed->failing_window = c.failing_window;
    std::unique_ptr<WhisperCppClient> client = ObservedClient(observed);
    ASSERT_NE(client, nullptr);
    absl::StatusOr<std::unique_ptr<InputStream<std::string>>> first =
        client->RecognizeSpeech(Tone(16000, c.seconds), {});
    ASSERT_TRUE(first.ok()) << first.status();
    EXPECT_EQ(DrainText(**first).error.code(), c.first_error);
    {
      std::lock_guard<std::mutex> lock(observed->mu);
      EXPECT_EQ(observed->freed, c.freed_while_alive);
    }
    // Cleared so that the second recognition's encoder passes reach whisper.cpp.
    observed->failing_window = -1;
    absl::StatusOr<std::unique_ptr<InputStream<std::string>>> second =
        client->RecognizeSpeech(Tone(16000, 1.0), {});
    ASSERT_TRUE(second.ok()) << second.status();
    EXPECT_TRUE(DrainText(**second).error.ok());
    std::lock_guard<std::mutex> lock(observed->mu);
    EXPECT_EQ(observed->made, c.made_after_second);
  }
}

TEST_F(WhisperCppClientTest, RefusesAnIdleTimeOutOfRangeBeforeOpeningTheFile) {
  for (absl::Duration idle_time :
       {absl::Milliseconds(-1), absl::Hours(25), absl::InfiniteDuration()}) {
    SCOPED_TRACE(absl::FormatDuration(idle_time));
    EXPECT_EQ(WhisperCppClient::CreateWithDecoderFactory("/nonexistent/model.bin", DeviceType::kCPU,
                                                         {}, nullptr, idle_time)
                  .status(),
              absl::InvalidArgumentError("Decoder idle time must be from zero to one day."));
  }
}

TEST_F(WhisperCppClientTest, AKeptStateTranscribesAsAFreshOne) {
  // Two chunks that differ in length and frequency, so that on the random model any carry-over
  // could change the items.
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
  // Window 0's pass fails inside `RecognizeSpeech`, so the lent decoder has failed when it is
  // dropped on the error path. Its state is freed rather than kept: one made, one freed.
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
  // Nothing was kept, so the second recognition makes a new state.
  EXPECT_EQ(observed->made, 2);
}

TEST_F(WhisperCppClientTest, ConcurrentRecognitionsOnOneClientAgree) {
  // No idle time, so that the reaper frees states while other recognitions take and return them.
  auto observed = std::make_shared<Observed>();
  std::unique_ptr<WhisperCppClient> client =
      ObservedClient(observed, absl::ZeroDuration(), /*transcript=*/false);
  ASSERT_NE(client, nullptr);
  constexpr int kThreads = 3;
  // Several recognitions per thread, so that kept states pass from one thread to another.
  constexpr int kRecognitionsPerThread = 2;
  std::vector<std::future<std::vector<std::vector<std::string>>>> transcripts;
  for (int i = 0; i < kThreads; ++i) {
    // Captures the client by reference; every future is consumed by `get` below, while `client` is
    // still alive.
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
  // Each thread's second recognition may run on a state another thread returned; it must match its
  // first.
  EXPECT_EQ(first[1], first[0]);
  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(transcripts[i].get(), first);
  // Every recognition has ended: the state returned last is kept and every other one is freed.
  int made = 0;
  {
    std::lock_guard<std::mutex> lock(observed->mu);
    made = observed->made;
  }
  // With zero idle time the reaper frees every idle state except the one returned last, so all but
  // one of those made must be freed.
  EXPECT_TRUE(observed->AwaitFreed(made - 1));
  std::lock_guard<std::mutex> lock(observed->mu);
  EXPECT_EQ(observed->made - observed->freed, 1);
}

}  // namespace
}  // namespace velkara::library
