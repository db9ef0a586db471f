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
// Conversations: 1, 10 and 100 conversations at once on one executor (bare graph, 4 workers)
// against the plain program running the same primitives per conversation on a minimal pool of 4
// workers, both read by 4 host threads: threads and memory the round added at its peak, time to the
// first audio (median, 99th percentile). Short run: voice_agent_bench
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
#include <string>
#include <vector>

#include "bench/conversation_rounds.h"
#include "bench/executors/mini_pool.h"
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
#include "library/common/audio_utils.h"
#include "library/core/blocking_stream.h"
#include "library/core/text_processing/sentence_stream.h"

namespace velkara::examples {
namespace {

using Ms = std::chrono::duration<double, std::milli>;

std::string FromEnv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// Models, the player's line and the agent's settings, made once for every benchmark.
struct Setup {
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
      DemoModelPaths paths;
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

// The graph's time to the first audio; the turn is cancelled once it is read.
double GraphToFirstAudio(graphs::ExecutorInterface& executor, const AudioChunk& line) {
  TurnObserver observer;
  observer.on_sentence = [](const graphs::TTSOutput&) { return false; };
  const Clock::time_point start = Clock::now();
  const TurnRecord turn =
      RunTurn(executor, std::make_shared<graphs::Audio>(line.data, line.sample_rate),
              GenerateExecutionId(), observer);
  if (!turn.first_audio.has_value()) return -1.0;
  return Ms(*turn.first_audio - start).count();
}

// The same work as the bare graph's path, primitive by primitive; returns the transcript too.
double PrimitivesToFirstAudio(Setup& setup, std::string* transcript,
                              const std::function<void()>& on_first_audio = nullptr) {
  const VoiceAgentModels& models = setup.demo.models;
  const Clock::time_point start = Clock::now();
  AudioChunk chunk = setup.line;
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
  using Results = std::shared_ptr<InputStream<std::shared_ptr<graphs::BaseData>>>;
  std::vector<Results> results(n);
  std::vector<std::string> ids(n);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < n; ++i) {
    ids[i] = GenerateExecutionId();
    results[i] = executor->Execute(
        std::make_shared<graphs::Audio>(setup.line.data, setup.line.sample_rate), ids[i]);
  }
  round.first_ms = bench::ReadConversations(
      n, kHostThreads, start,
      [&](int i) {
        while (results[i]->HasNext()) {
          absl::StatusOr<std::shared_ptr<graphs::BaseData>> item = results[i]->Read();
          if (!item.ok()) return false;
          auto speech = std::dynamic_pointer_cast<graphs::DataStream<graphs::TTSOutput>>(*item);
          if (speech == nullptr) continue;
          auto reader = speech->stream();
          const bool spoke = reader->HasNext() && reader->Read().ok();
          executor->CancelExecution(ids[i]);
          return spoke;
        }
        return false;
      },
      [&](int i) {
        while (results[i]->HasNext() && results[i]->Read().ok()) {
        }
      });
  results.clear();
  monitor.Stop();
  executor->Stop();
  round.TakePeaks(monitor);
  return round;
}

// The plain program: the same primitives one after another per conversation, on a minimal pool.
bench::ConversationRound PlainConversations(Setup& setup, int n) {
  bench::ConversationRound round;
  bench::PeakMonitor monitor;
  std::vector<std::unique_ptr<library::BlockingStream<int>>> spoken;
  for (int i = 0; i < n; ++i) spoken.push_back(std::make_unique<library::BlockingStream<int>>());
  const Clock::time_point start = Clock::now();
  {
    graphs::bench::MiniPool pool(kWorkers);
    for (int i = 0; i < n; ++i) {
      pool.Submit({[&setup, stream = spoken[i].get()](std::vector<graphs::bench::PoolTask>&) {
        std::string transcript;
        PrimitivesToFirstAudio(setup, &transcript, [stream] { stream->Write(1); });
        stream->Close();
      }});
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
  {
    // Warm-up, untimed: the first call of every model pays for loading.
    std::string transcript;
    PrimitivesToFirstAudio(setup, &transcript);
  }
  bench::RoundComparison comparison;
  bool ours_first = true;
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
  }
  comparison.Report(state, n);
}
BENCHMARK(BM_Conversations)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkara::examples
