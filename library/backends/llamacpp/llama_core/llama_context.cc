/*
 * Wraps a llama.cpp context: it reports the context size, creates batches and samplers that borrow
 * the raw context, edits the KV cache by sequence, and reads pooled embeddings. Cache edits go
 * through the context's memory; when the context has no memory, removal succeeds and shifting does
 * nothing.
 */
#include "library/backends/llamacpp/llama_core/llama_context.h"

#include <algorithm>

#include "common.h"
#include "library/common/logging.h"
#include "llama.h"
#include "sampling.h"

namespace velkara::library {

LlamaContext::LlamaContext(std::unique_ptr<llama_context, void (*)(llama_context*)> context,
                           int context_size)
    : context_(std::move(context)), context_size_(context_size) {
  CHECK(context_ != nullptr) << "context";
  VLOG(1) << "LlamaContext: Successfully created llama context with batch size: "
          << llama_n_batch(context_.get()) << ", context size: " << GetContextSize() << ".";
}

int LlamaContext::GetContextSize() const {
  const int allocated = static_cast<int>(llama_n_ctx(context_.get()));
  // Example: a request for 4000 that llama.cpp rounds up to 4096 reports 4000. A `context_size_`
  // of 0 reports whatever was allocated.
  return context_size_ > 0 ? std::min(allocated, context_size_) : allocated;
}

int LlamaContext::GetNumBatch() const { return static_cast<int>(llama_n_batch(context_.get())); }

std::unique_ptr<LlamaBatchInterface> LlamaContext::CreateBatch(int n_tokens, int embd,
                                                               int n_seq_max) const {
  return std::make_unique<LlamaBatch>(context_.get(), NewLlamaBatch(n_tokens, embd, n_seq_max));
}

std::unique_ptr<LlamaSamplerInterface> LlamaContext::CreateSampler(
    const TextGenerationConfig& config) const {
  // Fields not set here keep llama.cpp's common sampling defaults.
  common_params_sampling params;
  params.temp = config.temperature;
  params.top_p = config.top_p;
  params.penalty_repeat = config.repetition_penalty;
  params.penalty_freq = config.frequency_penalty;
  params.penalty_present = config.presence_penalty;
  // The unique_ptr frees the sampler with `common_sampler_free` if constructing the wrapper fails.
  std::unique_ptr<common_sampler, void (*)(common_sampler*)> sampler(
      common_sampler_init(llama_get_model(context_.get()), params), common_sampler_free);
  return std::make_unique<LlamaSampler>(context_.get(), std::move(sampler));
}

absl::Status LlamaContext::KvCacheRemoveSequence(int seq_id, int p0, int p1) {
  llama_memory_t memory = llama_get_memory(context_.get());
  // A context without a cache (an encoder-only model) has nothing to remove.
  if (memory == nullptr) return absl::OkStatus();
  // llama.cpp returns false when the cache cannot remove a partial range of the sequence.
  if (!llama_memory_seq_rm(memory, seq_id, p0, p1)) {
    return absl::InternalError("Failed to remove sequence from kv cache.");
  }
  return absl::OkStatus();
}

void LlamaContext::KvCacheShiftSequence(int seq_id, int p0, int p1, int delta) {
  llama_memory_t memory = llama_get_memory(context_.get());
  // The shift returns no status, so a context without memory skips it silently.
  if (memory != nullptr) llama_memory_seq_add(memory, seq_id, p0, p1, delta);
}

absl::StatusOr<std::vector<float>> LlamaContext::GetEmbedding(int seq_id, int normalisation) {
  const int n_embd = llama_model_n_embd(llama_get_model(context_.get()));
  // Null when llama.cpp holds no pooled embedding for this sequence.
  const float* embedding = llama_get_embeddings_seq(context_.get(), seq_id);
  if (embedding == nullptr) return absl::InternalError("Failed to get embedding.");
  // The output vector is sized to the model's embedding width, so the normalise call writes
  // exactly `n_embd` floats.
  std::vector<float> out(n_embd);
  common_embd_normalize(embedding, out.data(), n_embd, normalisation);
  return out;
}

}  // namespace velkara::library
