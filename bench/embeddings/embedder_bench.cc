// Local embedding through `EmbedderInferenceClient::EmbedBatch` (one task per text on a 3-slot
// inference server) against a plain llama.cpp loop that decodes the same texts three per batch, on
// the same model file, context settings and thread counts, in the same run.
//
// Models: "tiny" (the BERT test model: 2 layers, width 64), "small" (a BERT of 6 layers, width 384,
// about the size of the small sentence embedders), both random-weight GGUF files generated on the
// fly, and, when VELKARA_BENCH_EMBEDDING_GGUF names a GGUF embedding model, that model ("file").
//
// Counters, per model: BM_EmbedBatch: texts_per_s (ours), plain_texts_per_s and their ratio
// speed_ratio; BM_EmbedOne (one `Embed` per text against the plain one-text decode): us_per_text,
// plain_us_per_text and time_ratio (ours / plain). Each from the median of the iterations' times.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/llamacpp_plain.h"
#include "benchmark/benchmark.h"
#include "common.h"
#include "library/backends/llamacpp/inference_server/llama_inference_impl.h"
#include "library/embeddings/text_embedder/local/embedder_inference_client.h"
#include "library/orchestration/inference_server_impl.h"
#include "llama.h"
#include "tools/tiny_models/tiny_llm.h"

namespace velkara::library {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSlots = 3;
constexpr int kTexts = 48;

enum ModelId { kTiny = kTinyModel, kSmall = kSmallModel, kFile = kModelFile };

// The model file for `id`, generated once per process; empty when there is none.
std::string ModelPath(int id) {
  velkara::testing::TinyLlmOptions tiny;
  tiny.kind = velkara::testing::TinyLlmKind::kEmbedding;
  tiny.context_length = 512;
  velkara::testing::TinyLlmOptions small = tiny;
  small.block_count = 6;
  small.embedding_length = 384;
  small.feed_forward_length = 1536;
  small.head_count = 12;
  return BenchModelPath(id, "VELKARA_BENCH_EMBEDDING_GGUF", "velkara_bench_embed", tiny, small);
}

// Sentences of 6 to 33 words.
std::vector<std::string> Texts() {
  const char* words[] = {"the", "quiet",   "river", "carries", "old",       "stories", "past",
                         "a",   "village", "where", "nobody",  "remembers", "their",   "names"};
  std::vector<std::string> texts;
  for (int i = 0; i < kTexts; ++i) {
    std::string text;
    for (int w = 0; w < 6 + (i * 7) % 28; ++w) {
      if (!text.empty()) text += ' ';
      text += words[(i + w * 3) % 14];
    }
    texts.push_back(text + ".");
  }
  return texts;
}

struct Ours {
  std::unique_ptr<EmbedderInferenceClient> client;

  static std::unique_ptr<Ours> Create(const std::string& path) {
    auto backend = LlamaInferenceImpl<EmbeddingTask>::Create(path, DeviceType::kCPU, kSlots);
    if (!backend.ok()) return nullptr;
    auto server = InferenceServerImpl<EmbeddingTask>::Create(std::move(*backend));
    if (!server.ok()) return nullptr;
    auto ours = std::make_unique<Ours>();
    ours->client = std::move(*EmbedderInferenceClient::Create(std::move(*server)));
    return ours;
  }

  bool Embed(const std::vector<std::string>& texts) const {
    auto vectors = client->EmbedBatch(texts);
    benchmark::DoNotOptimize(vectors);
    return vectors.ok();
  }

  bool EmbedOne(const std::string& text) const {
    auto vector = client->Embed(text);
    benchmark::DoNotOptimize(vector);
    return vector.ok();
  }
};

// The baseline: the plain embedder decoding three texts per batch.
struct Plain {
  std::unique_ptr<PlainEmbedder> embedder;

  static std::unique_ptr<Plain> Create(const std::string& path) {
    auto plain = std::make_unique<Plain>();
    plain->embedder = PlainEmbedder::Create(path, kSlots);
    if (plain->embedder == nullptr) return nullptr;
    return plain;
  }

