#ifndef VELKARA_BENCH_LLAMACPP_PLAIN_H_
#define VELKARA_BENCH_LLAMACPP_PLAIN_H_

// What the plain llama.cpp baselines of the benchmarks share with our local models: a model loaded
// through llama.cpp's own API on the CPU, and the context settings our contexts start from (context
// length, one sequence per slot, flash attention, our thread counts).

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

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
  const LlamaCppThreads threads =
      LlamaCppThreadsFor(llama_model_n_params(model), IdleProcessorCount());
  params.n_threads = threads.generation;
  params.n_threads_batch = threads.batch;
  return params;
}

}  // namespace velkara::library

#endif  // VELKARA_BENCH_LLAMACPP_PLAIN_H_
