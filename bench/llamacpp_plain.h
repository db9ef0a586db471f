#ifndef VELKARA_BENCH_LLAMACPP_PLAIN_H_
#define VELKARA_BENCH_LLAMACPP_PLAIN_H_

// What the plain llama.cpp baselines of the benchmarks share with our local models: a model loaded
// through llama.cpp's own API on the CPU, and the context settings our contexts start from (context
// length, one sequence per slot, flash attention, timings kept, our thread counts).

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common.h"
#include "library/backends/llamacpp/headers.h"
#include "llama.h"
#include "tools/tiny_models/tiny_llm.h"

namespace velkara::library {

// The models a benchmark runs on: two generated ones and, optionally, a file the caller names.
enum BenchModel { kTinyModel = 0, kSmallModel = 1, kModelFile = 2 };

// The model file of `model`, made once per process: for the generated ones a GGUF written from
// `tiny` or `small` to the temporary folder as "<file_prefix>_tiny.gguf" / "_small.gguf", for
// `kModelFile` the path in the environment variable `env_var`. Empty when there is none.
inline std::string BenchModelPath(int model, const char* env_var, const std::string& file_prefix,
                                  const velkara::testing::TinyLlmOptions& tiny,
                                  const velkara::testing::TinyLlmOptions& small) {
  static std::mutex mutex;
  static std::map<int, std::string> paths;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = paths.find(model); it != paths.end()) return it->second;
  std::string path;
  if (model == kModelFile) {
    if (const char* env = std::getenv(env_var); env != nullptr) path = env;
  } else {
    path = (std::filesystem::temp_directory_path() /
            (file_prefix + (model == kTinyModel ? "_tiny.gguf" : "_small.gguf")))
               .string();
    if (!velkara::testing::MakeTinyLlm(path, model == kTinyModel ? tiny : small).ok()) path.clear();
  }
  paths[model] = path;
  return path;
}

// Null when llama.cpp cannot load `path`.
inline llama_model* LoadPlainModel(const std::string& path) {
  InitLlamaCppBackend();
  llama_model_params model_params = llama_model_default_params();
  model_params.n_gpu_layers = 0;
  return llama_model_load_from_file(path.c_str(), model_params);
}

inline llama_context_params PlainContextParams(const llama_model* model, int slots) {
  llama_context_params params = llama_context_default_params();
  params.n_ctx = std::min<int32_t>(llama_model_n_ctx_train(model), 16384);
  params.n_seq_max = slots;
  params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
  // Ours keeps llama.cpp's timings, which cost a few clock reads per decode.
  params.no_perf = false;
  const LlamaCppThreads threads =
      LlamaCppThreadsFor(llama_model_n_params(model), IdleProcessorCount());
  params.n_threads = threads.generation;
  params.n_threads_batch = threads.batch;
  return params;
}

// The plain llama.cpp embedder: our embedding context's settings (mean pooling, the whole context
// as one batch, one sequence per slot, a unified cache for decoder models) and thread counts; the
// same decode call as our batch wrapper (`llama_encode` for models with an encoder).
struct PlainEmbedder {
  llama_model* model = nullptr;
  llama_context* ctx = nullptr;
  llama_batch batch{};

  static std::unique_ptr<PlainEmbedder> Create(const std::string& path, int slots) {
    auto plain = std::make_unique<PlainEmbedder>();
    plain->model = LoadPlainModel(path);
    if (plain->model == nullptr) return nullptr;
    llama_context_params params = PlainContextParams(plain->model, slots);
    params.embeddings = true;
    params.pooling_type = LLAMA_POOLING_TYPE_MEAN;
    params.n_ctx -= params.n_ctx % slots;
    params.n_batch = std::max(params.n_batch, params.n_ctx);
    params.n_ubatch = params.n_batch;
    plain->ctx = llama_init_from_model(plain->model, params);
    if (plain->ctx != nullptr && llama_get_memory(plain->ctx) != nullptr) {
      llama_free(plain->ctx);
      params.kv_unified = true;
      plain->ctx = llama_init_from_model(plain->model, params);
    }
    if (plain->ctx == nullptr) return nullptr;
    plain->batch = llama_batch_init(llama_n_batch(plain->ctx), 0, slots);
    return plain;
  }

  ~PlainEmbedder() {
    if (ctx != nullptr) {
      llama_batch_free(batch);
      llama_free(ctx);
    }
    if (model != nullptr) llama_model_free(model);
  }

  // Adds the tokens of `text` to the batch as sequence `seq`.
  void AddText(const std::string& text, int seq) {
    const llama_vocab* vocab = llama_model_get_vocab(model);
    std::vector<llama_token> tokens(text.size() + 2);
    tokens.resize(llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()),
                                 tokens.data(), static_cast<int32_t>(tokens.size()), true, true));
    for (std::size_t p = 0; p < tokens.size(); ++p) {
      common_batch_add(batch, tokens[p], static_cast<int>(p), {seq}, true);
    }
  }

  bool Decode() {
    const bool encoder = llama_model_has_encoder(model);
    return (encoder ? llama_encode(ctx, batch) : llama_decode(ctx, batch)) == 0;
  }

  // The Euclidean-normalised pooled vector of sequence `seq`, whose cells are then freed.
  bool TakeVector(int seq, std::vector<float>* out) {
    const int n_embd = llama_model_n_embd(model);
    const float* pooled = llama_get_embeddings_seq(ctx, seq);
    if (pooled == nullptr) return false;
    out->resize(n_embd);
    common_embd_normalize(pooled, out->data(), n_embd, 2);
    if (llama_memory_t memory = llama_get_memory(ctx); memory != nullptr) {
      llama_memory_seq_rm(memory, seq, -1, -1);
    }
    return true;
  }

  // One text alone: tokenize, decode it as sequence 0, read and normalise its vector.
  bool EmbedOne(const std::string& text, std::vector<float>* out) {
    common_batch_clear(batch);
    AddText(text, 0);
    return Decode() && TakeVector(0, out);
  }
};

}  // namespace velkara::library

#endif  // VELKARA_BENCH_LLAMACPP_PLAIN_H_
