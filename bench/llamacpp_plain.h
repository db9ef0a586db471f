#ifndef VELKARA_BENCH_LLAMACPP_PLAIN_H_
#define VELKARA_BENCH_LLAMACPP_PLAIN_H_

// What the plain llama.cpp baselines of the benchmarks share with our local models: a model loaded
// through llama.cpp's own API on the CPU, and the context settings our contexts start from (context
// length, one sequence per slot, flash attention, our thread counts).

#include <algorithm>
#include <cstdint>
#include <string>

#include "library/backends/llamacpp/headers.h"
#include "llama.h"

namespace velkara::library {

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