  bool Embed(const std::vector<std::string>& texts) {
    std::vector<std::vector<float>> vectors;
    for (std::size_t first = 0; first < texts.size(); first += kSlots) {
      common_batch_clear(embedder->batch);
      const std::size_t last = std::min(texts.size(), first + kSlots);
      for (std::size_t i = first; i < last; ++i) {
        embedder->AddText(texts[i], static_cast<int>(i - first));
      }
      if (!embedder->Decode()) return false;
      for (std::size_t i = first; i < last; ++i) {
        vectors.emplace_back();
        if (!embedder->TakeVector(static_cast<int>(i - first), &vectors.back())) return false;
      }
    }
    benchmark::DoNotOptimize(vectors);
    return true;
  }

  bool EmbedOne(const std::string& text) {
    std::vector<float> vector;
    const bool ok = embedder->EmbedOne(text, &vector);
    benchmark::DoNotOptimize(vector);
    return ok;
  }
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Times `ours_work` and `plain_work` in turn per iteration, alternating which goes first so neither
// always runs on a warmer machine; the medians of the iterations' seconds, ours then plain. Empty
// after an error, which is reported on `state`.
template <typename OursWork, typename PlainWork>
std::vector<double> Interleaved(benchmark::State& state, OursWork ours_work, PlainWork plain_work) {
  // Warm both once.
  if (!ours_work() || !plain_work()) {
    state.SkipWithError("embedding failed");
    return {};
  }
  std::vector<double> ours_s;
  std::vector<double> plain_s;
  for (auto _ : state) {
    const bool ours_first = ours_s.size() % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      const bool ours_now = (side == 0) == ours_first;
      const auto start = Clock::now();
      const bool ok = ours_now ? ours_work() : plain_work();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (!ok) {
        state.SkipWithError("embedding failed");
        return {};
      }
      (ours_now ? ours_s : plain_s).push_back(seconds);
    }
  }
  return {Median(ours_s), Median(plain_s)};
}

struct BothSides {
  std::unique_ptr<Ours> ours;
  std::unique_ptr<Plain> plain;
};

// Both sides on model `id`, created together so that both pick their thread counts from the same
// machine load; empty after an error, which is reported on `state`.
BothSides MakeSides(benchmark::State& state) {
  const std::string path = ModelPath(static_cast<int>(state.range(0)));
  if (path.empty()) {
    state.SkipWithError("no model (set VELKARA_BENCH_EMBEDDING_GGUF)");
    return {};
  }
  BothSides sides{Ours::Create(path), Plain::Create(path)};
  if (sides.ours == nullptr || sides.plain == nullptr) {
    state.SkipWithError("model failed to load");
    return {};
  }
  state.counters["threads"] = llama_n_threads_batch(sides.plain->embedder->ctx);
  return sides;
}

void BM_EmbedBatch(benchmark::State& state) {
  BothSides sides = MakeSides(state);
  if (sides.ours == nullptr) return;
  const std::vector<std::string> texts = Texts();
  const std::vector<double> medians = Interleaved(
      state, [&] { return sides.ours->Embed(texts); }, [&] { return sides.plain->Embed(texts); });
  if (medians.empty()) return;
  state.counters["texts_per_s"] = kTexts / medians[0];
  state.counters["plain_texts_per_s"] = kTexts / medians[1];
  state.counters["speed_ratio"] = medians[1] / medians[0];
}

// One text at a time, as safety, retrieval and memory embed a query: every text of the set through
// `Embed` against the plain one-text decode. time_ratio is ours / plain (lower is better).
void BM_EmbedOne(benchmark::State& state) {
  BothSides sides = MakeSides(state);
  if (sides.ours == nullptr) return;
  const std::vector<std::string> texts = Texts();
  const std::vector<double> medians = Interleaved(
      state,
      [&] {
        for (const std::string& text : texts) {
          if (!sides.ours->EmbedOne(text)) return false;
        }
        return true;
      },
      [&] {
        for (const std::string& text : texts) {
          if (!sides.plain->EmbedOne(text)) return false;
        }
        return true;
      });
  if (medians.empty()) return;
  state.counters["us_per_text"] = medians[0] * 1e6 / kTexts;
  state.counters["plain_us_per_text"] = medians[1] * 1e6 / kTexts;
  state.counters["time_ratio"] = medians[0] / medians[1];
}

BENCHMARK(BM_EmbedBatch)
    ->ArgName("model")
    ->Arg(kTiny)
    ->Arg(kSmall)
    ->Arg(kFile)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);
BENCHMARK(BM_EmbedOne)
    ->ArgName("model")
    ->Arg(kTiny)
    ->Arg(kSmall)
    ->Arg(kFile)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(31);

}  // namespace
}  // namespace velkara::library
