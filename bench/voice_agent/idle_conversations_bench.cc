// The voice agent when most conversations are silent: n conversations on one executor, of which
// one in ten speaks the player's line while the others keep their audio input streams open and
// silent, as a player does between turns. Against the plainest baseline doing the same speaking
// work in the same run: the same speaking conversations on the same kind of executor with no
// silent ones, the two rounds interleaved, alternating which goes first.
//
// Counters: threads (the most the round added, executor included), rss_kb_per_conv (resident
// memory the round added, per conversation), p50_ms and p99_ms of the time to the first audio of
// the speaking conversations, the same with the suffix "_no_idle" for the baseline, and p99_ratio
// (with idle / without; goal <= 1.2, and threads flat from 10 to 1,000 conversations).
// Short run: idle_conversations_bench --benchmark_min_time=0.01 (one round per count).
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/conversation_rounds.h"
#include "bench/process_stats.h"
#include "bench/voice_agent/first_audio.h"
#include "benchmark/benchmark.h"
#include "examples/voice_agent/audio_files.h"
#include "examples/voice_agent/demo_models.h"
#include "examples/voice_agent/voice_agent_graph.h"
#include "examples/voice_agent/voice_session.h"
#include "graphs/executors/execution_id.h"
#include "graphs/executors/graph_executor_factory.h"
#include "graphs/schema/data_stream.h"
#include "library/core/blocking_stream.h"

namespace velkara::examples {
namespace {

constexpr int kHostThreads = 4;
constexpr size_t kWorkers = 4;

using Results = std::shared_ptr<InputStream<std::shared_ptr<graphs::BaseData>>>;
using AudioInput = library::BlockingStream<std::shared_ptr<graphs::BaseData>>;

struct Models {
  DemoModels demo;
  AudioChunk line;

  static Models& Get() {
    static Models* models = [] {
      auto* made = new Models;
      const std::string dir = (std::filesystem::temp_directory_path() /
                               ("idle_conversations_bench_" + std::to_string(getpid())))
                                  .string();
      std::filesystem::create_directories(dir);
      made->demo = LoadDemoModels(DemoModelPaths{}, dir).value();
      made->line = SpeakLine("Hello there, how are you today?", dir, 1.0).value();
      return made;
    }();
    return *models;
  }
};

// One round: `idle` silent conversations opened first, then `speaking` ones that each speak the
// line; the time to each speaking one's first audio, and the round's peaks.
bench::ConversationRound Round(Models& models, int speaking, int idle) {
  bench::ConversationRound round;
  bench::PeakMonitor monitor;
  VoiceAgentModels agent = models.demo.models;
  agent.session = std::make_shared<VoiceSession>("Player", "Velkara");
  VoiceAgentOptions options;
  options.bare = true;
  options.generation.max_new_tokens = 16;
  options.generation.temperature = 0.0f;
  std::unique_ptr<graphs::ExecutorInterface> executor =
      graphs::GraphExecutorFactory::Create(BuildVoiceAgentGraph(agent, options).value(),
                                           graphs::GraphExecutorConfig::WithFixedWorkers(kWorkers));
  executor->Start();
  std::vector<std::shared_ptr<AudioInput>> silent(idle);
  std::vector<Results> silent_results(idle);
  for (int i = 0; i < idle; ++i) {
    silent[i] = std::make_shared<AudioInput>();
    silent_results[i] = executor->ExecuteStream(silent[i], GenerateExecutionId());
  }
  round.first_ms = bench::FirstAudioOfLines(*executor, models.line.data, models.line.sample_rate,
                                            speaking, kHostThreads);
  monitor.Stop();
  round.TakePeaks(monitor);
  for (int i = 0; i < idle; ++i) {
    silent[i]->Close();
    while (silent_results[i]->HasNext() && silent_results[i]->Read().ok()) {
    }
  }
  executor->Stop();
  return round;
}

void BM_IdleConversations(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int speaking = std::max(1, n / 10);
  Models& models = Models::Get();
  Round(models, 1, 0);  // Warm-up, untimed: the first call of every model pays for loading.
  std::vector<double> with_idle, without_idle;
  int threads = 0, threads_no_idle = 0;
  double rss = 0;
  bool idle_first = true;
  for (auto _ : state) {
    bench::ConversationRound ours, baseline;
    if (idle_first) {
      ours = Round(models, speaking, n - speaking);
      baseline = Round(models, speaking, 0);
    } else {
      baseline = Round(models, speaking, 0);
      ours = Round(models, speaking, n - speaking);
    }
    idle_first = !idle_first;
    for (double ms : ours.first_ms) {
      if (ms < 0) state.SkipWithError("A speaking conversation gave no audio.");
    }
    with_idle.insert(with_idle.end(), ours.first_ms.begin(), ours.first_ms.end());
    without_idle.insert(without_idle.end(), baseline.first_ms.begin(), baseline.first_ms.end());
    threads = std::max(threads, ours.threads);
    threads_no_idle = std::max(threads_no_idle, baseline.threads);
    rss = std::max(rss, ours.rss);
  }
  state.counters["threads"] = threads;
  state.counters["threads_no_idle"] = threads_no_idle;
  state.counters["rss_kb_per_conv"] = rss / 1024.0 / n;
  state.counters["p50_ms"] = bench::Percentile(with_idle, 0.5);
  state.counters["p99_ms"] = bench::Percentile(with_idle, 0.99);
  state.counters["p50_ms_no_idle"] = bench::Percentile(without_idle, 0.5);
  state.counters["p99_ms_no_idle"] = bench::Percentile(without_idle, 0.99);
  state.counters["p99_ratio"] =
      bench::Percentile(with_idle, 0.99) / bench::Percentile(without_idle, 0.99);
}
BENCHMARK(BM_IdleConversations)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkara::examples
