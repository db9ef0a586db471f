// Local embedding through `EmbedderInferenceClient::EmbedBatch` (one task per text on a 3-slot
// inference server) against a plain llama.cpp loop that decodes the same texts three per batch, on
// the same model file, context settings and thread counts, in the same run.
//
// Models: "tiny" (the BERT test model: 2 layers, width 64), "small" (a BERT of 6 layers, width 384,
// about the size of the small sentence embedders), both random-weight GGUF files generated on the
// fly, and, when VELKARA_BENCH_EMBEDDING_GGUF names a GGUF embedding model, that model ("file").
//
// Counters, per model: texts_per_s (ours), plain_texts_per_s and their ratio speed_ratio, each
// from the median of the iterations' times.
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
};

// The baseline: llama.cpp's own loop with the same context parameters (mean pooling, the whole
// context as one batch, one sequence per slot, a unified cache for decoder models) and thread
// counts: tokenize, decode three texts per batch, read and normalise each pooled vector, clear the
// cache.
struct Plain {
  llama_model* model = nullptr;
  llama_context* ctx = nullptr;
  llama_batch batch{};

  static std::unique_ptr<Plain> Create(const std::string& path) {
    auto plain = std::make_unique<Plain>();
    plain->model = LoadPlainModel(path);
    if (plain->model == nullptr) return nullptr;
    llama_context_params params = PlainContextParams(plain->model, kSlots);
    params.embeddings = true;
    params.pooling_type = LLAMA_POOLING_TYPE_MEAN;
    params.n_ctx -= params.n_ctx % kSlots;
    params.n_batch = std::max(params.n_batch, params.n_ctx);
    params.n_ubatch = params.n_batch;
    plain->ctx = llama_init_from_model(plain->model, params);
    if (plain->ctx != nullptr && llama_get_memory(plain->ctx) != nullptr) {
      llama_free(plain->ctx);
      params.kv_unified = true;
      plain->ctx = llama_init_from_model(plain->model, params);
    }
    if (plain->ctx == nullptr) return nullptr;
    plain->batch = llama_batch_init(llama_n_batch(plain->ctx), 0, kSlots);
    return plain;
  }

  ~Plain() {
    if (ctx != nullptr) {
      llama_batch_free(batch);
      llama_free(ctx);
    }
    if (model != nullptr) llama_model_free(model);
  }

  bool Embed(const std::vector<std::string>& texts) {
    const llama_vocab* vocab = llama_model_get_vocab(model);
    const int n_embd = llama_model_n_embd(model);
    std::vector<std::vector<float>> vectors;
    for (std::size_t first = 0; first < texts.size(); first += kSlots) {
      common_batch_clear(batch);
      const std::size_t last = std::min(texts.size(), first + kSlots);
      for (std::size_t i = first; i < last; ++i) {
        std::vector<llama_token> tokens(texts[i].size() + 2);
        tokens.resize(llama_tokenize(vocab, texts[i].data(), static_cast<int32_t>(texts[i].size()),
                                     tokens.data(), static_cast<int32_t>(tokens.size()), true,
                                     true));
        const int seq = static_cast<int>(i - first);
        for (std::size_t p = 0; p < tokens.size(); ++p) {
          common_batch_add(batch, tokens[p], static_cast<int>(p), {seq}, true);
        }
      }
      if (llama_decode(ctx, batch) != 0) return false;
      for (std::size_t i = first; i < last; ++i) {
        const float* pooled = llama_get_embeddings_seq(ctx, static_cast<int>(i - first));
        if (pooled == nullptr) return false;
        std::vector<float> out(n_embd);
        common_embd_normalize(pooled, out.data(), n_embd, 2);
        vectors.push_back(std::move(out));
      }
      if (llama_memory_t memory = llama_get_memory(ctx); memory != nullptr) {
        llama_memory_clear(memory, true);
      }
    }
    benchmark::DoNotOptimize(vectors);
    return true;
  }
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_EmbedBatch(benchmark::State& state) {
  const std::string path = ModelPath(static_cast<int>(state.range(0)));
  if (path.empty()) {
    state.SkipWithError("no model (set VELKARA_BENCH_EMBEDDING_GGUF)");
    return;
  }
  std::unique_ptr<Ours> ours = Ours::Create(path);
  std::unique_ptr<Plain> plain = Plain::Create(path);
  if (ours == nullptr || plain == nullptr) {
    state.SkipWithError("model failed to load");
    return;
  }
  const std::vector<std::string> texts = Texts();
  // Warm both once.
  if (!ours->Embed(texts) || !plain->Embed(texts)) {
    state.SkipWithError("embedding failed");
    return;
  }
  std::vector<double> ours_s;
  std::vector<double> plain_s;
  for (auto _ : state) {
    // Alternate which side goes first, so neither always runs on a warmer machine.
    const bool ours_first = ours_s.size() % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      const bool ours_now = (side == 0) == ours_first;
      const auto start = Clock::now();
      const bool ok = ours_now ? ours->Embed(texts) : plain->Embed(texts);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (!ok) {
        state.SkipWithError("embedding failed");
        return;
      }
      (ours_now ? ours_s : plain_s).push_back(seconds);
    }
  }
  state.counters["texts_per_s"] = kTexts / Median(ours_s);
  state.counters["plain_texts_per_s"] = kTexts / Median(plain_s);
  state.counters["speed_ratio"] = Median(plain_s) / Median(ours_s);
}

BENCHMARK(BM_EmbedBatch)
    ->ArgName("model")
    ->Arg(kTiny)
    ->Arg(kSmall)
    ->Arg(kFile)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

}  // namespace
}  // namespace velkara::library
