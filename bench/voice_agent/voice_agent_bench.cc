// Time from `Execute` to the first audio of the voice agent's graph, against the plainest baseline
// doing the same work in the same iteration: the raw primitives called one after another.
//
// Bare graph (vad -> stt -> context -> messages -> chat -> sentences -> tts) against the sum of:
// voice-activity detection (start and end of the utterance), recognition read to its end, the chat
// generation through a sentence stream to the first sentence, and the synthesis of that sentence.
// Full graph against that sum plus the slowest of its parallel branches' primitives (safety check,
// intent match, knowledge and memory retrieval); the goal state machine has no primitive call of
// its own to time and is left out of the baseline.
//
// Counters: graph_ms and baseline_ms per iteration, and ratio = graph / baseline (goal: <= 1.1).
//
// Turn against the libraries: BM_TurnAgainstRawLibraries times, in the same run and alternating
// which goes first, the bare graph's turn stage by stage and the same steps called on the
// third-party libraries directly, on the same models and line: ONNX Runtime on the VAD model (the
// start of speech, then every window after it for the end), `whisper_full_with_state` on a kept
// state, llama.cpp decoding the templated prompt and then greedy tokens, each decoded when the
// sentence splitter asks for it, up to the first sentence, and eSpeak NG's phonemes, the acoustic
// model's tokens and an ONNX Runtime run for that sentence. Sessions, contexts and states are made
// once, with the library's options and thread counts. Counters are medians in milliseconds per
// stage, graph ("g_") beside raw ("r_"): vad (the cut), stt (recognition), token (recognition's end
// to the chat's first token, the parallel branches of the full graph are absent in both), audio
// (first token to first audio: the sentence's other tokens, its cut and its synthesis), turn, and
// the ratios turn_ratio and stt_ratio (goals <= 1.2 and <= 1.1).
//
// Conversations: 1, 10 and 100 conversations at once on one executor (bare graph, 4 workers)
// against the plain program running the same primitives per conversation on a minimal pool of 4
// workers, both read by 4 host threads and both handed every conversation's line at the start:
// threads and memory the round added at its peak, time to the first audio (median, 99th
// percentile), after one untimed round of each side; and what the process holds once the rounds
// have ended (end_heap_mb, end_rss_mb) and once the recognition states have stayed idle past the
// client's idle time (idle_heap_mb, idle_rss_mb), and the recognition states made by the warm-up
// (stt_states_warmup) and per timed round (stt_states_per_round). Short run: voice_agent_bench
// --benchmark_filter=Conversations --benchmark_min_time=0.01 (one round per count)
// Test models by default; real ones through the environment: VELKARA_BENCH_LLM (GGUF file or
// model folder), VELKARA_BENCH_WHISPER, VELKARA_BENCH_EMBEDDER.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "bench/conversation_rounds.h"
#include "bench/executors/mini_pool.h"
#include "bench/voice_agent/first_audio.h"
#include "benchmark/benchmark.h"
#include "examples/voice_agent/audio_files.h"
#include "examples/voice_agent/demo_models.h"
#include "examples/voice_agent/vad_node.h"
#include "examples/voice_agent/voice_agent_graph.h"
#include "examples/voice_agent/voice_session.h"
#include "examples/voice_agent/voice_turn.h"
#include "graphs/executors/execution_id.h"
#include "graphs/executors/graph_executor_factory.h"
#include "graphs/schema/data_stream.h"
#include "library/backends/llamacpp/headers.h"
#include "library/backends/onnx/ort_environment.h"
#include "library/backends/whispercpp/headers.h"
#include "library/common/audio_utils.h"
#include "library/core/blocking_stream.h"
#include "library/core/text_processing/sentence_stream.h"
#include "library/speech/stt/local/whisper_cpp_client.h"
#include "library/speech/tts/local/tokenizer.h"
#include "library/speech/tts/local/tts_phonemizer.h"
#include "library/speech/tts/voice_samples/voice_samples.h"
#include "llama.h"
#include "onnxruntime_cxx_api.h"
#include "whisper.h"

namespace velkara::examples {
namespace {

using Ms = std::chrono::duration<double, std::milli>;

std::string FromEnv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// Models, the player's line and the agent's settings, made once for every benchmark.
struct Setup {
  std::string dir;
  DemoModelPaths paths;
  DemoModels demo;
  AudioChunk line;
  VoiceAgentOptions options;
  std::string transcript;

