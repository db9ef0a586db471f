// Local speech synthesis against the plainest code doing the same work, in the same run, on the
// synthetic acoustic model the tests use (whose own work is small, so what the pipeline adds
// shows):
// - BM_PipelineSynthesize: `TtsPipeline::SynthesizeSpeech` of one sentence at 24 kHz (no
//   resampling, no trimming), reading its one chunk. Reports the real-time factor ("rtf", seconds
//   of work per second of audio) and the time to first audio ("first_audio_us"), which is the whole
//   call: one chunk.
// - BM_Phonemize: the phonemiser alone on the same text, the part of the pipeline's time that is
//   eSpeak NG's.
// - BM_RawRun: a raw ONNX Runtime `Run` of the same model with the same session options on the
//   same eight input tensors, built once outside the loop; with argument 1 it also copies the audio
//   and the times out into vectors the caller owns, as the pipeline's chunk does.
// - BM_PhonemizeThenRawRun: the phonemiser and then BM_RawRun/1 in each call: what the pipeline
//   must do at the least, each step running in the caches the other leaves.
// The pipeline's cost beyond phonemisation is BM_PipelineSynthesize - BM_Phonemize, to set against
// BM_RawRun/1; its own bookkeeping is BM_PipelineSynthesize - BM_PhonemizeThenRawRun. The
// "threads:8" forms run eight threads at once sharing one pipeline, phonemiser or session; their
// time is wall time per call of all threads together. Every benchmark reports the calling
// threads' minor page faults per call ("page_faults").
#include <sys/resource.h>

#include <chrono>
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

// Minor page faults of the calling thread so far; the model runs on the calling thread.
double ThreadPageFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_minflt);
}

// Summed over the threads and divided by all their calls.
void ReportPageFaults(benchmark::State& state, double before) {
  state.counters["page_faults"] =
      benchmark::Counter(ThreadPageFaults() - before, benchmark::Counter::kAvgIterations);
}

void BM_PipelineSynthesize(benchmark::State& state) {
  TtsPipeline& pipeline = Pipeline();
  double audio_seconds = 0;
  double call_seconds = 0;
  const double faults = ThreadPageFaults();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto stream =
        pipeline.SynthesizeSpeech({"Cora", std::nullopt}, {kText, std::nullopt}, std::nullopt);
    if (!stream.ok()) {
      state.SkipWithError(std::string(stream.status().message()).c_str());
      return;
    }
    absl::StatusOr<velkara::SpeechChunk> chunk = (*stream)->Read();
    call_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!chunk.ok()) {
      state.SkipWithError(std::string(chunk.status().message()).c_str());
      return;
    }
    audio_seconds += static_cast<double>(chunk->waveform.size()) / kRate;
    benchmark::DoNotOptimize(chunk);
  }
  ReportPageFaults(state, faults);
  state.counters["audio_s_per_call"] =
      benchmark::Counter(audio_seconds, benchmark::Counter::kAvgIterations);
  state.counters["first_audio_us"] =
      benchmark::Counter(call_seconds * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["rtf"] = benchmark::Counter(audio_seconds > 0 ? call_seconds / audio_seconds : 0,
                                             benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_PipelineSynthesize)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PipelineSynthesize)->Threads(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

const std::string& PhonemizerText() {
  static const std::string* const text = new std::string(std::string(kText) + "...");
  return *text;
}

// One phonemiser shared by every benchmark thread, as the pipeline's is.
const velkara::library::PhonemizerInterface& Phonemizer() {
  static const velkara::library::PhonemizerInterface* const phonemizer =
      velkara::library::TtsPhonemizer::Create()->release();
  return *phonemizer;
}

void BM_Phonemize(benchmark::State& state) {
  const velkara::library::PhonemizerInterface& phonemizer = Phonemizer();
  const double faults = ThreadPageFaults();
  for (auto _ : state) benchmark::DoNotOptimize(phonemizer.Phonemize(PhonemizerText()));
  ReportPageFaults(state, faults);
}
BENCHMARK(BM_Phonemize)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Phonemize)->Threads(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The model's inputs for the benchmark's text, as the pipeline builds them, and one session of the
// model with the pipeline's options, shared by every benchmark thread.
struct RawModel {
  RawModel() {
    auto tokenizer = *velkara::library::TtsTokenizer::Create(kTokens);
    const std::string wrapped = std::string("aɪ wˈɔnt tə sˈeɪ. ") +
                                *Phonemizer().Phonemize(PhonemizerText()) + " ðɪs ɪz ðə stˈoːɹi.";
    const std::vector<int32_t> ids = *tokenizer->Tokenize(wrapped);
    tokens.assign(ids.begin(), ids.end());
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetExecutionMode(ExecutionMode::ORT_PARALLEL);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_EXTENDED);
    session = Ort::Session(env, kModel, options);
  }

  std::vector<int64_t> tokens;
  std::vector<float> prompt = VoicePrompt();
  Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "bench"};
  Ort::Session session{nullptr};
};

