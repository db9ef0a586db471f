#ifndef VELKARA_LIBRARY_BACKENDS_LLAMACPP_LLAMA_CORE_LLAMA_CONTEXT_H_
#define VELKARA_LIBRARY_BACKENDS_LLAMACPP_LLAMA_CORE_LLAMA_CONTEXT_H_

// `LlamaContextInterface` is an inference context with its KV cache; `LlamaContext` is its
// llama.cpp form. Batches and samplers it creates borrow it and must be destroyed before it.
//
// Thread-safety: none; the owning backend calls it from one thread at a time.

#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "library/backends/llamacpp/llama_core/llama_batch.h"
#include "library/backends/llamacpp/llama_core/llama_sampler.h"
#include "library/core/llm_types.h"

struct llama_context;

namespace velkara::library {

class LlamaContextInterface {
 public:
  virtual ~LlamaContextInterface() = default;

  // The context length in tokens.
  virtual int GetContextSize() const = 0;
  // The largest number of tokens one decode accepts.
  virtual int GetNumBatch() const = 0;
  virtual std::unique_ptr<LlamaBatchInterface> CreateBatch(int n_tokens, int embd,
                                                           int n_seq_max) const = 0;
  // A sampler chain with llama.cpp's common defaults and `config`'s temperature, top-p and
  // penalties.
  virtual std::unique_ptr<LlamaSamplerInterface> CreateSampler(
      const TextGenerationConfig& config) const = 0;
  // Removes positions [p0, p1) of sequence `seq_id` from the KV cache (negative: from the start, to
  // the end, every sequence). Internal "Failed to remove sequence from kv cache." when refused.
  virtual absl::Status KvCacheRemoveSequence(int seq_id, int p0, int p1) = 0;
  virtual void KvCacheShiftSequence(int seq_id, int p0, int p1, int delta) = 0;
  // The pooled embedding of sequence `seq_id`, normalised (2: Euclidean). Internal "Failed to get
  // embedding." when there is none.
  virtual absl::StatusOr<std::vector<float>> GetEmbedding(int seq_id, int normalisation) = 0;
};

class LlamaContext : public LlamaContextInterface {
 public:
  // `context` must not be null. `context_size`, when positive, is the size that was asked for:
  // llama.cpp may round its cache up beyond it (and beyond what the model was trained for), so the
  // smaller of the two is reported.
  explicit LlamaContext(std::unique_ptr<llama_context, void (*)(llama_context*)> context,
                        int context_size = 0);

  int GetContextSize() const override;
  int GetNumBatch() const override;
  std::unique_ptr<LlamaBatchInterface> CreateBatch(int n_tokens, int embd,
                                                   int n_seq_max) const override;
  std::unique_ptr<LlamaSamplerInterface> CreateSampler(
      const TextGenerationConfig& config) const override;
  absl::Status KvCacheRemoveSequence(int seq_id, int p0, int p1) override;
  void KvCacheShiftSequence(int seq_id, int p0, int p1, int delta) override;
  absl::StatusOr<std::vector<float>> GetEmbedding(int seq_id, int normalisation) override;

 private:
  const std::unique_ptr<llama_context, void (*)(llama_context*)> context_;
  const int context_size_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_BACKENDS_LLAMACPP_LLAMA_CORE_LLAMA_CONTEXT_H_
