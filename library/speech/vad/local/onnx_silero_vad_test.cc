/*
 * Tests the detector in two ways. Most tests load small scripted ONNX models from a directory
 * named by an environment variable and wrap each one in RecordingModel. RecordingModel passes
 * every call through unchanged while recording the window, its shape, the state and the rate, and
 * it notes whether two calls ever overlapped. Expectations are then checked against that record as
 * well as against the detector's answers. SileroVadTest instead loads a real model and runs it on
 * synthesized speech placed after a second of silence, at both supported rates.
 */
#include "library/speech/vad/local/onnx_silero_vad.h"

#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/backends/onnx/local_model_factory.h"
#include "library/common/audio_utils.h"

// Needed by posix_spawnp, which passes the test's environment on to the child process.
extern char** environ;

namespace velkara::library {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using Ranges = std::vector<std::pair<int, int>>;

// A missing variable fails the test, but an empty string is still returned so the caller can carry
// on to its own checks.
std::string EnvPath(const char* name) {
  const char* value = std::getenv(name);
  EXPECT_NE(value, nullptr) << name << " is not set";
  return value == nullptr ? "" : value;
}

// Scripted models sit side by side as <name>.onnx in one directory.
std::string ScriptedModelPath(const std::string& name) {
  return EnvPath("VELKARA_VAD_TEST_MODELS") + "/" + name + ".onnx";
}

// What one model call received.
struct Call {
  // Copied out of the input tensor, so it stays valid after the detector overwrites window_ for
  // the next window.
  std::vector<float> window;
  std::vector<std::int64_t> window_shape;
  std::vector<float> state;
  std::int64_t sample_rate = 0;
};

// Runs a real model and records every call's inputs; notes whether two calls ever overlapped.
class RecordingModel : public LocalModelInterface {
 public:
  explicit RecordingModel(std::unique_ptr<const LocalModelInterface> model)
      : model_(std::move(model)) {}

