// Speech foundations against the plainest code doing the same work, in the same run:
// - BM_VadDetector / BM_VadRawRun: voice-activity detection over 64 windows of 512 samples with the
//   real Silero model, through `OnnxSileroVad::DetectVoiceActivity` and through a raw ONNX Runtime
//   `Run` loop on the same buffers (one session with the same options; the window copied into a
//   bound buffer, the state carried over, the probability compared). The threshold is above any
//   probability so both sides run every window. Items are windows. The argument is the number of
//   operator threads; 0 means one per hardware thread, as the model factory sets it.
// - BM_Resample / BM_PlainResample: linear-interpolation resampling of ten seconds of audio from
//   48 kHz and from 24 kHz to 16 kHz through `Resample` and through a plain loop. Items are input
//   samples.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "library/backends/onnx/onnx_model.h"
#include "library/backends/onnx/ort_environment.h"
#include "library/common/audio_utils.h"
#include "library/speech/vad/local/onnx_silero_vad.h"
#include "onnxruntime_cxx_api.h"

namespace {

constexpr int kVadRate = 16000;
constexpr std::size_t kWindow = 512;
constexpr std::size_t kWindows = 64;
constexpr float kNeverSpeech = 2.0f;

// A tone with a little noise, fixed by the seed.
std::vector<float> Audio(std::size_t samples, int sample_rate) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
  std::vector<float> audio(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    audio[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * i / sample_rate) + noise(random);
  }
  return audio;
}

// Operator threads: the argument, or one per hardware thread (what the model factory gives) for 0.
int Threads(const benchmark::State& state) {
  return state.range(0) > 0 ? static_cast<int>(state.range(0))
                            : static_cast<int>(std::thread::hardware_concurrency());
}

void BM_VadDetector(benchmark::State& state) {
  absl::StatusOr<std::unique_ptr<velkara::library::OnnxModel>> model =
      velkara::library::OnnxModel::Create(VELKARA_VAD_MODEL, Threads(state),
                                          velkara::DeviceType::kCPU);
  if (!model.ok()) {
    state.SkipWithError(std::string(model.status().message()).c_str());
    return;
  }
  auto vad = std::make_unique<velkara::library::OnnxSileroVad>(
      std::move(*model), velkara::VoiceActivityDetectionConfig{kNeverSpeech});
  const velkara::AudioChunk audio{Audio(kWindow * kWindows, kVadRate), kVadRate};
  for (auto _ : state) {
    absl::StatusOr<int> first = vad->DetectVoiceActivity(audio, std::nullopt);
    if (!first.ok() || *first != -1) state.SkipWithError("unexpected detection result");
    benchmark::DoNotOptimize(first);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kWindows));
}
BENCHMARK(BM_VadDetector)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_VadRawRun(benchmark::State& state) {
  // The session the detector's model layer builds.
  Ort::Env env = velkara::library::NewOrtEnvironment("bench");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(Threads(state));
  options.SetExecutionMode(ExecutionMode::ORT_PARALLEL);
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_EXTENDED);
  Ort::Session session(env, VELKARA_VAD_MODEL, options);
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

  const std::vector<float> audio = Audio(kWindow * kWindows, kVadRate);
  std::vector<float> window(kWindow);
  std::vector<float> recurrent(256);
  std::int64_t rate = kVadRate;
  const std::int64_t window_shape[] = {1, static_cast<std::int64_t>(kWindow)};
  const std::int64_t state_shape[] = {2, 1, 128};
  const std::int64_t rate_shape[] = {1};
  Ort::Value inputs[] = {
      Ort::Value::CreateTensor<float>(memory, window.data(), window.size(), window_shape, 2),
      Ort::Value::CreateTensor<float>(memory, recurrent.data(), recurrent.size(), state_shape, 3),
      Ort::Value::CreateTensor<std::int64_t>(memory, &rate, 1, rate_shape, 1)};
  const char* input_names[] = {"input", "state", "sr"};
  const char* output_names[] = {"output", "stateN"};

  for (auto _ : state) {
    std::fill(recurrent.begin(), recurrent.end(), 0.0f);
    int first = -1;
    for (std::size_t k = 0; k < kWindows && first == -1; ++k) {
      std::memcpy(window.data(), audio.data() + k * kWindow, kWindow * sizeof(float));
      std::vector<Ort::Value> outputs =
          session.Run(Ort::RunOptions{nullptr}, input_names, inputs, 3, output_names, 2);
      const float* next = outputs[1].GetTensorData<float>();
      std::copy(next, next + recurrent.size(), recurrent.begin());
      const float* probability = outputs[0].GetTensorData<float>();
      const std::size_t count = outputs[0].GetTensorTypeAndShapeInfo().GetElementCount();
      for (std::size_t i = 0; i < count; ++i) {
        if (probability[i] > kNeverSpeech) {
          first = static_cast<int>(k * kWindow + i);
          break;
        }
      }
    }
    if (first != -1) state.SkipWithError("unexpected detection result");
    benchmark::DoNotOptimize(first);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kWindows));
}
BENCHMARK(BM_VadRawRun)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same interpolation written out as a loop over a copy, replacing the waveform.
void PlainResample(int from, int to, std::vector<float>* waveform) {
  const std::vector<float>& x = *waveform;
  const double ratio = static_cast<double>(from) / to;
  const auto m = static_cast<std::int32_t>(static_cast<double>(x.size()) / ratio);
  std::vector<float> y(m);
  for (std::int32_t i = 0; i < m; ++i) {
    const double p = i * ratio;
    const auto k = static_cast<std::size_t>(p);
    const auto f = static_cast<float>(p - static_cast<double>(k));
    const std::size_t k2 = std::min(k + 1, x.size() - 1);
    y[i] = x[k2] * f + (1.0f - f) * x[k];
  }
  *waveform = std::move(y);
}

template <bool kOurs>
void BM_ResampleTo16k(benchmark::State& state) {
  const int from = static_cast<int>(state.range(0));
  const std::vector<float> input = Audio(static_cast<std::size_t>(from) * 10, from);
  std::vector<float> waveform;
  for (auto _ : state) {
    state.PauseTiming();
    waveform = input;
    state.ResumeTiming();
    if constexpr (kOurs) {
      if (!velkara::Resample(from, 16000, &waveform).ok()) state.SkipWithError("Resample failed");
    } else {
      PlainResample(from, 16000, &waveform);
    }
    benchmark::DoNotOptimize(waveform.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_ResampleTo16k<true>)
    ->Name("BM_Resample")
    ->Arg(48000)
    ->Arg(24000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResampleTo16k<false>)
    ->Name("BM_PlainResample")
    ->Arg(48000)
    ->Arg(24000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