  static Setup& Get() {
    static Setup* setup = [] {
      auto* made = new Setup;
      const std::string dir = (std::filesystem::temp_directory_path() /
                               ("voice_agent_bench_" + std::to_string(getpid())))
                                  .string();
      std::filesystem::create_directories(dir);
      made->dir = dir;
      DemoModelPaths& paths = made->paths;
      paths.llm = FromEnv("VELKARA_BENCH_LLM");
      paths.whisper = FromEnv("VELKARA_BENCH_WHISPER");
      paths.embedder = FromEnv("VELKARA_BENCH_EMBEDDER");
      made->demo = LoadDemoModels(paths, dir).value();
      made->line = SpeakLine("Hello there, how are you today?", dir, 1.0).value();
      made->options.generation.max_new_tokens = 16;
      // Greedy, so that both paths generate the same reply and speak the same first sentence.
      made->options.generation.temperature = 0.0f;
      return made;
    }();
    return *setup;
  }
};

// One graph turn on `line`, cancelled once its first audio is read unless `to_end`; `*start` is
// when it was executed.
TurnRecord GraphTurn(graphs::ExecutorInterface& executor, const AudioChunk& line, bool to_end,
                     Clock::time_point* start) {
  TurnObserver observer;
  observer.on_sentence = [to_end](const graphs::TTSOutput&) { return to_end; };
  *start = Clock::now();
  return RunTurn(executor, std::make_shared<graphs::Audio>(line.data, line.sample_rate),
                 GenerateExecutionId(), observer);
}

// The graph's time to the first audio; the turn is cancelled once it is read.
double GraphToFirstAudio(graphs::ExecutorInterface& executor, const AudioChunk& line) {
  Clock::time_point start;
  const TurnRecord turn = GraphTurn(executor, line, /*to_end=*/false, &start);
  if (!turn.first_audio.has_value()) return -1.0;
  return Ms(*turn.first_audio - start).count();
}

// The same work as the bare graph's path, primitive by primitive; returns the transcript too.
// `line`, when given, is the conversation's own copy of the player's line, taken over here as an
// execution takes over its input; otherwise the setup's line is copied.
double PrimitivesToFirstAudio(Setup& setup, std::string* transcript,
                              const std::function<void()>& on_first_audio = nullptr,
                              AudioChunk* line = nullptr) {
  const VoiceAgentModels& models = setup.demo.models;
  const Clock::time_point start = Clock::now();
  AudioChunk chunk = line != nullptr ? std::move(*line) : setup.line;
  benchmark::DoNotOptimize(Resample(chunk.sample_rate, kUtteranceSampleRate, &chunk.data));
  chunk.sample_rate = kUtteranceSampleRate;
  const int first = models.vad->DetectVoiceActivity(chunk, std::nullopt).value();
  const auto silences = models.vad
                            ->DetectSilence(chunk.data.cbegin() + first, chunk.data.cend(),
                                            kUtteranceSampleRate, std::nullopt)
                            .value();
  size_t end = chunk.data.size();
  const int min_silence = kUtteranceSampleRate * kEndOfUtteranceSilence.count() / 1000;
  for (const auto& [from, to] : silences) {
    if (from > 0 && to - from >= min_silence) {
      end = static_cast<size_t>(first + from);
      break;
    }
  }
  AudioChunk utterance{
      .data = std::vector<float>(chunk.data.begin() + first, chunk.data.begin() + end),
      .sample_rate = kUtteranceSampleRate};
  auto pieces = models.stt->RecognizeSpeech(std::move(utterance), std::nullopt).value();
  std::string text;
  while (pieces->HasNext()) text += pieces->Read().value();
  *transcript = text;

  const LLMInterface::Messages messages = {
      {{"role", "system"}, {"content", setup.options.system_prompt}},
      {{"role", "user"}, {"content", text}}};
  std::shared_ptr<InputStream<std::string>> tokens(
      models.llm->GenerateText(messages, std::cref(setup.options.generation)).value());
  auto sentences = SentenceStream::Create(tokens).value();
  std::string sentence;
  if (sentences->HasNext()) sentence = sentences->Read().value();
  const SpeechSynthesisConfig config = VoiceSynthesisConfig();
  Voice voice;
  voice.speaker_id = setup.demo.speaker;
  SpeechSynthesisInput input;
  input.text = sentence;
  auto speech = models.tts->SynthesizeSpeech(voice, input, std::cref(config)).value();
  if (speech->HasNext()) benchmark::DoNotOptimize(speech->Read());
  const double ms = Ms(Clock::now() - start).count();
  if (on_first_audio) on_first_audio();
  // The rest of the reply is dropped, as the cancelled graph turn drops it.
  return ms;
}

// The slowest branch primitive of the full graph on `transcript`.
double SlowestBranch(Setup& setup, const std::string& transcript) {
  const VoiceAgentModels& models = setup.demo.models;
  const std::vector<Event> events = {AgentSpeech{"Player", transcript}};
  const MemorySnapshot snapshot;
  double slowest = 0.0;
  const auto timed = [&slowest](auto call) {
    const Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(call());
    slowest = std::max(slowest, Ms(Clock::now() - start).count());
  };
  timed([&] { return models.safety->CheckSafety({transcript}, std::nullopt).ok(); });
  timed([&] { return models.intents->MatchIntents({transcript}, std::nullopt).ok(); });
  timed([&] {
    return models.knowledge->GetKnowledge({.knowledge_ids = models.knowledge_ids, .events = events})
        .ok();
  });
  timed([&] { return models.memory->GetMemory({events, snapshot}).ok(); });
  return slowest;
}

void Compare(benchmark::State& state, bool bare) {
  Setup& setup = Setup::Get();
  VoiceAgentModels models = setup.demo.models;
  auto session = std::make_shared<VoiceSession>("Player", "Velkara");
  models.session = session;
  VoiceAgentOptions options = setup.options;
  options.bare = bare;
  std::unique_ptr<graphs::ExecutorInterface> executor =
      graphs::GraphExecutorFactory::Create(BuildVoiceAgentGraph(models, options).value(),
                                           graphs::GraphExecutorConfig::WithFixedWorkers(4));
  executor->Start();
  // One untimed turn each way first: the first call of every model pays for its warm-up.
  {
    std::string transcript;
    GraphToFirstAudio(*executor, setup.line);
    PrimitivesToFirstAudio(setup, &transcript);
  }
  double graph_total = 0.0;
  double baseline_total = 0.0;
  for (auto _ : state) {
    const double graph = GraphToFirstAudio(*executor, setup.line);
    std::string transcript;
    double baseline = PrimitivesToFirstAudio(setup, &transcript);
    if (!bare) baseline += SlowestBranch(setup, transcript);
    if (graph < 0) {
      state.SkipWithError("The graph spoke nothing.");
      break;
    }
    graph_total += graph;
    baseline_total += baseline;
    state.SetIterationTime(graph / 1000.0);
  }
  executor->Stop();
  const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["graph_ms"] = graph_total / n;
  state.counters["baseline_ms"] = baseline_total / n;
  state.counters["ratio"] = baseline_total > 0 ? graph_total / baseline_total : 0.0;
}

void BM_BareGraphToFirstAudio(benchmark::State& state) { Compare(state, /*bare=*/true); }
void BM_FullGraphToFirstAudio(benchmark::State& state) { Compare(state, /*bare=*/false); }

BENCHMARK(BM_BareGraphToFirstAudio)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_FullGraphToFirstAudio)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// ----- The turn against the third-party libraries called directly.

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// Milliseconds of one turn's stages, and of the whole.
struct Stages {
  double vad = 0, stt = 0, token = 0, audio = 0;
  double turn() const { return vad + stt + token + audio; }
};

// The chat model's file: the named GGUF file, the first GGUF file of a named folder, or the test
// model the demo wrote.
std::string LlmFile(const Setup& setup) {
  namespace fs = std::filesystem;
  if (setup.paths.llm.empty()) return (fs::path(setup.dir) / "tiny_llm" / "model.gguf").string();
  if (!fs::is_directory(setup.paths.llm)) return setup.paths.llm;
  for (const auto& entry : fs::directory_iterator(setup.paths.llm)) {
    if (entry.path().extension() == ".gguf") return entry.path().string();
  }
  return "";
}

// Sessions, contexts and states made once, with the options and thread counts the library uses.
class RawTurn {
 public:
  explicit RawTurn(const Setup& setup) : setup_(setup) {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(static_cast<int>(std::thread::hardware_concurrency()));
    options.SetExecutionMode(ExecutionMode::ORT_PARALLEL);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_EXTENDED);
    vad_ = Ort::Session(env_, DefaultVadModel().c_str(), options);
    tts_ = Ort::Session(env_, DefaultAcousticModel().c_str(), options);

