#ifndef VELKARA_LIBRARY_BACKENDS_LLAMACPP_HEADERS_H_
#define VELKARA_LIBRARY_BACKENDS_LLAMACPP_HEADERS_H_

// Process-wide llama.cpp set-up shared by every local model.
//
// Thread-safety: every function may be called from any thread; the set-up runs once per process.

#include <cstdint>

#include "library/core/hardware/cpu.h"  // UsableProcessorCount

namespace velkara::library {

// Routes llama.cpp's error messages into the library's log (other levels are dropped).
void ConfigureLlamaCppLogging();

// Initialises llama.cpp's backends once per process. They are never freed: models loaded by other
// objects may still be alive at any point.
void InitLlamaCppBackend();

// The processors this process may run on that are not already busy, judged by the last minute's
// load average: at least one.
int IdleProcessorCount();

// Model parameters per thread below which a further thread costs more than it gains: one token
// step (generation) and a whole prompt batch.
inline constexpr std::uint64_t kParamsPerGenerationThread = 32'000'000;
inline constexpr std::uint64_t kParamsPerBatchThread = 8'000'000;

struct LlamaCppThreads {
  int generation;
  int batch;
};

// llama.cpp's thread counts for a model of `n_params` parameters on `processors` processors: at
// least one each, at most `processors`, fewer for small models.
LlamaCppThreads LlamaCppThreadsFor(std::uint64_t n_params, int processors);

// The threads for one decode of `n_tokens` tokens on a context created with `limits` for a model of
// `n_params` parameters: the work of the batch, one token step per token, sets the count, from
// `limits.generation` (one token) up to `limits.batch` (a prompt). A step that decodes the next
// token of a few sequences at once is sized by those few tokens, not like a prompt.
int LlamaCppThreadsForTokens(std::uint64_t n_params, int n_tokens, const LlamaCppThreads& limits);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_BACKENDS_LLAMACPP_HEADERS_H_
