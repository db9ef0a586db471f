// Wall time of one long-term update that needs an LLM summary for every topic (8 and 32 topics,
// each summary answered after a 200 ms scripted delay), through `LongTermMemoryUpdater::Execute`,
// against a plain pool of `kMaxConcurrentSummaries` threads making the same number of calls to the
// same scripted LLM and reading each answer, in the same run. Compare the rows of one topic count:
// the updater should stay within 1.1x of the pool.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "library/common/text/prompts/builtin_prompts_provider.h"
#include "library/common/text/prompts/chat_utils.h"
#include "library/primitives/memory/local/updaters/long_term_memory/long_term_memory_updater.h"
#include "tests/fakes/deterministic_embedder.h"
#include "tests/fakes/scripted_llm.h"

namespace {

using velkara::library::kMaxConcurrentSummaries;
using velkara::testing::ScriptedLLM;

constexpr std::chrono::milliseconds kDelay(200);

// One answer per call, each after the scripted delay.
void Script(ScriptedLLM& llm, int calls) {
  for (int i = 0; i < calls; ++i) {
    llm.AddAnswer({.pieces = {"A summary of the topic."}, .delay_per_piece = kDelay});
  }
}

// One fact per topic leaving flash, each topic already on file with a summary too long to fold
// the fact into: every topic needs an LLM summary.
velkara::MemorySnapshot Topics(velkara::testing::DeterministicEmbedder& embedder, int count) {
  velkara::MemorySnapshot snapshot;
  for (int i = 0; i < count; ++i) {
    const std::string topic = "topic" + std::to_string(i);
    const std::string fact = "fact " + std::to_string(i);
    const std::string summary = "summary " + std::to_string(i);
    snapshot.flash_memory.knowledge_collection.knowledge_records.push_back(
        {fact, embedder.Derived(fact), {topic}});
    snapshot.long_term_memory.knowledge_collection.knowledge_records.push_back(
        {summary, embedder.Derived(summary), {topic}});
  }
  return snapshot;
}

void BM_LongTermExecute(benchmark::State& state) {
  const int topics = static_cast<int>(state.range(0));
  auto llm = std::make_shared<ScriptedLLM>();
  auto embedder = std::make_shared<velkara::testing::DeterministicEmbedder>(8);
  const velkara::MemorySnapshot snapshot = Topics(*embedder, topics);
  auto provider = velkara::library::BuiltinPromptsProvider::Create();
  auto updater = velkara::library::LongTermMemoryUpdater::Create(llm, embedder, **provider);
  if (!updater.ok()) {
    state.SkipWithError(updater.status().ToString().c_str());
    return;
  }
  velkara::MemoryUpdateConfig config;
  config.long_term_memory_config =
      velkara::LongTermMemoryConfig{.max_topic_summary_len_to_append = 1,
                                    .max_number_of_flash_memory = 0,
                                    .max_number_of_topics = -1};
  const std::vector<velkara::Event> events;
  for (auto _ : state) {
    Script(*llm, topics);
    auto out = (*updater)->Execute(config, {events, snapshot});
    if (!out.ok() || !out->flash_memory.knowledge_collection.knowledge_records.empty()) {
      state.SkipWithError("The update did not file every fact.");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["llm_calls"] = static_cast<double>(llm->calls().size());
}

void BM_PlainPool(benchmark::State& state) {
  const int topics = static_cast<int>(state.range(0));
  auto llm = std::make_shared<ScriptedLLM>();
  const auto messages = velkara::library::WrapIntoMessages("Summarize the topic.");
  const velkara::TextGenerationConfig config;
  for (auto _ : state) {
    Script(*llm, topics);
    std::vector<std::string> answers(topics);
    std::atomic<int> next{0};
    auto work = [&]() {
      for (int i = next++; i < topics; i = next++) {
        auto stream = llm->GenerateText(messages, std::cref(config));
        if (!stream.ok()) continue;
        while ((*stream)->HasNext()) {
          auto piece = (*stream)->Read();
          if (piece.ok()) answers[i] += *piece;
        }
      }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < std::min(kMaxConcurrentSummaries, topics); ++i) threads.emplace_back(work);
    for (std::thread& thread : threads) thread.join();
    benchmark::DoNotOptimize(answers);
  }
  state.counters["llm_calls"] = static_cast<double>(llm->calls().size());
}

BENCHMARK(BM_LongTermExecute)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPool)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