  absl::StatusOr<std::vector<std::unique_ptr<TensorInterface>>> Forward(
      std::vector<std::unique_ptr<TensorInterface>>& inputs) const override {
    // fetch_add returns the count before this call, so anything but 0 means another Forward is
    // still running.
    if (in_flight_.fetch_add(1) != 0) overlapped_ = true;
    Call call;
    // Inputs are read by position as OnnxSileroVad builds them: window, state, rate.
    const auto* window = static_cast<const float*>(inputs[0]->GetRawData());
    call.window.assign(window, window + inputs[0]->numel());
    call.window_shape = inputs[0]->shape();
    const auto* state = static_cast<const float*>(inputs[1]->GetRawData());
    call.state.assign(state, state + inputs[1]->numel());
    call.sample_rate = *static_cast<const std::int64_t*>(inputs[2]->GetRawData());
    EXPECT_THAT(inputs[1]->shape(), ElementsAre(2, 1, 128));
    EXPECT_THAT(inputs[2]->shape(), ElementsAre(1));
    {
      // Appended under a lock so the record stays whole even if calls did overlap.
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(std::move(call));
    }
    // The call is recorded before the real model runs, so a call the model then fails still
    // counts; the contract test relies on this when it expects two calls.
    auto outputs = model_->Forward(inputs);
    // Decremented only after the inner model returns, so an overlap anywhere inside Forward is
    // noticed.
    in_flight_.fetch_sub(1);
    return outputs;
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  bool overlapped() const { return overlapped_; }

 private:
  std::unique_ptr<const LocalModelInterface> model_;
  // These are mutable because Forward is a const method.
  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
  mutable std::atomic<int> in_flight_{0};
  mutable std::atomic<bool> overlapped_{false};
};

struct Detector {
  std::unique_ptr<OnnxSileroVad> vad;
  // Points into the model that vad owns; it is valid only while vad lives.
  const RecordingModel* model;
};

// The default threshold of 0.4 is the boundary that the threshold and counting tests probe.
Detector MakeDetector(const std::string& model_path, float threshold = 0.4f) {
  absl::StatusOr<std::unique_ptr<const LocalModelInterface>> model =
      LocalModelFactory().CreateLocalModel({.model_path = model_path});
  EXPECT_TRUE(model.ok()) << model.status();
  auto recording = std::make_unique<RecordingModel>(std::move(*model));
  // The raw pointer is taken before ownership moves into the detector.
  const RecordingModel* raw = recording.get();
  return {std::make_unique<OnnxSileroVad>(std::move(recording),
                                          VoiceActivityDetectionConfig{threshold}),
          raw};
}

// Zero samples, the background into which tests set single loud samples.
std::vector<float> Silence(std::size_t n) { return std::vector<float>(n, 0.0f); }

TEST(OnnxSileroVadTest, CreateReturnsTheFactoryFailureAndReportsTheCpu) {
  absl::StatusOr<std::unique_ptr<OnnxSileroVad>> missing =
      OnnxSileroVad::Create({}, ScriptedModelPath("missing"));
  // The factory's own message comes back unchanged.
  EXPECT_EQ(missing.status(), absl::NotFoundError("|model_weights_file| not found!"));
  absl::StatusOr<std::unique_ptr<OnnxSileroVad>> torch = OnnxSileroVad::Create({}, "/vad.pt");
  // A .pt path also fails, with the factory's InvalidArgument.
  EXPECT_EQ(torch.status().code(), absl::StatusCode::kInvalidArgument);

  absl::StatusOr<std::unique_ptr<OnnxSileroVad>> vad =
      OnnxSileroVad::Create({}, ScriptedModelPath("vad_max"));
  ASSERT_TRUE(vad.ok()) << vad.status();
  ModelProperties properties = (*vad)->model_properties();
  EXPECT_THAT(properties.supported_devices, ElementsAre(DeviceType::kCPU));
  EXPECT_EQ(properties.model_id, "");
}

TEST(OnnxSileroVadTest, EmptyAudioNeedsNoModelCallWhateverTheRate) {
  // The three-output model would fail any call it got.
  Detector d = MakeDetector(ScriptedModelPath("vad_three_outputs"));
  // 44100 and 0 would be refused for non-empty audio, so passing here shows the emptiness check
  // runs first.
  for (int rate : {16000, 44100, 0}) {
    EXPECT_EQ(*d.vad->DetectVoiceActivity({.data = {}, .sample_rate = rate}, std::nullopt), -1);
    std::vector<float> empty;
    EXPECT_THAT(*d.vad->DetectSilence(empty.begin(), empty.end(), rate, std::nullopt),
                ::testing::IsEmpty());
  }
  // The three-output model was never called, or these calls would have failed.
  EXPECT_TRUE(d.model->calls().empty());
}

TEST(OnnxSileroVadTest, RefusesOtherSampleRates) {
  Detector d = MakeDetector(ScriptedModelPath("vad_max"));
  std::vector<float> audio = Silence(10);
  // Zero and negative rates get the same message as an unsupported positive rate.
  for (int rate : {44100, 22050, 0, -16000}) {
    const absl::Status expected = absl::InvalidArgumentError(
        "Sample rate must be 16000 or 8000, got: " + std::to_string(rate) + ".");
    EXPECT_EQ(d.vad->DetectVoiceActivity({audio, rate}, std::nullopt).status(), expected);
    EXPECT_EQ(d.vad->DetectSilence(audio.begin(), audio.end(), rate, std::nullopt).status(),
              expected);
  }
  // The rate is refused before any window is cut.
  EXPECT_TRUE(d.model->calls().empty());
}

TEST(OnnxSileroVadTest, CutsWindowsPadsTheLastAndCarriesTheState) {
  struct Case {
    int rate;
    std::size_t samples;
    std::size_t window;
  };
  // 1000 samples give a window of 512, then 488 samples plus 24 zeros; 300 samples at 8 kHz give
  // 256, then 44 samples plus 212 zeros.
  for (const Case& c : {Case{16000, 1000, 512}, Case{8000, 300, 256}}) {
    SCOPED_TRACE(c.rate);
    Detector d = MakeDetector(ScriptedModelPath("vad_max"));
    std::vector<float> audio(c.samples);
    // The values stay between 0.001 and 0.097, below the 0.4 threshold, so both windows run and
    // each differs from the other.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.001f * (1 + i % 97);
    EXPECT_EQ(*d.vad->DetectVoiceActivity({audio, c.rate}, std::nullopt), -1);

    const std::vector<Call> calls = d.model->calls();
    ASSERT_EQ(calls.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
      SCOPED_TRACE(k);
      EXPECT_THAT(calls[k].window_shape, ElementsAre(1, static_cast<std::int64_t>(c.window)));
      EXPECT_EQ(calls[k].sample_rate, c.rate);
      // The state a window gets is the one the previous window left: 0, then 0 + 1.
      EXPECT_THAT(calls[k].state, Each(static_cast<float>(k)));
    }
    EXPECT_EQ(calls[0].window, std::vector<float>(audio.begin(), audio.begin() + c.window));
    std::vector<float> last(audio.begin() + c.window, audio.end());
    last.resize(c.window, 0.0f);  // Zero padding.
    EXPECT_EQ(calls[1].window, last);
  }
}

TEST(OnnxSileroVadTest, ReportsTheFirstSpeechSample) {
  // Three 16 kHz windows: [0, 512), [512, 1024) and [1024, 1536); samples 700 and 1200 fall in the
  // second and third.
  std::vector<float> audio = Silence(1536);
  audio[700] = 0.9f;
  audio[1200] = 0.9f;
  // One probability per window: the window's start.
  Detector per_window = MakeDetector(ScriptedModelPath("vad_max"));
  // vad_max reports index 0 of the second window, so 512 + 0.
  EXPECT_EQ(*per_window.vad->DetectVoiceActivity({audio, 16000}, std::nullopt), 512);
  // The search stops at the first speech: the third window is never run.
  EXPECT_EQ(per_window.model->calls().size(), 2u);
  // One probability per sample: the sample itself.
  Detector per_sample = MakeDetector(ScriptedModelPath("vad_per_sample"));
  // Sample 700 is index 188 of the second window, and 512 + 188 = 700.
  EXPECT_EQ(*per_sample.vad->DetectVoiceActivity({audio, 16000}, std::nullopt), 700);
}

TEST(OnnxSileroVadTest, SilenceIsEverythingOutsideSpeechWindows) {
  struct Case {
    const char* what;
    std::size_t samples;
    std::vector<std::size_t> loud;  // Samples set to 0.9.
    Ranges silences;
  };
  // In 512-sample windows: speech at 600 leaves [0, 512) and [1024, 1536); 999 sits in the padded
  // window [512, 1000), so the silence ends at 512; with 2560 samples only windows 0 and 4 speak,
  // leaving [512, 2048).
  const Case cases[] = {
      {"speech in the middle window", 1536, {600}, {{0, 512}, {1024, 1536}}},
      {"no speech", 1300, {}, {{0, 1300}}},
      {"speech everywhere", 1100, {0, 600, 1050}, {}},
      {"speech in the short last window", 1000, {999}, {{0, 512}}},
      {"speech in the first and last", 2560, {3, 2100}, {{512, 2048}}},
  };
  // One detector serves every case, so the cases also show that nothing carries over between
  // calls.
  Detector d = MakeDetector(ScriptedModelPath("vad_max"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> audio = Silence(c.samples);
    for (std::size_t i : c.loud) audio[i] = 0.9f;
    absl::StatusOr<Ranges> silences =
        d.vad->DetectSilence(audio.begin(), audio.end(), 16000, std::nullopt);
    ASSERT_TRUE(silences.ok()) << silences.status();
    EXPECT_EQ(*silences, c.silences);
  }
}

TEST(OnnxSileroVadTest, ThresholdIsStrictAndPerCall) {
  Detector d = MakeDetector(ScriptedModelPath("vad_per_sample"));
  struct Case {
    float sample;
    int expected;
  };
  // 0.4 equals the threshold and so is not speech; 0.4001 is just above it; NaN never compares
  // greater.
  for (const Case& c :
       {Case{0.4f, -1}, Case{0.4001f, 10}, Case{std::numeric_limits<float>::quiet_NaN(), -1}}) {
    std::vector<float> audio = Silence(512);
    audio[10] = c.sample;
    EXPECT_EQ(*d.vad->DetectVoiceActivity({audio, 16000}, std::nullopt), c.expected) << c.sample;
  }

  // A strict default of 0.9, which the per-call config of 0.3 overrides below.
  Detector strict = MakeDetector(ScriptedModelPath("vad_per_sample"), 0.9f);
  std::vector<float> audio = Silence(1024);
  audio[100] = 0.5f;
  audio[900] = 0.5f;
  EXPECT_EQ(*strict.vad->DetectVoiceActivity({audio, 16000}, std::nullopt), -1);
  const VoiceActivityDetectionConfig lenient{0.3f};
  // std::cref wraps the config in the form OptionalConfig takes.
  EXPECT_EQ(*strict.vad->DetectVoiceActivity({audio, 16000}, std::cref(lenient)), 100);
  // The 0.5 samples at 100 and 900 lie in both windows, so under 0.3 no silence remains.
  EXPECT_EQ(*strict.vad->DetectSilence(audio.begin(), audio.end(), 16000, std::cref(lenient)),
            Ranges{});
  // The call's threshold lasted for that call only.
  EXPECT_EQ(*strict.vad->DetectVoiceActivity({audio, 16000}, std::nullopt), -1);
}

TEST(OnnxSileroVadTest, EveryCallStartsFromAZeroState) {
  // Silence becomes "speech" once five windows' worth of state has built up within one call:
  // window 4 scores exactly 0.4 (not speech), window 5 scores 0.5.
  Detector d = MakeDetector(ScriptedModelPath("vad_counting"));
  // Six windows; window 5 starts at 5 × 512 = 2560, the first speech that each call reports.
  std::vector<float> audio = Silence(6 * 512);
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(*d.vad->DetectVoiceActivity({audio, 16000}, std::nullopt), 2560);
  }
  // Everything before the speech window is silent, and the speech window reaches the end of the
  // audio.
  EXPECT_EQ(*d.vad->DetectSilence(audio.begin(), audio.end(), 16000, std::nullopt),
            (Ranges{{0, 2560}}));
  // Audio split over calls is judged piece by piece: four windows never get there.
  EXPECT_EQ(*d.vad->DetectVoiceActivity({Silence(4 * 512), 16000}, std::nullopt), -1);
}

TEST(OnnxSileroVadTest, ModelsThatBreakTheContractFailAtTheFirstWindow) {
  struct Case {
    const char* model;
    std::string message;
  };
  // Each model breaks one check in Iterate: the output count, the state size, the element type.
  const Case cases[] = {
      {"vad_three_outputs", "VAD model expected 2 outputs, but got 3."},
      {"vad_short_state", "VAD model expected state size 256, but got 255."},
      {"vad_half_output", "VAD model outputs must hold 32-bit floats."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    Detector d = MakeDetector(ScriptedModelPath(c.model));
    std::vector<float> audio = Silence(2048);
    const absl::Status expected = absl::InvalidArgumentError(c.message);
    EXPECT_EQ(d.vad->DetectVoiceActivity({audio, 16000}, std::nullopt).status(), expected);
    // At 8000 Hz the failure is the same, so the checks do not depend on the window size.
    EXPECT_EQ(d.vad->DetectSilence(audio.begin(), audio.end(), 8000, std::nullopt).status(),
              expected);
    EXPECT_EQ(d.model->calls().size(), 2u);  // One window per call, then the error.
  }
}

TEST(OnnxSileroVadTest, RefusesAudioBeyondIntSamplePositions) {
  // 2^31 + 1 samples of reserved but never touched address space.
  const std::size_t count = std::size_t{1} << 31 | 1;
  const std::size_t bytes = count * sizeof(float);
  // A read-only, unreserved mapping gives a range long enough to measure without committing
  // memory; the length must be refused before any sample is read.
  void* memory =
      mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  const auto* samples = static_cast<const float*>(memory);
  // The mapped pointer is wrapped as a vector iterator so that DetectSilence can take it.
  const std::vector<float>::const_iterator begin(samples);
  Detector d = MakeDetector(ScriptedModelPath("vad_max"));
  absl::StatusOr<Ranges> silences =
      d.vad->DetectSilence(begin, begin + static_cast<std::ptrdiff_t>(count), 16000, std::nullopt);
  EXPECT_EQ(silences.status(),
            absl::InvalidArgumentError("Audio of 2147483649 samples is too long: at most "
                                       "2147483647 samples are supported."));
  // The length is refused before the lock or the model is reached.
  EXPECT_TRUE(d.model->calls().empty());
  // Unmapped only after the detector has returned, since the iterators point into this range.
  munmap(memory, bytes);
}

TEST(OnnxSileroVadTest, ConcurrentCallsRunOneAfterAnother) {
  Detector d = MakeDetector(ScriptedModelPath("vad_counting"));
  const std::vector<float> audio = Silence(6 * 512);
  constexpr int kThreads = 4;
  constexpr int kCalls = 10;
  std::vector<std::vector<int>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // -3 marks a failed call, distinct from -1 and from every sample index.
        int first = -3;
        if (t % 2 == 0) {
          absl::StatusOr<int> found = d.vad->DetectVoiceActivity({audio, 16000}, std::nullopt);
          if (found.ok()) first = *found;
        } else {
          absl::StatusOr<Ranges> silences =
              d.vad->DetectSilence(audio.begin(), audio.end(), 16000, std::nullopt);
          // The single silent range is [0, 2560), so its end matches the first speech that
          // DetectVoiceActivity reports.
          if (silences.ok() && silences->size() == 1) first = (*silences)[0].second;
        }
        results[t].push_back(first);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Every call on every thread got the single-call answer, so no call saw another call's state.
  for (const std::vector<int>& r : results) EXPECT_THAT(r, Each(2560));
  EXPECT_FALSE(d.model->overlapped());
  // Each call's windows saw the states 0, 1, ..., 5 in a row: no call ran inside another.
  const std::vector<Call> calls = d.model->calls();
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(kThreads * kCalls * 6));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The 240 records come from 40 calls of six windows each, so record i must be window i % 6 of
    // its call.
    EXPECT_EQ(calls[i].state[0], static_cast<float>(i % 6)) << i;
  }
}

// Speech from eSpeak NG's command-line program, mono at 16000 Hz.
std::vector<float> SpokenSentence(const std::string& text) {
  // The process id keeps the file name distinct when several test processes run at once.
  const std::string path =
      ::testing::TempDir() + "/vad_speech_" + std::to_string(getpid()) + ".wav";
  std::vector<std::string> args = {"espeak-ng", "-v", "en", "-w", path, text};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH for the program; a nonzero result means it could not be started.
  EXPECT_EQ(posix_spawnp(&pid, "espeak-ng", nullptr, nullptr, argv.data(), environ), 0)
      << "espeak-ng is not installed";
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  absl::StatusOr<std::tuple<std::vector<float>, int>> wav = ReadWavFile(path);
  EXPECT_TRUE(wav.ok()) << wav.status();
  // The file is removed whether or not reading succeeded.
  unlink(path.c_str());
  // The failure is already recorded; the empty vector lets callers fail on their own checks.
  if (!wav.ok()) return {};
  auto& [samples, rate] = *wav;
  // Resampling to 16000 keeps the tests' sample arithmetic fixed, whatever rate the program
  // writes.
  EXPECT_TRUE(Resample(rate, 16000, &samples).ok());
  return std::move(samples);
}

class SileroVadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Synthesized once and shared by every test in the suite; TearDownTestSuite frees it.
    speech_ = new std::vector<float>(
        SpokenSentence("The quick brown fox jumps over the lazy dog near the river bank."));
  }
  static void TearDownTestSuite() { delete speech_; }

  static std::vector<float> AfterOneSecondOfSilence(const std::vector<float>& speech) {
    // 16000 zeros are one second at 16 kHz, so the first spoken sample is at index 16000 or later.
    std::vector<float> audio = Silence(16000);
    audio.insert(audio.end(), speech.begin(), speech.end());
    return audio;
  }

  static std::vector<float>* speech_;
};
std::vector<float>* SileroVadTest::speech_ = nullptr;