    const std::string whisper_path =
        setup.paths.whisper.empty()
            ? (std::filesystem::path(setup.dir) / "tiny_whisper.bin").string()
            : setup.paths.whisper;
    whisper_ = whisper_init_from_file_with_params_no_state(
        whisper_path.c_str(),
        library::whisper_cpp_internal::ContextParamsFor(DeviceType::kCPU).value());
    state_ = whisper_init_state(whisper_);
    full_ = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    full_.n_threads = library::WhisperCppThreadCount(whisper_);
    full_.print_progress = false;
    full_.print_realtime = false;
    full_.print_timestamps = false;
    full_.no_context = true;
    full_.no_timestamps = true;
    full_.temperature_inc = 0.0f;
    full_.language = whisper_is_multilingual(whisper_) ? "auto" : "en";

    llama_model_params model_params = llama_model_default_params();
    model_params.n_gpu_layers = 0;
    llm_ = llama_model_load_from_file(LlmFile(setup).c_str(), model_params);
    llama_context_params context_params = llama_context_default_params();
    context_params.n_ctx = std::min<uint32_t>(llama_model_n_ctx_train(llm_), 16384);
    context_params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
    const library::LlamaCppThreads threads =
        library::LlamaCppThreadsFor(llama_model_n_params(llm_), library::IdleProcessorCount());
    context_params.n_threads = threads.generation;
    context_params.n_threads_batch = threads.batch;
    chat_ = llama_init_from_model(llm_, context_params);

