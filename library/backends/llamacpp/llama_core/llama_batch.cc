#include "library/backends/llamacpp/llama_core/llama_batch.h"

#include <type_traits>

#include "common.h"
#include "glog/logging.h"
#include "llama.h"

namespace velkara::library {
namespace {

void FreeBatch(llama_batch* batch) {
  llama_batch_free(*batch);
  delete batch;
}

}  // namespace

std::unique_ptr<llama_batch, void (*)(llama_batch*)> NewLlamaBatch(int n_tokens, int embd,
                                                                   int n_seq_max) {
  return {new llama_batch(llama_batch_init(n_tokens, embd, n_seq_max)), FreeBatch};
}

LlamaBatch::LlamaBatch(llama_context* ctx,
                       std::unique_ptr<llama_batch, void (*)(llama_batch*)> batch)
    : context_(ctx),
      batch_(std::move(batch)),
      decode_(ctx != nullptr && llama_model_has_encoder(llama_get_model(ctx)) ? llama_encode
                                                                              : llama_decode) {
  CHECK(context_ != nullptr) << "ctx";
  CHECK(batch_ != nullptr) << "batch";
}

int LlamaBatch::GetNumTokens() const { return batch_->n_tokens; }

int LlamaBatch::GetNumSequences(int i) const { return batch_->n_seq_id[i]; }

void LlamaBatch::Clear() { common_batch_clear(*batch_); }

void LlamaBatch::AddToken(int token, int pos, const std::vector<int>& seq_ids, bool logits) {
  static_assert(std::is_same_v<llama_seq_id, int>);
  common_batch_add(*batch_, token, pos, seq_ids, logits);
}

absl::Status LlamaBatch::Decode() {
  if (decode_(context_, *batch_) != 0) {
    return absl::InternalError("Failed to decode tokens for the batch.");
  }
  return absl::OkStatus();
}

int LlamaBatch::GetToken(int i) const { return batch_->token[i]; }

int LlamaBatch::GetSequenceId(int i, int j) const { return batch_->seq_id[i][j]; }

}  // namespace velkara::library