TEST_F(SileroVadTest, FindsSpeechAfterASecondOfSilence) {
  ASSERT_GT(speech_->size(), 16000u);  // Over a second of speech.
  absl::StatusOr<std::unique_ptr<OnnxSileroVad>> vad =
      OnnxSileroVad::Create({}, EnvPath("VELKARA_VAD_MODEL"));
  ASSERT_TRUE(vad.ok()) << vad.status();
  const std::vector<float> audio = AfterOneSecondOfSilence(*speech_);

  // Called with the default config, which Create got as an empty brace list.
  absl::StatusOr<int> first = (*vad)->DetectVoiceActivity({audio, 16000}, std::nullopt);
  ASSERT_TRUE(first.ok()) << first.status();
  // Not before the window that holds the first spoken sample, and within the first second of it.
  EXPECT_GE(*first, 15872);
  EXPECT_LT(*first, 32000);
  // The same answer again: nothing carries over between calls.
  EXPECT_EQ(*(*vad)->DetectVoiceActivity({audio, 16000}, std::nullopt), *first);

  absl::StatusOr<Ranges> silences =
      (*vad)->DetectSilence(audio.begin(), audio.end(), 16000, std::nullopt);
  ASSERT_TRUE(silences.ok()) << silences.status();
  ASSERT_FALSE(silences->empty());
  EXPECT_EQ((*silences)[0].first, 0);
  // The first silence runs up to the start of the speech window, found by rounding the first
  // speech down to a multiple of 512.
  EXPECT_EQ((*silences)[0].second, *first / 512 * 512);
  int silent = 0;
  for (const auto& [from, to] : *silences) silent += to - from;
  EXPECT_LT(silent, static_cast<int>(audio.size()) - 8000);  // Half a second of speech at least.

  // The same at 8000 Hz.
  std::vector<float> audio_8k = audio;
  ASSERT_TRUE(Resample(16000, 8000, &audio_8k).ok());
  absl::StatusOr<int> first_8k = (*vad)->DetectVoiceActivity({audio_8k, 8000}, std::nullopt);
  ASSERT_TRUE(first_8k.ok()) << first_8k.status();
  // At 8 kHz the second of silence is 8000 samples and the windows hold 256, so 31 × 256 = 7936 is
  // the earliest window start.
  EXPECT_GE(*first_8k, 7936);
  EXPECT_LT(*first_8k, 16000);
}

TEST_F(SileroVadTest, FindsNoSpeechInSilence) {
  absl::StatusOr<std::unique_ptr<OnnxSileroVad>> vad =
      OnnxSileroVad::Create({}, EnvPath("VELKARA_VAD_MODEL"));
  ASSERT_TRUE(vad.ok()) << vad.status();
  // Two seconds of zeros, cut into 63 windows of 512 with a short last one; all of it must come
  // back as one silent range.
  const std::vector<float> audio = Silence(32000);
  EXPECT_EQ(*(*vad)->DetectVoiceActivity({audio, 16000}, std::nullopt), -1);
  EXPECT_EQ(*(*vad)->DetectSilence(audio.begin(), audio.end(), 16000, std::nullopt),
            (Ranges{{0, 32000}}));
}

}  // namespace
}  // namespace velkara::library
