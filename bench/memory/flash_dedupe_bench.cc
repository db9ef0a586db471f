// Repeat detection of flash facts (768 floats each) through `FlashMemoryUpdater::Execute` with
// stand-ins that answer at once (no fact extracted, so the run is the repeat scan over the stored
// facts), against one raw `cblas_sgemm` of the whole m x m product plus the same drop scan, on the
// same facts in the same run. Compare the rows of one size; "product_bytes" is the largest buffer
// of dot products each side holds.
#include <cblas.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "library/common/text/prompts/builtin_prompts_provider.h"
#include "library/primitives/memory/local/updaters/flash_memory/flash_memory_updater.h"
#include "tests/fakes/deterministic_embedder.h"
#include "tests/fakes/scripted_llm.h"

namespace {

constexpr int kDimension = 768;

velkara::MemorySnapshot Facts(int count) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> component(-1, 1);
  velkara::MemorySnapshot snapshot;
  auto& records = snapshot.flash_memory.knowledge_collection.knowledge_records;
  for (int i = 0; i < count; ++i) {
    velkara::KnowledgeRecord record;
    record.text = "fact " + std::to_string(i);
    record.embedding.resize(kDimension);
    for (float& value : record.embedding) value = component(random) / 16.0f;
    records.push_back(std::move(record));
  }
  return snapshot;
}

void BM_FlashExecute(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const velkara::MemorySnapshot snapshot = Facts(count);
  auto llm = std::make_shared<velkara::testing::ScriptedLLM>(
      std::vector<absl::StatusOr<std::string>>{"Nothing notable."}, nullptr);
  auto embedder = std::make_shared<velkara::testing::DeterministicEmbedder>(kDimension);
  auto provider = velkara::library::BuiltinPromptsProvider::Create();
  auto updater = velkara::library::FlashMemoryUpdater::Create(llm, embedder, **provider);
  velkara::MemoryUpdateConfig config;
  config.flash_memory_config = velkara::FlashMemoryConfig{.memories_similarity_threshold = 0.5f};
  const std::vector<velkara::Event> events;
  for (auto _ : state) {
    auto out = (*updater)->Execute(config, {events, snapshot});
    benchmark::DoNotOptimize(out);
  }
  const double rows = std::max<double>(1, (1 << 22) / count);
  state.counters["product_bytes"] = std::min<double>(rows, count) * count * sizeof(float);
}

void BM_RawSgemm(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const velkara::MemorySnapshot snapshot = Facts(count);
  for (auto _ : state) {
    // The same work as the updater: copy the snapshot, gather, multiply, scan, keep.
    std::vector<velkara::KnowledgeRecord> records =
        snapshot.flash_memory.knowledge_collection.knowledge_records;
    std::vector<float> matrix(static_cast<size_t>(count) * kDimension);
    for (int i = 0; i < count; ++i) {
      std::copy(records[i].embedding.begin(), records[i].embedding.end(),
                matrix.begin() + static_cast<size_t>(i) * kDimension);
    }
    std::vector<float> products(static_cast<size_t>(count) * count);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, count, count, kDimension, 1.0f,
                matrix.data(), kDimension, matrix.data(), kDimension, 0.0f, products.data(), count);
    std::vector<velkara::KnowledgeRecord> kept;
    for (int i = 0; i < count; ++i) {
      bool repeated = false;
      for (int k = i + 1; k < count && !repeated; ++k) {
        repeated = products[static_cast<size_t>(i) * count + k] >= 0.5f;
      }
      if (!repeated) kept.push_back(std::move(records[i]));
    }
    benchmark::DoNotOptimize(kept);
  }
  state.counters["product_bytes"] = static_cast<double>(count) * count * sizeof(float);
}

BENCHMARK(BM_FlashExecute)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSgemm)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