    phonemizer_ = library::TtsPhonemizer::Create().value();
    tokenizer_ =
        library::TtsTokenizer::Create(
            (std::filesystem::path(DefaultAcousticModel()).parent_path() / "tokens.json").string())
            .value();
    voices_ =
        library::VoiceSampleStore::Create((std::filesystem::path(setup.dir) / "voices").string())
            .value();
  }
  ~RawTurn() {
    llama_free(chat_);
    llama_model_free(llm_);
    whisper_free_state(state_);
    whisper_free(whisper_);
  }

  bool ready() const {
    return whisper_ != nullptr && state_ != nullptr && llm_ != nullptr && chat_ != nullptr;
  }

  // One turn on `line`; false when a library call failed.
  bool Run(const AudioChunk& line, Stages* stages) {
    const Clock::time_point start = Clock::now();
    std::vector<float> utterance;
    if (!Cut(line, &utterance)) return false;
    const Clock::time_point cut = Clock::now();
    if (whisper_full_with_state(whisper_, state_, full_, utterance.data(),
                                static_cast<int>(utterance.size())) != 0) {
      return false;
    }
    std::string transcript;
    for (int i = 0; i < whisper_full_n_segments_from_state(state_); ++i) {
      transcript += whisper_full_get_segment_text_from_state(state_, i);
    }
    const Clock::time_point heard = Clock::now();
    Clock::time_point first_token;
    std::string sentence;
    if (!FirstSentence(transcript, &first_token, &sentence)) return false;
    if (!Speak(sentence)) return false;
    const Clock::time_point spoken = Clock::now();
    stages->vad = Ms(cut - start).count();
    stages->stt = Ms(heard - cut).count();
    stages->token = Ms(first_token - heard).count();
    stages->audio = Ms(spoken - first_token).count();
    return true;
  }

 private:
  // The utterance as the VAD node cuts it: brought to 16 kHz, from the first window holding speech
  // to the first long enough silence after it, found from a fresh recurrent state.
  bool Cut(const AudioChunk& line, std::vector<float>* utterance) {
    std::vector<float> audio = line.data;
    if (!Resample(line.sample_rate, kUtteranceSampleRate, &audio).ok()) return false;
    const float threshold = VoiceActivityDetectionConfig{}.speech_threshold;
    // The first speech sample of [from, audio's end), or -1; `on_window` sees every window's
    // answer.
    const auto scan = [&](std::size_t from,
                          const std::function<bool(int, std::size_t, std::size_t)>& on_window) {
      std::fill(recurrent_.begin(), recurrent_.end(), 0.0f);
      for (std::size_t at = from; at < audio.size(); at += kVadWindow) {
        const std::size_t stop = std::min(audio.size(), at + kVadWindow);
        std::fill(std::copy(audio.begin() + at, audio.begin() + stop, window_.begin()),
                  window_.end(), 0.0f);
        std::vector<Ort::Value> outputs =
            vad_.Run(Ort::RunOptions{nullptr}, kVadInputs, vad_inputs_, 3, kVadOutputs, 2);
        const float* next = outputs[1].GetTensorData<float>();
        std::copy(next, next + recurrent_.size(), recurrent_.begin());
        const float* probability = outputs[0].GetTensorData<float>();
        const std::size_t count = outputs[0].GetTensorTypeAndShapeInfo().GetElementCount();
        int found = -1;
        for (std::size_t i = 0; i < count && found < 0; ++i) {
          if (probability[i] > threshold) found = static_cast<int>(i);
        }
        if (!on_window(found, at - from, stop - from)) return;
      }
    };
    int first = -1;
    scan(0, [&](int found, std::size_t at, std::size_t) {
      if (found >= 0) first = static_cast<int>(at) + found;
      return found < 0;
    });
    if (first < 0) return false;
    const std::size_t min_silence = kUtteranceSampleRate * kEndOfUtteranceSilence.count() / 1000;
    std::size_t end = audio.size();
    std::size_t last = 0;
    bool ended = false;
    scan(static_cast<std::size_t>(first), [&](int found, std::size_t at, std::size_t stop) {
      if (found < 0) return true;
      if (!ended && last > 0 && at - last >= min_silence) {
        end = first + last;
        ended = true;
      }
      last = stop;
      return true;
    });
    if (!ended && last > 0 && audio.size() - first - last >= min_silence) end = first + last;
    utterance->assign(audio.begin() + first, audio.begin() + end);
    return true;
  }

