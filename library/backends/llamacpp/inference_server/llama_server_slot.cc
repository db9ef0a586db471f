/*
 * Drives one task through the slot's KV-cache sequence. `SetTask` takes the task and checks its
 * prompt, and `PrepareForProcessing` trims the sequence to the prefix it shares with tokens cached
 * from earlier tasks. For each batch, the worker takes `GetNextTokenOperation` and records where
 * it went with `CommitOperation`; after the decode it either samples and commits a token or
 * commits the embedding. `processed_` counts the positions already in the sequence and is the
 * position of the next token; when it reaches the prompt length the slot starts generating. The
 * callback is written and closed only under `mutex_`, and once `interrupted_` is set nothing more
 * is written until `TakeInterrupted` or `Cancel` frees the slot.
 */
#include "library/backends/llamacpp/inference_server/llama_server_slot.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "absl/strings/str_format.h"
#include "glog/logging.h"

namespace velkara::library {
namespace {

// The Euclidean norm, for embeddings.
constexpr int kEuclideanNormalisation = 2;

}  // namespace

// Binds the slot to its sequence, context and position budget, then leaves it idle with no task.
template <typename T>
void LlamaServerSlot<T>::Initialize(int seq_id, std::shared_ptr<LlamaContextInterface> context,
                                    int budget) {
  seq_id_ = seq_id;
  context_ = std::move(context);
  budget_ = budget;
  std::lock_guard<std::mutex> lock(mutex_);
  ResetLocked();
}

// Clears everything tied to one task but keeps `cached_tokens_`, which mirrors what the sequence
// still holds in the KV cache so the next task can reuse its prefix; `config_` is cleared together
// with `task_` because it points into the task.
template <typename T>
void LlamaServerSlot<T>::ResetLocked() {
  task_id_ = -1;
  processed_ = 0;
  last_batch_index_ = -1;
  placed_in_batch_ = false;
  prompt_tokens_.clear();
  generated_tokens_.clear();
  state_ = kIdle;
  interrupted_ = false;
  config_ = nullptr;
  task_.reset();
  sampler_.reset();
}

// Closes nothing when `Interrupt` has already closed the callback, or when no task is held, so
// completing or cancelling an idle slot is harmless.
template <typename T>
void LlamaServerSlot<T>::CloseLocked(const absl::Status& status) {
  if (interrupted_ || task_ == nullptr) return;
  if (auto callback = task_->GetCallback(); callback != nullptr) callback->Close(status);
}

template <typename T>
absl::Status LlamaServerSlot<T>::SetTask(std::uint16_t task_id, std::unique_ptr<T> task,
                                         std::vector<int>&& prompt_tokens) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Drops any previous task, sampler and tokens first, so none of them carry over into this task.
  ResetLocked();
  task_id_ = task_id;
  task_ = std::move(task);
  // Points into the task now owned by `task_`; it stays valid until `ResetLocked` releases both.
  config_ = &task_->GetConfig();
  prompt_tokens_ = std::move(prompt_tokens);
  state_ = kProcessing;
  // The prompt size is reported before the limits are checked, so a rejected prompt still reports
  // its size.
  if (auto callback = task_->GetCallback(); callback != nullptr) {
    callback->SetMetadata(
        {{"metrics", {{"num_prompt_tokens", static_cast<std::uint64_t>(prompt_tokens_.size())}}}});
  }
  if (absl::Status status = VerifyContextLimits(); !status.ok()) {
    // With the prompt cleared, `GetTokensNeeded` gives 0 and `GetNextTokenOperation` gives
    // nothing, while the task stays held in `kProcessing` until the caller completes it.
    prompt_tokens_.clear();
    return status;
  }
  return absl::OkStatus();
}

