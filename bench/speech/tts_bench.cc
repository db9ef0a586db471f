// Local speech synthesis against the plainest code doing the same work, in the same run, on the
// synthetic acoustic model the tests use (whose own work is small, so what the pipeline adds
// shows):
// - BM_PipelineSynthesize: `TtsPipeline::SynthesizeSpeech` of one sentence at 24 kHz (no
//   resampling, no trimming), reading its one chunk. Reports the real-time factor ("rtf", seconds
//   of work per second of audio) and the time to first audio ("first_audio_us"), which is the whole
//   call: one chunk.
// - BM_Phonemize: the phonemiser alone on the same text, the part of the pipeline's time that is
//   eSpeak NG's.
// - BM_RawRun: a raw ONNX Runtime `Run` on the pipeline's own session of the same eight input
//   values over the same buffers, built in each call as a run on a new text must build them; with
//   argument 1 it also copies the audio and the times out into vectors the caller owns, as the
//   pipeline's chunk does. It takes the ids as made once: tokenising the wrapped phonemes, reading
//   their lip-sync phonemes into timestamps and the stream around the chunk are work the pipeline
//   does and this baseline does not.
// - BM_PhonemizeThenRawRun: the phonemiser and then BM_RawRun/1 in each call: what the pipeline
//   must do at the least, each step running in the caches the other leaves.
// The pipeline's cost beyond phonemisation is BM_PipelineSynthesize - BM_Phonemize, to set against
// BM_RawRun/1; its own bookkeeping is BM_PipelineSynthesize - BM_PhonemizeThenRawRun.
// BM_PipelineAgainstBaselines times all four in turn within each iteration and reports the two
// ratios from their medians, steady under a changing load. The
// "threads:8" forms run eight threads at once sharing one pipeline, phonemiser or session; their
// time is wall time per call of all threads together. Every benchmark reports the calling
// threads' minor page faults per call ("page_faults").
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "library/backends/onnx/onnx_model.h"
#include "library/backends/onnx/ort_environment.h"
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

std::unique_ptr<velkara::library::OnnxModel> SharedModel();