  // The reply's greedy tokens, each decoded only when asked for, on the caller's thread.
  class GreedyTokens : public InputStream<std::string> {
   public:
    GreedyTokens(llama_context* chat, const llama_vocab* vocab, int limit,
                 Clock::time_point* first_token)
        : chat_(chat), vocab_(vocab), limit_(limit), first_token_(first_token) {}

    bool HasNext() override {
      if (pending_.has_value()) return true;
      if (done_ || count_ == limit_) return false;
      if (count_ > 0 && llama_decode(chat_, llama_batch_get_one(&last_, 1)) != 0) {
        done_ = true;
        return false;
      }
      const float* logits = llama_get_logits_ith(chat_, -1);
      const int vocabulary = llama_vocab_n_tokens(vocab_);
      llama_token best = 0;
      for (llama_token id = 1; id < vocabulary; ++id) {
        if (logits[id] > logits[best]) best = id;
      }
      if (count_++ == 0) *first_token_ = Clock::now();
      if (llama_vocab_is_eog(vocab_, best)) {
        done_ = true;
        return false;
      }
      char piece[256];
      const int size = llama_token_to_piece(vocab_, best, piece, sizeof(piece), 0, false);
      pending_ = std::string(piece, std::max(size, 0));
      last_ = best;
      return true;
    }
    absl::StatusOr<std::string> Read() override {
      if (!HasNext()) return absl::OutOfRangeError("No more tokens.");
      std::string piece = std::move(*pending_);
      pending_.reset();
      return piece;
    }

   private:
    llama_context* const chat_;
    const llama_vocab* const vocab_;
    const int limit_;
    Clock::time_point* const first_token_;
    int count_ = 0;
    bool done_ = false;
    llama_token last_ = 0;
    std::optional<std::string> pending_;
  };

  // The reply to `transcript` up to its first sentence, cut as the graph cuts it.
  bool FirstSentence(const std::string& transcript, Clock::time_point* first_token,
                     std::string* sentence) {
    const std::string system = setup_.options.system_prompt;
    const llama_chat_message chat[] = {{"system", system.c_str()}, {"user", transcript.c_str()}};
    std::vector<char> prompt(4096 + 2 * (system.size() + transcript.size()));
    const int length =
        llama_chat_apply_template(llama_model_chat_template(llm_, nullptr), chat, 2, true,
                                  prompt.data(), static_cast<int32_t>(prompt.size()));
    if (length < 0 || static_cast<std::size_t>(length) > prompt.size()) return false;
    const llama_vocab* vocab = llama_model_get_vocab(llm_);
    std::vector<llama_token> tokens(length + 16);
    const int count = llama_tokenize(vocab, prompt.data(), length, tokens.data(),
                                     static_cast<int32_t>(tokens.size()), true, true);
    if (count < 0) return false;
    tokens.resize(count);
    llama_memory_clear(llama_get_memory(chat_), true);
    if (llama_decode(chat_, llama_batch_get_one(tokens.data(), count)) != 0) return false;
    auto sentences = SentenceStream::Create(
                         std::make_shared<GreedyTokens>(
                             chat_, vocab, setup_.options.generation.max_new_tokens, first_token))
                         .value();
    if (!sentences->HasNext()) return false;
    absl::StatusOr<std::string> first = sentences->Read();
    if (!first.ok()) return false;
    *sentence = *std::move(first);
    return true;
  }

