#ifndef VELKARA_LIBRARY_BACKENDS_LLAMACPP_INFERENCE_SERVER_LLAMA_SERVER_SLOT_H_
#define VELKARA_LIBRARY_BACKENDS_LLAMACPP_INFERENCE_SERVER_LLAMA_SERVER_SLOT_H_

// `LlamaServerSlot<T>` runs one task of the llama.cpp backend in a KV-cache sequence of its own
// (the sequence id is the slot's index). A slot goes idle (0) -> prompt processing (1) ->
// generating, or embedding ready (2) -> idle. In the generation instance the tokens held in the
// slot's sequence outlive the task, so the next task given to the slot decodes only what differs.
//
// Thread-safety: the backend's worker thread calls everything except `Interrupt`, `Holds` and
// `Cancel`, which any thread may call; these and the operations that change the task or call its
// callback take the slot mutex.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "library/backends/llamacpp/llama_core/llama_context.h"
#include "library/backends/llamacpp/llama_core/llama_sampler.h"
#include "library/orchestration/server_task.h"

namespace velkara::library {

// One token for the batch: which sequence, which token, at which position, and whether its logits
// will be sampled (a slot's last prompt token and every generated token).
struct TokenOperation {
  int seq_id;
  int token;
  int pos;
  bool sampled;
};

template <typename T>
class LlamaServerSlot {
 public:
  using Out = typename T::Output;
  static constexpr bool kGeneration = std::is_same_v<T, GenerationTask>;

  enum State : int { kIdle = 0, kProcessing = 1, kGenerating = 2 };

  LlamaServerSlot() = default;
  LlamaServerSlot(const LlamaServerSlot&) = delete;
  LlamaServerSlot& operator=(const LlamaServerSlot&) = delete;

  void Initialize(int seq_id, std::shared_ptr<LlamaContextInterface> context, int budget);

  // Takes `task` with its prompt tokens, reports {"metrics": {"num_prompt_tokens": N}} to its
  // callback and checks the prompt against the limits. On an error the caller completes the task.
  absl::Status SetTask(std::uint16_t task_id, std::unique_ptr<T> task,
                       std::vector<int>&& prompt_tokens);

  // Keeps the longest prefix of the cached tokens that the prompt shares (all but the last prompt
  // token at most, whose logits are needed) and removes the rest of the sequence from the KV cache.
  absl::Status PrepareForProcessing();
  std::optional<TokenOperation> GetNextTokenOperation() const;
  // Records that the last operation went to batch entry `batch_index`.
  void CommitOperation(int batch_index);

  // The tokens the slot would add to a batch now: the rest of its prompt, one, or none.
  int GetTokensNeeded() const;
  absl::StatusOr<int> GetTaskId() const;
  int GetSequenceId() const { return seq_id_; }
  bool IsBusy() const { return state_ != kIdle; }
  bool IsProcessing() const { return state_ == kProcessing; }
  bool IsGenerating() const { return state_ == kGenerating; }
  // True iff the slot added a token to the current batch.
  bool PlacedInBatch() const { return placed_in_batch_; }
  void BeginBatch() { placed_in_batch_ = false; }

  // Appends a token that was decoded into this slot's sequence.
  void UpdateCache(int token);
  // Writes `result` to the task's callback unless the task was interrupted.
  void UpdateTask(Out&& result);
  // Closes the task's callback with `status` (unless it was interrupted, which closed it already)
  // and frees the slot; `reset` also drops the task and its tokens.
  void CompleteTask(const absl::Status& status, bool reset);

  // Generation: the next token from the logits of the slot's entry in a batch of `n_batch_tokens`.
  absl::StatusOr<int> SampleNextToken(int n_batch_tokens);
  // Generation: writes `piece` and ends the task at its token limit or its budget.
  void CommitTokenResult(int token, std::string&& piece);
  // Embedding: the pooled, Euclidean-normalised embedding of the slot's sequence.
  absl::StatusOr<std::vector<float>> GetEmbedding();
  // Embedding: writes the vector, ends the task and clears the slot's sequence.
  void CommitEmbeddingResult(std::vector<float>&& embedding);

  // Closes the task `task_id` with Cancelled "Task interrupted during processing!" if the slot
  // holds it; from then on the task writes nothing. The worker frees the slot with
  // `TakeInterrupted`.
  bool Interrupt(std::uint16_t task_id);
  // Frees the slot if its task was interrupted; returns true iff it did.
  bool TakeInterrupted();
  // True iff the slot holds the task `task_id`, interrupted or not.
  bool Holds(std::uint16_t task_id);
  // Closes the held task, if any, with `status` and frees the slot.
  void Cancel(const absl::Status& status);

 private:
  void ResetLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void CloseLocked(const absl::Status& status) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  absl::Status VerifyContextLimits() const;

  int seq_id_ = 0;
  // Written by the worker under `mutex_`; read by other threads under it.
  int task_id_ = -1;
  int budget_ = 0;
  int processed_ = 0;
  int last_batch_index_ = -1;
  bool placed_in_batch_ = false;
  std::vector<int> prompt_tokens_;
  std::vector<int> generated_tokens_;
  std::vector<int> cached_tokens_;
  State state_ = kIdle;
  std::mutex mutex_;
  bool interrupted_ ABSL_GUARDED_BY(mutex_) = false;
  std::shared_ptr<LlamaContextInterface> context_;
  std::unique_ptr<LlamaSamplerInterface> sampler_;
  std::unique_ptr<T> task_;
  const typename T::ConfigType* config_ = nullptr;
};

extern template class LlamaServerSlot<GenerationTask>;
extern template class LlamaServerSlot<EmbeddingTask>;

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_BACKENDS_LLAMACPP_INFERENCE_SERVER_LLAMA_SERVER_SLOT_H_
