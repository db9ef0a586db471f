// Local speech synthesis against the plainest code doing the same work, in the same run, on the
// synthetic acoustic model the tests use (whose own work is small, so what the pipeline adds
// shows):
// - BM_PipelineSynthesize: `TtsPipeline::SynthesizeSpeech` of one sentence at 24 kHz (no
//   resampling, no trimming), reading its one chunk. Reports the real-time factor (seconds of work
//   per second of audio) and the time to first audio, which is the whole call: one chunk.
// - BM_Phonemize: the phonemiser alone on the same text, the part of the pipeline's time that is
//   eSpeak NG's.
// - BM_RawRun: a raw ONNX Runtime `Run` of the same model with the same session options on the
//   same eight input tensors, built once outside the loop; with argument 1 it also copies the audio
//   and the times out into vectors the caller owns, as the pipeline's chunk does.
// The pipeline's own cost is BM_PipelineSynthesize - BM_Phonemize - BM_RawRun. With ->Threads(8),
// eight threads synthesise through one pipeline at once.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "library/core/local_model/onnx_model.h"
#include "library/speech/tts/local/tokenizer.h"
#include "library/speech/tts/local/tts_normalizer.h"
#include "library/speech/tts/local/tts_phonemizer.h"
#include "library/speech/tts/local/tts_pipeline.h"
#include "library/speech/tts/voice_samples/voice_samples.h"
#include "onnxruntime_cxx_api.h"

namespace {

using velkara::library::TtsPipeline;

constexpr char kText[] = "The quick brown fox jumps over the lazy dog.";
constexpr char kModel[] = VELKARA_TTS_FIXTURES "/tts_model.onnx";
constexpr char kTokens[] = VELKARA_TTS_FIXTURES "/tokens.json";
constexpr int kRate = 24000;

velkara::VelkaraSpeechSynthesisConfig Settings() {
  velkara::VelkaraSpeechSynthesisConfig config;
  config.postprocessing.sample_rate = kRate;
  config.inference = {0.3f, 0.7f, 5, 1.0f};
  return config;
}

std::vector<float> VoicePrompt() { return std::vector<float>(kRate, 0.1f); }

// One pipeline shared by every benchmark thread, as several TTS readers share one.
TtsPipeline& Pipeline() {
  static TtsPipeline* const pipeline = [] {
    absl::flat_hash_map<std::string, velkara::library::VoiceSample> samples;
    samples["Cora"] = {VoicePrompt(), kRate};
    auto model = velkara::library::OnnxModel::Create(kModel, 1, velkara::DeviceType::kCPU);
    auto created = TtsPipeline::Create(
        Settings(), std::move(*model), std::move(*velkara::library::TtsPhonemizer::Create()),
        std::move(*velkara::library::TtsTokenizer::Create(kTokens)),
        std::move(*velkara::library::TtsNormalizer::Create()),
        std::make_unique<velkara::library::VoiceSampleStore>(std::move(samples)),
        velkara::library::Language::English());
    return created->release();
  }();
  return *pipeline;
}

void BM_PipelineSynthesize(benchmark::State& state) {
  TtsPipeline& pipeline = Pipeline();
  double audio_seconds = 0;
  for (auto _ : state) {
    auto stream =
        pipeline.SynthesizeSpeech({"Cora", std::nullopt}, {kText, std::nullopt}, std::nullopt);
    if (!stream.ok()) {
      state.SkipWithError(std::string(stream.status().message()).c_str());
      return;
    }
    absl::StatusOr<velkara::SpeechChunk> chunk = (*stream)->Read();
    audio_seconds += static_cast<double>(chunk->waveform.size()) / kRate;
    benchmark::DoNotOptimize(chunk);
  }
  state.counters["audio_s_per_call"] =
      benchmark::Counter(audio_seconds / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PipelineSynthesize)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PipelineSynthesize)->Threads(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Phonemize(benchmark::State& state) {
  auto phonemizer = *velkara::library::TtsPhonemizer::Create();
  const std::string text = std::string(kText) + "...";
  for (auto _ : state) benchmark::DoNotOptimize(phonemizer->Phonemize(text));
}
BENCHMARK(BM_Phonemize)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawRun(benchmark::State& state) {
  // The ids the pipeline gives the model for the same text.
  auto phonemizer = *velkara::library::TtsPhonemizer::Create();
  auto tokenizer = *velkara::library::TtsTokenizer::Create(kTokens);
  const std::string wrapped = std::string("aɪ wˈɔnt tə sˈeɪ. ") +
                              *phonemizer->Phonemize(std::string(kText) + "...") +
                              " ðɪs ɪz ðə stˈoːɹi.";
  const std::vector<int32_t> ids = *tokenizer->Tokenize(wrapped);
  std::vector<int64_t> tokens(ids.begin(), ids.end());
  std::vector<float> prompt = VoicePrompt();
  int64_t head = 18, tail = 18, steps = 5;
  double alpha = 0.3f, beta = 0.7f, tempo = 1.0f;

  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  options.SetExecutionMode(ExecutionMode::ORT_PARALLEL);
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_EXTENDED);
  Ort::Session session(env, kModel, options);
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t token_shape[] = {1, static_cast<int64_t>(tokens.size())};
  const int64_t prompt_shape[] = {1, static_cast<int64_t>(prompt.size())};
  std::vector<Ort::Value> inputs;
  inputs.push_back(
      Ort::Value::CreateTensor<int64_t>(memory, tokens.data(), tokens.size(), token_shape, 2));
  inputs.push_back(Ort::Value::CreateTensor<int64_t>(memory, &head, 1, nullptr, 0));
  inputs.push_back(Ort::Value::CreateTensor<int64_t>(memory, &tail, 1, nullptr, 0));
  inputs.push_back(
      Ort::Value::CreateTensor<float>(memory, prompt.data(), prompt.size(), prompt_shape, 2));
  inputs.push_back(Ort::Value::CreateTensor<double>(memory, &alpha, 1, nullptr, 0));
  inputs.push_back(Ort::Value::CreateTensor<double>(memory, &beta, 1, nullptr, 0));
  inputs.push_back(Ort::Value::CreateTensor<int64_t>(memory, &steps, 1, nullptr, 0));
  inputs.push_back(Ort::Value::CreateTensor<double>(memory, &tempo, 1, nullptr, 0));
  const char* input_names[] = {
      "tokens", "head_wrap_length", "tail_wrap_length", "voice_prompt_waveform", "alpha",
      "beta",   "diffusion_steps",  "speech_tempo"};
  const char* output_names[] = {"waveform", "times"};
  const bool copy_out = state.range(0) != 0;
  for (auto _ : state) {
    std::vector<Ort::Value> outputs = session.Run(Ort::RunOptions{nullptr}, input_names,
                                                  inputs.data(), inputs.size(), output_names, 2);
    if (copy_out) {
      // What a caller must do to keep the audio after the outputs are released.
      const float* audio = outputs[0].GetTensorData<float>();
      const float* times = outputs[1].GetTensorData<float>();
      std::vector<float> waveform(audio,
                                  audio + outputs[0].GetTensorTypeAndShapeInfo().GetElementCount());
      std::vector<float> starts(times,
                                times + outputs[1].GetTensorTypeAndShapeInfo().GetElementCount());
      benchmark::DoNotOptimize(waveform);
      benchmark::DoNotOptimize(starts);
    }
    benchmark::DoNotOptimize(outputs);
  }
}
// Argument 1: the audio and times are also copied out of the runtime's buffers.
BENCHMARK(BM_RawRun)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
