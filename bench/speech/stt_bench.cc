// Local speech recognition against whisper.cpp's own transcription call, in the same run, on the
// same model file, audio and thread count:
// - BM_RecognizeSpeech: `WhisperCppClient::RecognizeSpeech` on ten seconds of 16 kHz audio, then
//   the returned stream read to its end (spectrogram, encoder, greedy decoding token by token).
// - BM_WhisperFull: `whisper_full` with greedy sampling, no timestamps, no temperature fallback and
//   no carried context, on a context loaded with the client's parameters, then its segments' text
//   read.
// Counters: "tokens" is the tokens each side decoded per call (for the client its metadata's count,
// for whisper_full the tokens of its segments; neither counts end-of-transcript), and "s_per_token"
// the time per call divided by them: the two sides choose tokens by different rules, so on a
// random-weight model they may stop after different numbers of tokens.
//
// The model is the tiny model written at start-up, which transcribes any window as the same 62 text
// tokens, so that both sides decode exactly the same tokens; the environment variable
// VELKARA_WHISPER_MODEL can name a real whisper.cpp model file instead.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "library/backends/whispercpp/headers.h"
#include "library/speech/stt/local/whisper_cpp_client.h"
#include "tools/tiny_models/tiny_whisper.h"
#include "whisper.h"

namespace {

constexpr int kSampleRate = 16000;
constexpr int kSeconds = 10;

// The model file; a tiny model written here is removed when the program ends.
class BenchModel {
 public:
  BenchModel() {
    if (const char* model = std::getenv("VELKARA_WHISPER_MODEL"); model != nullptr && *model) {
      path_ = model;
      return;
    }
    path_ = (std::filesystem::temp_directory_path() /
             ("velkara-stt-bench-" + std::to_string(getpid()) + "-tiny-whisper.bin"))
                .string();
    written_ = velkara::testing::MakeTinyWhisper(
                   path_, {.transcript_tokens = velkara::testing::kMaxTinyTranscriptTokens})
                   .ok();
    if (!written_) path_.clear();
  }
  ~BenchModel() {
    if (written_) std::filesystem::remove(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool written_ = false;
};

const std::string& ModelPath() {
  static const BenchModel model;
  return model.path();
}

// A voiced-sounding signal: a few harmonics with slow vibrato and a little noise, fixed by the
// seed.
std::vector<float> Audio() {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
  std::vector<float> audio(kSampleRate * kSeconds);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    const double t = static_cast<double>(i) / kSampleRate;
    const double f0 = 140.0 + 20.0 * std::sin(2.0 * M_PI * 3.0 * t);
    double sample = 0.0;
    for (int harmonic = 1; harmonic <= 4; ++harmonic) {
      sample += 0.1 / harmonic * std::sin(2.0 * M_PI * f0 * harmonic * t);
    }
    audio[i] = static_cast<float>(sample) + noise(random);
  }
  return audio;
}

void BM_RecognizeSpeech(benchmark::State& state) {
  absl::StatusOr<std::unique_ptr<velkara::library::WhisperCppClient>> client =
      velkara::library::WhisperCppClient::Create(ModelPath(), velkara::DeviceType::kCPU, {});
  if (!client.ok()) {
    state.SkipWithError(std::string(client.status().message()).c_str());
    return;
  }
  const std::vector<float> audio = Audio();
  std::int64_t steps = 0;
  for (auto _ : state) {
    auto stream = (*client)->RecognizeSpeech(velkara::AudioChunk{audio, kSampleRate}, std::nullopt);
    if (!stream.ok()) {
      state.SkipWithError(std::string(stream.status().message()).c_str());
      return;
    }
    std::string transcript;
    while ((*stream)->HasNext()) transcript += (*stream)->Read().value_or("");
    benchmark::DoNotOptimize(transcript);
    steps = (*stream)->GetMetadata()["metrics"]["num_chunks_recognized"].get<std::int64_t>();
  }
  state.counters["tokens"] = static_cast<double>(steps);
  state.counters["s_per_token"] =
      benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_WhisperFull(benchmark::State& state) {
  absl::StatusOr<whisper_context_params> params =
      velkara::library::whisper_cpp_internal::ContextParamsFor(velkara::DeviceType::kCPU);
  whisper_context* context =
      params.ok() ? whisper_init_from_file_with_params(ModelPath().c_str(), *params) : nullptr;
  if (context == nullptr) {
    state.SkipWithError("Failed to load the model.");
    return;
  }
  whisper_full_params full = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  full.n_threads = velkara::library::WhisperCppThreadCount(context);
  full.print_progress = false;
  full.print_realtime = false;
  full.print_timestamps = false;
  full.print_special = false;
  full.no_context = true;
  full.no_timestamps = true;
  full.temperature_inc = 0.0f;
  full.language = whisper_is_multilingual(context) ? "auto" : "en";
  const std::vector<float> audio = Audio();
  std::int64_t steps = 0;
  for (auto _ : state) {
    if (whisper_full(context, full, audio.data(), static_cast<int>(audio.size())) != 0) {
      state.SkipWithError("whisper_full failed.");
      break;
    }
    std::string transcript;
    steps = 0;
    for (int segment = 0; segment < whisper_full_n_segments(context); ++segment) {
      transcript += whisper_full_get_segment_text(context, segment);
      steps += whisper_full_n_tokens(context, segment);
    }
    benchmark::DoNotOptimize(transcript);
  }
  state.counters["tokens"] = static_cast<double>(steps);
  state.counters["s_per_token"] =
      benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
  whisper_free(context);
}

BENCHMARK(BM_RecognizeSpeech)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WhisperFull)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