  // The acoustic model's run on `sentence` wrapped as the pipeline wraps it, the audio copied out.
  bool Speak(const std::string& sentence) {
    absl::StatusOr<std::string> phonemes = phonemizer_->Phonemize(sentence + "...");
    if (!phonemes.ok()) return false;
    absl::StatusOr<std::vector<int32_t>> ids =
        tokenizer_->Tokenize(std::string("aɪ wˈɔnt tə sˈeɪ. ") + *phonemes + " ðɪs ɪz ðə stˈoːɹi.");
    if (!ids.ok()) return false;
    const std::vector<int64_t> tokens(ids->begin(), ids->end());
    const std::vector<float>& voice =
        voices_->GetVoiceSample(setup_.demo.speaker).value().get().waveform;
    const VelkaraSpeechSynthesisConfig& config = VoiceSynthesisConfig().velkara_config();
    int64_t head = 18, tail = 18, steps = config.inference.diffusion_steps;
    double alpha = config.inference.alpha, beta = config.inference.beta,
           tempo = config.inference.speech_tempo;
    const int64_t token_shape[] = {1, static_cast<int64_t>(tokens.size())};
    const int64_t voice_shape[] = {1, static_cast<int64_t>(voice.size())};
    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    auto* lent_tokens = const_cast<int64_t*>(tokens.data());
    auto* lent_voice = const_cast<float*>(voice.data());
    Ort::Value inputs[] = {
        Ort::Value::CreateTensor<int64_t>(memory, lent_tokens, tokens.size(), token_shape, 2),
        Ort::Value::CreateTensor<int64_t>(memory, &head, 1, nullptr, 0),
        Ort::Value::CreateTensor<int64_t>(memory, &tail, 1, nullptr, 0),
        Ort::Value::CreateTensor<float>(memory, lent_voice, voice.size(), voice_shape, 2),
        Ort::Value::CreateTensor<double>(memory, &alpha, 1, nullptr, 0),
        Ort::Value::CreateTensor<double>(memory, &beta, 1, nullptr, 0),
        Ort::Value::CreateTensor<int64_t>(memory, &steps, 1, nullptr, 0),
        Ort::Value::CreateTensor<double>(memory, &tempo, 1, nullptr, 0)};
    static const char* const kInputs[] = {
        "tokens", "head_wrap_length", "tail_wrap_length", "voice_prompt_waveform", "alpha",
        "beta",   "diffusion_steps",  "speech_tempo"};
    static const char* const kOutputs[] = {"waveform", "times"};
    std::vector<Ort::Value> outputs =
        tts_.Run(Ort::RunOptions{nullptr}, kInputs, inputs, 8, kOutputs, 2);
    const float* audio = outputs[0].GetTensorData<float>();
    std::vector<float> waveform(audio,
                                audio + outputs[0].GetTensorTypeAndShapeInfo().GetElementCount());
    benchmark::DoNotOptimize(waveform.data());
    return true;
  }

  static constexpr std::size_t kVadWindow = 512;
  static constexpr const char* kVadInputs[] = {"input", "state", "sr"};
  static constexpr const char* kVadOutputs[] = {"output", "stateN"};

  const Setup& setup_;
  Ort::Env env_ = library::NewOrtEnvironment("voice_agent_bench");
  Ort::Session vad_{nullptr};
  Ort::Session tts_{nullptr};
  whisper_context* whisper_ = nullptr;
  whisper_state* state_ = nullptr;
  whisper_full_params full_{};
  llama_model* llm_ = nullptr;
  llama_context* chat_ = nullptr;
  std::unique_ptr<library::TtsPhonemizer> phonemizer_;
  std::unique_ptr<library::TtsTokenizer> tokenizer_;
  std::unique_ptr<library::VoiceSampleStoreInterface> voices_;
  // The VAD model's inputs over buffers kept for every window.
  std::vector<float> window_ = std::vector<float>(kVadWindow);
  std::vector<float> recurrent_ = std::vector<float>(256);
  int64_t rate_ = kUtteranceSampleRate;
  const int64_t window_shape_[2] = {1, static_cast<int64_t>(kVadWindow)};
  const int64_t state_shape_[3] = {2, 1, 128};
  const int64_t rate_shape_[1] = {1};
  Ort::MemoryInfo memory_ = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value vad_inputs_[3] = {
      Ort::Value::CreateTensor<float>(memory_, window_.data(), window_.size(), window_shape_, 2),
      Ort::Value::CreateTensor<float>(memory_, recurrent_.data(), recurrent_.size(), state_shape_,
                                      3),
      Ort::Value::CreateTensor<int64_t>(memory_, &rate_, 1, rate_shape_, 1)};
};

// The graph's stages from one turn's record, measured from `Execute`: false when the turn spoke
// nothing; `*timed` is false when a stage is missing from the record.
bool GraphStages(graphs::ExecutorInterface& executor, const AudioChunk& line, Stages* stages,
                 bool* timed) {
  // The turn runs to its end, so that nothing of it is still working when the next turn starts.
  Clock::time_point start;
  const TurnRecord turn = GraphTurn(executor, line, /*to_end=*/true, &start);
  if (!turn.first_audio) return false;
  *timed = turn.vad_end && turn.transcript_at && turn.first_token;
  if (!*timed) return true;
  stages->vad = Ms(*turn.vad_end - start).count();
  stages->stt = Ms(*turn.transcript_at - *turn.vad_end).count();
  stages->token = Ms(*turn.first_token - *turn.transcript_at).count();
  stages->audio = Ms(*turn.first_audio - *turn.first_token).count();
  return true;
}