// One pipeline shared by every benchmark thread, as several TTS readers share one. Its model runs
// on the session that the raw runs use.
TtsPipeline& Pipeline() {
  static TtsPipeline* const pipeline = [] {
    absl::flat_hash_map<std::string, velkara::library::VoiceSample> samples;
    samples["Cora"] = {VoicePrompt(), kRate};
    auto created = TtsPipeline::Create(
        Settings(), SharedModel(), std::move(*velkara::library::TtsPhonemizer::Create()),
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
// model with the pipeline's options, shared by every benchmark thread and by the pipeline itself
// (see `SharedModel`), so that both sides run the same session with the same thread pools and
// arena.
struct RawModel {
  RawModel() {
    auto tokenizer = *velkara::library::TtsTokenizer::Create(kTokens);
    const std::string wrapped = std::string("aɪ wˈɔnt tə sˈeɪ. ") +
                                *Phonemizer().Phonemize(PhonemizerText()) + " ðɪs ɪz ðə stˈoːɹi.";
    const std::vector<int32_t> ids = *tokenizer->Tokenize(wrapped);
    tokens.assign(ids.begin(), ids.end());
    // The options `OrtModel::Create` sets for one operator thread on the CPU.
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetExecutionMode(ExecutionMode::ORT_PARALLEL);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_EXTENDED);
    owned_session = std::make_unique<Ort::Session>(env, kModel, options);
    session = owned_session.get();
  }

  std::vector<int64_t> tokens;
  std::vector<float> prompt = VoicePrompt();
  Ort::Env env = velkara::library::NewOrtEnvironment("bench");
  // Handed to the pipeline's model by `SharedModel`; `session` stays valid, as the pipeline is
  // never destroyed.
  std::unique_ptr<Ort::Session> owned_session;
  Ort::Session* session = nullptr;
};

RawModel& Raw() {
  static RawModel* const raw = new RawModel();
  return *raw;
}

// The pipeline's model over the raw runs' session, with the names of the model's ports in their
// order, as `OrtModel::Create` reads them.
std::unique_ptr<velkara::library::OnnxModel> SharedModel() {
  RawModel& raw = Raw();
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> input_names;
  for (std::size_t i = 0; i < raw.session->GetInputCount(); ++i) {
    input_names.push_back(raw.session->GetInputNameAllocated(i, allocator).get());
  }
  std::vector<std::string> output_names;
  for (std::size_t i = 0; i < raw.session->GetOutputCount(); ++i) {
    output_names.push_back(raw.session->GetOutputNameAllocated(i, allocator).get());
  }
  auto ort_model = std::make_unique<velkara::library::OrtModel>(
      std::move(raw.owned_session), std::move(input_names), std::move(output_names),
      velkara::library::NewOrtEnvironment("OrtModel"));
  return std::make_unique<velkara::library::OnnxModel>(
      std::move(ort_model), Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault));
}

// The raw session on one thread's own values over the shared, read-only buffers.
class RawRunner {
 public:
  RawRunner()
      : raw_(Raw()), memory_(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault)) {}

  // With `copy_out` the audio and times are also copied out of the runtime's buffers, as the
  // pipeline's chunk needs them.
  void Run(bool copy_out) {
    static const char* const kInputNames[] = {
        "tokens", "head_wrap_length", "tail_wrap_length", "voice_prompt_waveform", "alpha",
        "beta",   "diffusion_steps",  "speech_tempo"};
    static const char* const kOutputNames[] = {"waveform", "times"};
    // Built on every call over the same buffers, as a run on a new text must: the ids and the
    // settings change from one request to the next.
    std::vector<Ort::Value> inputs;
    inputs.reserve(8);
    inputs.push_back(Ort::Value::CreateTensor<int64_t>(memory_, raw_.tokens.data(),
                                                       raw_.tokens.size(), token_shape_, 2));
    inputs.push_back(Ort::Value::CreateTensor<int64_t>(memory_, &head_, 1, nullptr, 0));
    inputs.push_back(Ort::Value::CreateTensor<int64_t>(memory_, &tail_, 1, nullptr, 0));
    inputs.push_back(Ort::Value::CreateTensor<float>(memory_, raw_.prompt.data(),
                                                     raw_.prompt.size(), prompt_shape_, 2));
    inputs.push_back(Ort::Value::CreateTensor<double>(memory_, &alpha_, 1, nullptr, 0));
    inputs.push_back(Ort::Value::CreateTensor<double>(memory_, &beta_, 1, nullptr, 0));
    inputs.push_back(Ort::Value::CreateTensor<int64_t>(memory_, &steps_, 1, nullptr, 0));
    inputs.push_back(Ort::Value::CreateTensor<double>(memory_, &tempo_, 1, nullptr, 0));
    std::vector<Ort::Value> outputs = raw_.session->Run(
        Ort::RunOptions{nullptr}, kInputNames, inputs.data(), inputs.size(), kOutputNames, 2);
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

 private:
  RawModel& raw_;
  int64_t head_ = 18, tail_ = 18, steps_ = 5;
  double alpha_ = 0.3f, beta_ = 0.7f, tempo_ = 1.0f;
  const int64_t token_shape_[2] = {1, static_cast<int64_t>(raw_.tokens.size())};
  const int64_t prompt_shape_[2] = {1, static_cast<int64_t>(raw_.prompt.size())};
  Ort::MemoryInfo memory_;
};

// With `phonemize_first` each call first phonemises the text, as the pipeline does before every
// run.
void RawRunLoop(benchmark::State& state, bool copy_out, bool phonemize_first) {
  RawRunner runner;
  const velkara::library::PhonemizerInterface& phonemizer = Phonemizer();
  const double faults = ThreadPageFaults();
  for (auto _ : state) {
    if (phonemize_first) benchmark::DoNotOptimize(phonemizer.Phonemize(PhonemizerText()));
    runner.Run(copy_out);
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

double Median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The goal's figures from one run in which every iteration times, in turn, one pipeline call, the
// phonemiser alone, the raw run with its copy-out alone, and the two back to back, so that a change
// in the machine's load reaches all four alike. Medians in microseconds, and the two ratios:
// "beyond_phonemisation" = (pipeline - phonemiser) / raw run, "over_back_to_back" = pipeline /
// phonemiser-then-raw-run.
void BM_PipelineAgainstBaselines(benchmark::State& state) {
  TtsPipeline& pipeline = Pipeline();
  const velkara::library::PhonemizerInterface& phonemizer = Phonemizer();
  RawRunner runner;
  using Clock = std::chrono::steady_clock;
  std::vector<double> times[4];
  auto timed = [&](int which, auto&& work) {
    const auto start = Clock::now();
    work();
    times[which].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  };
  for (auto _ : state) {
    timed(0, [&] {
      auto stream =
          pipeline.SynthesizeSpeech({"Cora", std::nullopt}, {kText, std::nullopt}, std::nullopt);
      if (!stream.ok()) return;
      benchmark::DoNotOptimize((*stream)->Read());
    });
    timed(1, [&] { benchmark::DoNotOptimize(phonemizer.Phonemize(PhonemizerText())); });
    timed(2, [&] { runner.Run(/*copy_out=*/true); });
    timed(3, [&] {
      benchmark::DoNotOptimize(phonemizer.Phonemize(PhonemizerText()));
      runner.Run(/*copy_out=*/true);
    });
  }
  const double pipeline_us = Median(times[0]), phonemize_us = Median(times[1]),
               raw_run_us = Median(times[2]), back_to_back_us = Median(times[3]);
  state.counters["pipeline_us"] = pipeline_us;
  state.counters["phonemize_us"] = phonemize_us;
  state.counters["raw_run_us"] = raw_run_us;
  state.counters["back_to_back_us"] = back_to_back_us;
  state.counters["beyond_phonemisation"] = (pipeline_us - phonemize_us) / raw_run_us;
  state.counters["over_back_to_back"] = pipeline_us / back_to_back_us;
}
BENCHMARK(BM_PipelineAgainstBaselines)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