template <typename T>
absl::Status LlamaServerSlot<T>::VerifyContextLimits() const {
  const auto n = static_cast<std::int64_t>(prompt_tokens_.size());
  // An empty prompt would never produce a token operation and so never finish.
  if (n == 0) return absl::InvalidArgumentError("Prompt is empty!");
  if constexpr (kGeneration) {
    // A negative limit, read as unsigned, never rejects.
    const auto max_prompt_length = static_cast<std::int64_t>(config_->max_prompt_length);
    if (static_cast<std::uint64_t>(max_prompt_length) < static_cast<std::uint64_t>(n)) {
      return absl::InvalidArgumentError(absl::StrFormat(
          "Prompt size [%d] exceeds the max prompt length [%d]!", n, config_->max_prompt_length));
    }
    // A prompt that fills the budget exactly passes here; `CommitTokenResult` then ends the task
    // after its first token.
    if (budget_ < n) {
      return absl::InvalidArgumentError(
          absl::StrFormat("Prompt size [%d] exceeds the context size [%d]!", n, budget_));
    }
    // llama.cpp's sampler throws on these, on the worker thread, once the prompt is processed.
    if (!std::isfinite(config_->repetition_penalty) || config_->repetition_penalty <= 0.0f) {
      return absl::InvalidArgumentError(
          absl::StrFormat("Repetition penalty must be finite and greater than 0, got %g.",
                          config_->repetition_penalty));
    }
    if (!std::isfinite(config_->frequency_penalty) || !std::isfinite(config_->presence_penalty)) {
      return absl::InvalidArgumentError("Frequency and presence penalties must be finite.");
    }
  } else {
    // Embedding tasks are checked against the whole context size rather than the slot budget.
    const int context_size = context_->GetContextSize();
    if (context_size < n) {
      return absl::InvalidArgumentError(
          absl::StrFormat("Prompt size [%d] exceeds the context size [%d]!", n, context_size));
    }
  }
  return absl::OkStatus();
}

template <typename T>
absl::Status LlamaServerSlot<T>::PrepareForProcessing() {
  // Only a slot holding a fresh prompt touches the cache; every other state returns OK unchanged.
  if (state_ != kProcessing) return absl::OkStatus();
  int keep = 0;
  if (!cached_tokens_.empty()) {
    // Example: cached [5,7,9,4] and prompt [5,7,8] differ at index 2, so keep is 2 and decoding
    // resumes at token 8. A prompt equal to [5,7,9,4] gives keep 4, which drops to 3.
    const auto mismatch = std::mismatch(cached_tokens_.begin(), cached_tokens_.end(),
                                        prompt_tokens_.begin(), prompt_tokens_.end());
    keep = static_cast<int>(mismatch.first - cached_tokens_.begin());
    // The last prompt token is decoded again so that its logits exist for sampling.
    if (keep > 0 && keep == static_cast<int>(prompt_tokens_.size())) --keep;
  }
  // If llama.cpp refuses to remove part of the sequence, the whole sequence is removed and the
  // prompt is decoded from position 0.
  if (!context_->KvCacheRemoveSequence(seq_id_, keep, -1).ok()) {
    if (absl::Status status = context_->KvCacheRemoveSequence(seq_id_, -1, -1); !status.ok()) {
      return status;
    }
    keep = 0;
  }
  // Trims the cache record to the kept prefix so it matches the sequence again; `UpdateCache`
  // appends what is decoded after this.
  cached_tokens_.resize(std::min<std::size_t>(cached_tokens_.size(), keep));
  processed_ = keep;
  return absl::OkStatus();
}

template <typename T>
std::optional<TokenOperation> LlamaServerSlot<T>::GetNextTokenOperation() const {
  // While processing, the next operation is the prompt token at `processed_`, and only the last
  // prompt token is sampled. While generating, it is the newest sampled token, which is not yet in
  // the sequence.
  const int total = static_cast<int>(prompt_tokens_.size() + generated_tokens_.size());
  // After a generated token is committed to a batch, `processed_` equals prompt plus generated
  // tokens, so nothing is offered until `CommitTokenResult` appends the next token.
  if (processed_ >= total) return std::nullopt;
  if (state_ == kProcessing) {
    return TokenOperation{seq_id_, prompt_tokens_[processed_], processed_,
                          processed_ + 1 == static_cast<int>(prompt_tokens_.size())};
  }
  if (state_ == kGenerating && !generated_tokens_.empty()) {
    return TokenOperation{seq_id_, generated_tokens_.back(), processed_, true};
  }
  return std::nullopt;
}

template <typename T>
void LlamaServerSlot<T>::CommitOperation(int batch_index) {
  std::lock_guard<std::mutex> lock(mutex_);
  // `SampleNextToken` reads the logits at this batch index.
  last_batch_index_ = batch_index;
  placed_in_batch_ = true;
  ++processed_;
  // Example: with a 3-token prompt, the third commit makes `processed_` 3 and switches the slot to
  // generating; only the generation instance creates a sampler here.
  if (state_ == kProcessing && processed_ == static_cast<int>(prompt_tokens_.size())) {
    if constexpr (kGeneration) sampler_ = context_->CreateSampler(*config_);
    state_ = kGenerating;
  }
}