void BM_TurnAgainstRawLibraries(benchmark::State& state) {
  Setup& setup = Setup::Get();
  VoiceAgentModels models = setup.demo.models;
  models.session = std::make_shared<VoiceSession>("Player", "Velkara");
  VoiceAgentOptions options = setup.options;
  options.bare = true;
  std::unique_ptr<graphs::ExecutorInterface> executor =
      graphs::GraphExecutorFactory::Create(BuildVoiceAgentGraph(models, options).value(),
                                           graphs::GraphExecutorConfig::WithFixedWorkers(4));
  executor->Start();
  RawTurn raw(setup);
  if (!raw.ready()) {
    state.SkipWithError("A model did not load.");
    return;
  }
  std::vector<Stages> graph_stages, raw_stages;
  {
    // One untimed turn each way first: the first call of every model pays for its warm-up.
    Stages ignored;
    bool timed = false;
    if (!GraphStages(*executor, setup.line, &ignored, &timed)) {
      state.SkipWithError("The graph's turn did not reach its first audio.");
      return;
    }
    if (!raw.Run(setup.line, &ignored)) {
      state.SkipWithError("The libraries' turn did not reach its first audio.");
      return;
    }
  }
  bool graph_first = true;
  int untimed = 0;
  for (auto _ : state) {
    Stages graph, direct;
    bool timed = false;
    const bool ok =
        graph_first
            ? GraphStages(*executor, setup.line, &graph, &timed) && raw.Run(setup.line, &direct)
            : raw.Run(setup.line, &direct) && GraphStages(*executor, setup.line, &graph, &timed);
    graph_first = !graph_first;
    if (!ok) {
      state.SkipWithError("A turn did not reach its first audio.");
      break;
    }
    if (!timed) {
      // Neither side's figures of this round are kept, so that both keep the same rounds.
      ++untimed;
      continue;
    }
    graph_stages.push_back(graph);
    raw_stages.push_back(direct);
    state.SetIterationTime(graph.turn() / 1000.0);
  }
  executor->Stop();
  const auto report = [&state](const char* prefix, const std::vector<Stages>& stages) {
    const auto median = [&stages](double (*of)(const Stages&)) {
      std::vector<double> values;
      for (const Stages& s : stages) values.push_back(of(s));
      return Median(values);
    };
    const std::string p = prefix;
    state.counters[p + "vad"] = median([](const Stages& s) { return s.vad; });
    state.counters[p + "stt"] = median([](const Stages& s) { return s.stt; });
    state.counters[p + "token"] = median([](const Stages& s) { return s.token; });
    state.counters[p + "audio"] = median([](const Stages& s) { return s.audio; });
    state.counters[p + "turn"] = median([](const Stages& s) { return s.turn(); });
  };
  state.counters["untimed"] = untimed;
  report("g_", graph_stages);
  report("r_", raw_stages);
  if (state.counters["r_turn"] > 0) {
    state.counters["turn_ratio"] = state.counters["g_turn"] / state.counters["r_turn"];
  }
  if (state.counters["r_stt"] > 0) {
    state.counters["stt_ratio"] = state.counters["g_stt"] / state.counters["r_stt"];
  }
}
BENCHMARK(BM_TurnAgainstRawLibraries)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);

// ----- Many conversations at once.

constexpr int kHostThreads = 4;
constexpr size_t kWorkers = 4;

// Every conversation speaks the player's line to the bare graph on one executor; its first audio
// is read and the turn cancelled.
bench::ConversationRound GraphConversations(Setup& setup, int n) {
  bench::ConversationRound round;
  bench::PeakMonitor monitor;
  VoiceAgentModels models = setup.demo.models;
  models.session = std::make_shared<VoiceSession>("Player", "Velkara");
  VoiceAgentOptions options = setup.options;
  options.bare = true;
  std::unique_ptr<graphs::ExecutorInterface> executor =
      graphs::GraphExecutorFactory::Create(BuildVoiceAgentGraph(models, options).value(),
                                           graphs::GraphExecutorConfig::WithFixedWorkers(kWorkers));
  executor->Start();
  round.first_ms =
      bench::FirstAudioOfLines(*executor, setup.line.data, setup.line.sample_rate, n, kHostThreads);
  monitor.Stop();
  executor->Stop();
  round.TakePeaks(monitor);
  return round;
}

