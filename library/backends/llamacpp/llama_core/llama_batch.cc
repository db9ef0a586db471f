/*
 * Wraps one llama.cpp batch. `NewLlamaBatch` allocates it with a deleter that frees both its
 * arrays and the struct holding them, and `LlamaBatch` fills it through llama.cpp's common helpers
 * and decodes it. Before each decode, the context's batch thread count is adjusted to the number
 * of tokens; the current setting is remembered so that `llama_set_n_threads` runs only when the
 * count changes.
 */
#include "library/backends/llamacpp/llama_core/llama_batch.h"

#include <type_traits>

#include "common.h"
#include "glog/logging.h"
#include "llama.h"

namespace velkara::library {
namespace {

// `llama_batch_free` releases the batch's arrays, and `delete` releases the heap struct that
// `NewLlamaBatch` allocated.
void FreeBatch(llama_batch* batch) {
  llama_batch_free(*batch);
  delete batch;
}

}  // namespace

std::unique_ptr<llama_batch, void (*)(llama_batch*)> NewLlamaBatch(int n_tokens, int embd,
                                                                   int n_seq_max) {
  return {new llama_batch(llama_batch_init(n_tokens, embd, n_seq_max)), FreeBatch};
}

// The initialisers run before the CHECKs in the body, so each one guards against a null `ctx` to
// let the CHECK report it rather than pass null to llama.cpp. `batch_threads_` starts at the batch
// thread count the context was created with.
LlamaBatch::LlamaBatch(llama_context* ctx,
                       std::unique_ptr<llama_batch, void (*)(llama_batch*)> batch)
    : context_(ctx),
      batch_(std::move(batch)),
      decode_(ctx != nullptr && llama_model_has_encoder(llama_get_model(ctx)) ? llama_encode
                                                                              : llama_decode),
      n_params_(ctx != nullptr ? llama_model_n_params(llama_get_model(ctx)) : 0),
      limits_{ctx != nullptr ? llama_n_threads(ctx) : 1,
              ctx != nullptr ? llama_n_threads_batch(ctx) : 1},
      batch_threads_(limits_.batch) {
  CHECK(context_ != nullptr) << "ctx";
  CHECK(batch_ != nullptr) << "batch";
}

int LlamaBatch::GetNumTokens() const { return batch_->n_tokens; }

int LlamaBatch::GetNumSequences(int i) const { return batch_->n_seq_id[i]; }

void LlamaBatch::Clear() { common_batch_clear(*batch_); }

void LlamaBatch::AddToken(int token, int pos, const std::vector<int>& seq_ids, bool logits) {
  // Lets the `int` sequence ids be handed to llama.cpp unchanged.
  static_assert(std::is_same_v<llama_seq_id, int>);
  common_batch_add(*batch_, token, pos, seq_ids, logits);
}

absl::Status LlamaBatch::Decode() {
  // llama.cpp runs one token on the context's token thread count and anything more on its batch
  // count; the latter follows this batch's size. A thread beyond the work only waits at every
  // operation's barrier.
  const int threads = LlamaCppThreadsForTokens(n_params_, batch_->n_tokens, limits_);
  if (threads != batch_threads_) {
    // The token thread count stays at its created value; only the batch thread count follows the
    // batch size.
    llama_set_n_threads(context_, limits_.generation, threads);
    batch_threads_ = threads;
  }
  // Any nonzero return from llama.cpp becomes the same Internal error.
  if (decode_(context_, *batch_) != 0) {
    return absl::InternalError("Failed to decode tokens for the batch.");
  }
  return absl::OkStatus();
}

int LlamaBatch::GetToken(int i) const { return batch_->token[i]; }

int LlamaBatch::GetSequenceId(int i, int j) const { return batch_->seq_id[i][j]; }

}  // namespace velkara::library