template <typename T>
int LlamaServerSlot<T>::GetTokensNeeded() const {
  switch (state_) {
    case kProcessing:
      return static_cast<int>(prompt_tokens_.size()) - processed_;
    case kGenerating:
      return 1;
    default:
      return 0;
  }
}

template <typename T>
absl::StatusOr<int> LlamaServerSlot<T>::GetTaskId() const {
  // A `uint16_t` task id can never be -1, so -1 marks a slot without a task.
  if (task_id_ == -1) return absl::FailedPreconditionError("Task not set.");
  return task_id_;
}

template <typename T>
void LlamaServerSlot<T>::UpdateCache(int token) {
  // Called for each token decoded into this sequence, which keeps `cached_tokens_` aligned with
  // the sequence positions.
  cached_tokens_.push_back(token);
}

template <typename T>
void LlamaServerSlot<T>::UpdateTask(Out&& result) {
  // The lock keeps a write from overlapping `Interrupt` closing the same callback on another
  // thread.
  std::lock_guard<std::mutex> lock(mutex_);
  if (interrupted_ || task_ == nullptr) return;
  if (auto callback = task_->GetCallback(); callback != nullptr) {
    callback->Write(std::move(result));
  }
}

template <typename T>
void LlamaServerSlot<T>::CompleteTask(const absl::Status& status, bool reset) {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseLocked(status);
  if (reset) {
    ResetLocked();
  } else {
    // Only the state goes idle; the task, its tokens and the sampler stay until the next `SetTask`
    // resets them.
    state_ = kIdle;
  }
}

template <typename T>
absl::StatusOr<int> LlamaServerSlot<T>::SampleNextToken(int n_batch_tokens) {
  if (sampler_ == nullptr) return absl::FailedPreconditionError("Sampler not initialized.");
  // A reset slot has -1 here, and an index outside the batch just decoded has no logits, so both
  // are refused.
  if (last_batch_index_ < 0 || last_batch_index_ >= n_batch_tokens) {
    return absl::FailedPreconditionError("Slot not in valid generating state.");
  }
  return sampler_->Sample(last_batch_index_);
}

template <typename T>
void LlamaServerSlot<T>::CommitTokenResult(int token, std::string&& piece) {
  // The embedding instance compiles this body away.
  if constexpr (kGeneration) {
    UpdateTask(std::move(piece));
    generated_tokens_.push_back(token);
    // Example: with budget 512 and a 512-token prompt, `processed_` is already 512, so the first
    // piece is written and the task then closes with FailedPrecondition.
    if (processed_ < budget_) {
      const int max_new_tokens = config_->max_new_tokens;
      // -1 means no token limit. Example: with `max_new_tokens` 3, the task closes OK right after
      // the third generated token is written.
      if (max_new_tokens != -1 && static_cast<int>(generated_tokens_.size()) >= max_new_tokens) {
        CompleteTask(absl::OkStatus(), true);
      }
    } else {
      CompleteTask(absl::FailedPreconditionError("Slot has run out of budget due to failure."),
                   true);
    }
  }
}

template <typename T>
absl::StatusOr<std::vector<float>> LlamaServerSlot<T>::GetEmbedding() {
  return context_->GetEmbedding(seq_id_, kEuclideanNormalisation);
}

template <typename T>
void LlamaServerSlot<T>::CommitEmbeddingResult(std::vector<float>&& embedding) {
  // The generation instance compiles this body away.
  if constexpr (!kGeneration) {
    UpdateTask(std::move(embedding));
    CompleteTask(absl::OkStatus(), true);
  }
}

template <typename T>
bool LlamaServerSlot<T>::Interrupt(std::uint16_t task_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (task_ == nullptr || task_id_ != task_id) return false;
  // The close must come before `interrupted_` is set, because `CloseLocked` skips the callback
  // once the flag is set.
  CloseLocked(absl::CancelledError("Task interrupted during processing!"));
  interrupted_ = true;
  return true;
}

template <typename T>
bool LlamaServerSlot<T>::TakeInterrupted() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!interrupted_) return false;
  ResetLocked();
  return true;
}

template <typename T>
bool LlamaServerSlot<T>::Holds(std::uint16_t task_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return task_ != nullptr && task_id_ == task_id;
}

template <typename T>
void LlamaServerSlot<T>::Cancel(const absl::Status& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseLocked(status);
  ResetLocked();
}

// These explicit instantiations match the `extern template` declarations in the header, so these
// are the only two task types the slot is built for.
template class LlamaServerSlot<GenerationTask>;
template class LlamaServerSlot<EmbeddingTask>;

}  // namespace velkara::library