// The plain program: the same primitives one after another per conversation, on a minimal pool.
// Like the graph's executions, every conversation is handed its own copy of the line at the start
// of the round, and holds it until its turn has used it.
bench::ConversationRound PlainConversations(Setup& setup, int n) {
  bench::ConversationRound round;
  bench::PeakMonitor monitor;
  std::vector<std::unique_ptr<library::BlockingStream<int>>> spoken;
  for (int i = 0; i < n; ++i) spoken.push_back(std::make_unique<library::BlockingStream<int>>());
  // One conversation's job on the pool.
  struct Speaker {
    Setup* setup;
    library::BlockingStream<int>* stream;
    AudioChunk line;
  };
  const Clock::time_point start = Clock::now();
  std::vector<Speaker> speakers;
  speakers.reserve(n);
  for (int i = 0; i < n; ++i) speakers.push_back({&setup, spoken[i].get(), setup.line});
  {
    graphs::bench::MiniPool pool(kWorkers);
    for (Speaker& speaker : speakers) {
      pool.Submit({[](void* job, std::size_t, std::vector<graphs::bench::PoolTask>&) {
                     auto* speaker = static_cast<Speaker*>(job);
                     library::BlockingStream<int>* stream = speaker->stream;
                     std::string transcript;
                     PrimitivesToFirstAudio(
                         *speaker->setup, &transcript, [stream] { stream->Write(1); },
                         &speaker->line);
                     stream->Close();
                   },
                   &speaker, 0});
    }
    round.first_ms = bench::ReadConversations(
        n, kHostThreads, start,
        [&](int i) { return spoken[i]->HasNext() && spoken[i]->Read().ok(); },
        [&](int i) {
          while (spoken[i]->HasNext() && spoken[i]->Read().ok()) {
          }
        });
  }
  monitor.Stop();
  round.TakePeaks(monitor);
  return round;
}

// 1 to 100 conversations at once: threads, memory per conversation and time to the first audio
// (median, 99th percentile), the bare graph against the plain program, alternating which goes
// first.
void BM_Conversations(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Setup& setup = Setup::Get();
  // Warm-up, untimed: one round of each side at this count. The first call of every model pays for
  // loading, and the first round at a concurrency makes the model states that it needs and that are
  // kept for later turns: the STT client keeps the whisper.cpp decoding states that recognitions
  // overlapping within its idle time (a few seconds) used, each about 0.5 GB of heap, most of it
  // never touched, so that back-to-back rounds take them again; once they have all been idle that
  // long it frees all but one. Measured, they would count against whichever side ran first, as
  // memory per conversation.
  const auto* whisper = dynamic_cast<const library::WhisperCppClient*>(setup.demo.models.stt.get());
  const int states_at_start = whisper != nullptr ? whisper->decoders_made() : 0;
  GraphConversations(setup, n);
  PlainConversations(setup, n);
  const int states_before = whisper != nullptr ? whisper->decoders_made() : 0;
  bench::RoundComparison comparison;
  bool ours_first = true;
  int rounds = 0;
  for (auto _ : state) {
    bench::ConversationRound ours, plain;
    if (ours_first) {
      ours = GraphConversations(setup, n);
      plain = PlainConversations(setup, n);
    } else {
      plain = PlainConversations(setup, n);
      ours = GraphConversations(setup, n);
    }
    ours_first = !ours_first;
    comparison.Add(ours, plain);
    rounds += 2;
  }
  comparison.Report(state, n);
  // What the process holds once the rounds have ended (models and kept states included), and the
  // recognition states the timed rounds made.
  state.counters["end_heap_mb"] = static_cast<double>(bench::HeapInUse()) / (1 << 20);
  state.counters["end_rss_mb"] = static_cast<double>(bench::ResidentBytes()) / (1 << 20);
  if (whisper != nullptr && rounds > 0) {
    state.counters["stt_states_warmup"] = states_before - states_at_start;
    state.counters["stt_states_per_round"] =
        static_cast<double>(whisper->decoders_made() - states_before) / rounds;
  }
  // And what stays once the recognition states have been idle for longer than the client keeps
  // them: the process's figures from then on while no conversation speaks.
  std::this_thread::sleep_for(
      absl::ToChronoNanoseconds(library::WhisperCppClient::kDecoderIdleTime + absl::Seconds(1)));
  state.counters["idle_heap_mb"] = static_cast<double>(bench::HeapInUse()) / (1 << 20);
  state.counters["idle_rss_mb"] = static_cast<double>(bench::ResidentBytes()) / (1 << 20);
}
BENCHMARK(BM_Conversations)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkara::examples