RawModel& Raw() {
  static RawModel* const raw = new RawModel();
  return *raw;
}

// Runs the raw session on this thread's own values over the shared, read-only buffers. With
// `copy_out` the audio and times are also copied out of the runtime's buffers, as the pipeline's
// chunk needs them; with `phonemize_first` each call first phonemises the text, as the pipeline
// does before every run.
void RawRunLoop(benchmark::State& state, bool copy_out, bool phonemize_first) {
  RawModel& raw = Raw();
  int64_t head = 18, tail = 18, steps = 5;
  double alpha = 0.3f, beta = 0.7f, tempo = 1.0f;
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t token_shape[] = {1, static_cast<int64_t>(raw.tokens.size())};
  const int64_t prompt_shape[] = {1, static_cast<int64_t>(raw.prompt.size())};
  std::vector<Ort::Value> inputs;
  inputs.push_back(Ort::Value::CreateTensor<int64_t>(memory, raw.tokens.data(), raw.tokens.size(),
                                                     token_shape, 2));
  inputs.push_back(Ort::Value::CreateTensor<int64_t>(memory, &head, 1, nullptr, 0));
  inputs.push_back(Ort::Value::CreateTensor<int64_t>(memory, &tail, 1, nullptr, 0));
  inputs.push_back(Ort::Value::CreateTensor<float>(memory, raw.prompt.data(), raw.prompt.size(),
                                                   prompt_shape, 2));
  inputs.push_back(Ort::Value::CreateTensor<double>(memory, &alpha, 1, nullptr, 0));
  inputs.push_back(Ort::Value::CreateTensor<double>(memory, &beta, 1, nullptr, 0));
  inputs.push_back(Ort::Value::CreateTensor<int64_t>(memory, &steps, 1, nullptr, 0));
  inputs.push_back(Ort::Value::CreateTensor<double>(memory, &tempo, 1, nullptr, 0));
  const char* input_names[] = {
      "tokens", "head_wrap_length", "tail_wrap_length", "voice_prompt_waveform", "alpha",
      "beta",   "diffusion_steps",  "speech_tempo"};
  const char* output_names[] = {"waveform", "times"};
  const velkara::library::PhonemizerInterface& phonemizer = Phonemizer();
  const double faults = ThreadPageFaults();
  for (auto _ : state) {
    if (phonemize_first) benchmark::DoNotOptimize(phonemizer.Phonemize(PhonemizerText()));
    std::vector<Ort::Value> outputs = raw.session.Run(
        Ort::RunOptions{nullptr}, input_names, inputs.data(), inputs.size(), output_names, 2);
    if (copy_out) {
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
  ReportPageFaults(state, faults);
}

void BM_RawRun(benchmark::State& state) {
  RawRunLoop(state, /*copy_out=*/state.range(0) != 0, /*phonemize_first=*/false);
}
// Argument 1: the audio and times are also copied out of the runtime's buffers.
BENCHMARK(BM_RawRun)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawRun)->Arg(1)->Threads(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The two steps back to back, as the pipeline runs them, with nothing of its own in between: the
// caches each step finds after the other are part of this figure, as they are of the pipeline's.
void BM_PhonemizeThenRawRun(benchmark::State& state) {
  RawRunLoop(state, /*copy_out=*/true, /*phonemize_first=*/true);
}
BENCHMARK(BM_PhonemizeThenRawRun)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PhonemizeThenRawRun)->Threads(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
