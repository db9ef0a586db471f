#ifndef VELKARA_LIBRARY_BACKENDS_LLAMACPP_LLAMA_CORE_LLAMA_BATCH_H_
#define VELKARA_LIBRARY_BACKENDS_LLAMACPP_LLAMA_CORE_LLAMA_BATCH_H_

// `LlamaBatchInterface` is one reusable batch of tokens, each at a position in one or more
// sequences; `LlamaBatch` is its llama.cpp form, decoded through `llama_encode` for models with an
// encoder and `llama_decode` otherwise, on as many threads as the tokens of the batch need within
// the context's thread counts.
//
// Thread-safety: none; the owning backend calls it from its worker thread only.

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "library/backends/llamacpp/headers.h"

struct llama_batch;
struct llama_context;

namespace velkara::library {

class LlamaBatchInterface {
 public:
  virtual ~LlamaBatchInterface() = default;

  virtual int GetNumTokens() const = 0;
  // How many sequence ids entry `i` carries.
  virtual int GetNumSequences(int i) const = 0;
  virtual void Clear() = 0;
  // Appends one token; the caller keeps the batch within the size it was created with.
  virtual void AddToken(int token, int pos, const std::vector<int>& seq_ids, bool logits) = 0;
  // Internal "Failed to decode tokens for the batch." on any failure of llama.cpp.
  virtual absl::Status Decode() = 0;
  virtual int GetToken(int i) const = 0;
  virtual int GetSequenceId(int i, int j) const = 0;
};

class LlamaBatch : public LlamaBatchInterface {
 public:
  // `ctx` is borrowed and must outlive the batch; neither argument may be null.
  LlamaBatch(llama_context* ctx, std::unique_ptr<llama_batch, void (*)(llama_batch*)> batch);

  int GetNumTokens() const override;
  int GetNumSequences(int i) const override;
  void Clear() override;
  void AddToken(int token, int pos, const std::vector<int>& seq_ids, bool logits) override;
  absl::Status Decode() override;
  int GetToken(int i) const override;
  int GetSequenceId(int i, int j) const override;

 private:
  llama_context* const context_;
  const std::unique_ptr<llama_batch, void (*)(llama_batch*)> batch_;
  int32_t (*const decode_)(llama_context*, llama_batch);
  const std::uint64_t n_params_;
  // The context's thread counts as created: one token, and a whole prompt.
  const LlamaCppThreads limits_;
  // What the context's batch thread count is set to now.
  int batch_threads_;
};

// Allocates a llama.cpp batch of `n_tokens` entries, owned by the returned pointer.
std::unique_ptr<llama_batch, void (*)(llama_batch*)> NewLlamaBatch(int n_tokens, int embd,
                                                                   int n_seq_max);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_BACKENDS_LLAMACPP_LLAMA_CORE_LLAMA_BATCH_H_
