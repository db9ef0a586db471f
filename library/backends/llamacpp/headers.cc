#include "library/backends/llamacpp/headers.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "library/backends/ggml_log.h"
#include "llama.h"

namespace velkara::library {
namespace {

std::once_flag kLoggingFlag;
std::once_flag kBackendFlag;

}  // namespace

void ConfigureLlamaCppLogging() {
  std::call_once(kLoggingFlag, [] { llama_log_set(GgmlLogHook, nullptr); });
}

void InitLlamaCppBackend() {
  std::call_once(kBackendFlag, [] { llama_backend_init(); });
}

int IdleProcessorCount() {
  const int usable = UsableProcessorCount();
  double load = 0;
  if (getloadavg(&load, 1) != 1) return usable;
  return std::clamp(usable - static_cast<int>(load), 1, usable);
}

LlamaCppThreads LlamaCppThreadsFor(std::uint64_t n_params, int processors) {
  // Every operation of a graph ends at a barrier of all threads, so a thread needs enough work per
  // operation to pay for it; on a busy machine a thread that is not scheduled stalls the others.
  auto clamp = [processors](std::uint64_t threads) {
    return static_cast<int>(std::clamp<std::uint64_t>(threads, 1, std::max(1, processors)));
  };
  return {clamp(n_params / kParamsPerGenerationThread), clamp(n_params / kParamsPerBatchThread)};
}

int LlamaCppThreadsForTokens(std::uint64_t n_params, int n_tokens, const LlamaCppThreads& limits) {
  const std::uint64_t work = n_params * static_cast<std::uint64_t>(std::max(1, n_tokens));
  const int low = std::max(1, limits.generation);
  const int high = std::max(low, limits.batch);
  return static_cast<int>(std::clamp<std::uint64_t>(work / kParamsPerGenerationThread, low, high));
}

}  // namespace velkara::library
