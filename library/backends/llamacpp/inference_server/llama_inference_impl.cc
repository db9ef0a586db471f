/*
 * Serves generation or embedding tasks on one llama.cpp model, context and batch, spread over a
 * fixed set of slots. `Create` builds and checks the parts. `AssignTask` tokenizes a task and
 * hands it to the first free slot. Each `ProcessTasks` step runs in order: fill the shared batch
 * from the busy slots, decode it once, feed the decoded tokens to the slots' caches, then sample
 * or read an embedding for each generating slot that placed tokens. A failed decode closes only
 * the tasks whose tokens were in that batch. `InterruptAssignedTask`, `HoldsTask` and
 * `CancelAllTasks` only go through the slots; an interrupted slot is freed by the worker at the
 * start of its next batch.
 */
#include "library/backends/llamacpp/inference_server/llama_inference_impl.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "glog/logging.h"

namespace velkara::library {

template <typename T>
absl::StatusOr<std::unique_ptr<InferenceImplInterface<T>>> LlamaInferenceImpl<T>::Create(
    std::string_view model_path, const Device& device, int slots) {
  // Checked before the model loads: `Initialize` divides the context size by the slot count, and
  // the constructor CHECK-fails on a non-positive count.
  if (slots <= 0) return absl::InvalidArgumentError("Slot count must be positive.");
  absl::StatusOr<std::unique_ptr<LlamaModel>> model = LlamaModel::Create(model_path, device);
  if (!model.ok()) return model.status();
  // Returns null when llama.cpp refuses the context, for example for 300 sequences, which the
  // tests turn into Internal.
  std::unique_ptr<LlamaContextInterface> context =
      (*model)->CreateContext(IsEmbeddingEnabled(), slots);
  if (context == nullptr) return absl::InternalError("Failed to create llama context.");
  std::unique_ptr<LlamaBatchInterface> batch =
      context->CreateBatch(std::max(slots, context->GetNumBatch()), /*embd=*/0, /*n_seq_max=*/1);
  auto backend = std::make_unique<LlamaInferenceImpl<T>>(std::move(*model), std::move(context),
                                                         std::move(batch), slots);
  // Slots get their sequence and budget only here, so a backend is never handed out before its
  // slots are set up.
  if (absl::Status status = backend->Initialize(); !status.ok()) return status;
  return std::unique_ptr<InferenceImplInterface<T>>(std::move(backend));
}

template <typename T>
LlamaInferenceImpl<T>::LlamaInferenceImpl(std::unique_ptr<LlamaModelInterface> model,
                                          std::unique_ptr<LlamaContextInterface> ctx,
                                          std::unique_ptr<LlamaBatchInterface> batch, int slots)
    : model_(std::move(model)), context_(std::move(ctx)), batch_(std::move(batch)), slots_(slots) {
  CHECK(model_ != nullptr) << "model";
  CHECK(context_ != nullptr) << "ctx";
  CHECK(batch_ != nullptr) << "batch";
  CHECK_GT(slots, 0) << "slots";
}

template <typename T>
absl::Status LlamaInferenceImpl<T>::Initialize() {
  // Integer division; any remainder of the context is left to no slot. Example: 16384 cells over 3
  // slots gives 5461 each.
  const int budget = context_->GetContextSize() / static_cast<int>(slots_.size());
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // The slot's index doubles as its sequence id, which `UpdateSlotsCache` uses to map batch
    // entries back to slots.
    slots_[i].Initialize(static_cast<int>(i), context_, budget);
  }
  return absl::OkStatus();
}

template <typename T>
bool LlamaInferenceImpl<T>::CanAssignTask() {
  return std::any_of(slots_.begin(), slots_.end(),
                     [](const LlamaServerSlot<T>& slot) { return !slot.IsBusy(); });
}

template <typename T>
bool LlamaInferenceImpl<T>::IsIdle() {
  return std::none_of(slots_.begin(), slots_.end(),
                      [](const LlamaServerSlot<T>& slot) { return slot.IsBusy(); });
}

template <typename T>
absl::StatusOr<std::vector<int>> LlamaInferenceImpl<T>::GetTokens(const T& task) const {
  if constexpr (LlamaServerSlot<T>::kGeneration) {
    const GenerationInput& input = task.GetInputData();
    // Alternative 1 of the input holds chat messages, rendered through the model's template before
    // tokenizing; alternative 0 is plain text.
    if (const auto* messages = std::get_if<1>(&input)) {
      absl::StatusOr<std::string> text = model_->ApplyChatTemplate(*messages);
      if (!text.ok()) return text.status();
      return model_->Tokenize(*text);
    }
    return model_->Tokenize(std::get<0>(input));
  } else {
    return model_->Tokenize(task.GetInputData());
  }
}

template <typename T>
void LlamaInferenceImpl<T>::AssignTask(std::uint16_t task_id, std::unique_ptr<T> task) {
  // Takes the first free slot, so lower slots fill first. Callers must check `CanAssignTask`
  // beforehand, or the CHECK below aborts.
  LlamaServerSlot<T>* slot = nullptr;
  for (auto& candidate : slots_) {
    if (!candidate.IsBusy()) {
      slot = &candidate;
      break;
    }
  }
  CHECK(slot != nullptr) << "slot != nullptr";
  absl::StatusOr<std::vector<int>> tokens = GetTokens(*task);
  // A tokenize failure closes the callback directly, and the slot stays free because it never
  // received the task.
  if (!tokens.ok()) {
    if (auto callback = task->GetCallback(); callback != nullptr) callback->Close(tokens.status());
    return;
  }
  // `SetTask` refusals, such as an empty or over-budget prompt or sampler settings llama.cpp
  // rejects, close the task at once.
  if (absl::Status status = slot->SetTask(task_id, std::move(task), std::move(*tokens));
      !status.ok()) {
    slot->CompleteTask(status, true);
  }
}

template <typename T>
void LlamaInferenceImpl<T>::ProcessTasks() {
  // Each stage runs only if the previous one has work and succeeded. A failed decode skips cache
  // updates and sampling for this step.
  if (!PrepareBatch()) return;
  if (!ProcessBatch()) return;
  // Runs only after a successful decode, so a slot's cache records just the tokens that llama.cpp
  // accepted.
  if constexpr (IsCacheEnabled()) UpdateSlotsCache();
  for (auto& slot : slots_) {
    // Only a slot whose token is in this batch has logits of its own to sample from.
    if (slot.IsGenerating() && slot.PlacedInBatch()) UpdateSlot(slot);
  }
}

template <typename T>
bool LlamaInferenceImpl<T>::PrepareBatch() {
  batch_->Clear();
  const int n_batch = context_->GetNumBatch();
  for (auto& slot : slots_) {
    // Called for every slot, free or busy, before any slot is skipped or filled in this step.
    slot.BeginBatch();
    // An interrupted task was closed by the interrupting thread; its slot is freed here, on the
    // worker, so no step is ever half-way through it.
    if (slot.TakeInterrupted() || !slot.IsBusy()) continue;
    if (absl::Status status = slot.PrepareForProcessing(); !status.ok()) {
      slot.CompleteTask(status, true);
      continue;
    }
    // Room is what earlier slots left of n_batch. A long prompt in slot 0 can therefore take the
    // whole batch and leave later slots waiting.
    int room = n_batch - batch_->GetNumTokens();
    // Embedding prompts are decoded whole, in one batch.
    if (!IsCacheEnabled() && room < slot.GetTokensNeeded()) continue;
    while (room > 0) {
      std::optional<TokenOperation> operation = slot.GetNextTokenOperation();
      if (!operation.has_value()) break;
      const int index = batch_->GetNumTokens();
      // Logits only where a slot samples: computing them for every prompt token would spend an
      // output projection per token for nothing. Pooled embeddings use every token anyway.
      batch_->AddToken(operation->token, operation->pos, {operation->seq_id},
                       operation->sampled || IsEmbeddingEnabled());
      // Records which batch entry holds the slot's token; sampling later reads logits by that
      // index.
      slot.CommitOperation(index);
      --room;
    }
  }
  // Never decode an empty batch: llama.cpp refuses it, which would fail every busy task.
  return batch_->GetNumTokens() > 0;
}

template <typename T>
bool LlamaInferenceImpl<T>::ProcessBatch() {
  if (absl::Status status = batch_->Decode(); !status.ok()) {
    // A slot left out of this batch lost nothing and goes on in the next one.
    for (auto& slot : slots_) {
      // Only tasks that put tokens into the failed batch are closed.
      if (!slot.IsBusy() || !slot.PlacedInBatch()) continue;
      slot.CompleteTask(status, true);
      // Whatever the failed decode left of an embedding must not take room from the next texts.
      if constexpr (IsEmbeddingEnabled()) {
        context_->KvCacheRemoveSequence(slot.GetSequenceId(), -1, -1).IgnoreError();
      }
    }
    return false;
  }
  return true;
}

template <typename T>
void LlamaInferenceImpl<T>::UpdateSlotsCache() {
  const int n_tokens = batch_->GetNumTokens();
  // Walks every sequence of every entry. Ids outside the slot range are ignored rather than
  // indexed.
  for (int i = 0; i < n_tokens; ++i) {
    for (int j = 0; j < batch_->GetNumSequences(i); ++j) {
      const int seq_id = batch_->GetSequenceId(i, j);
      if (seq_id >= 0 && seq_id < static_cast<int>(slots_.size())) {
        slots_[seq_id].UpdateCache(batch_->GetToken(i));
      }
    }
  }
}

template <typename T>
void LlamaInferenceImpl<T>::UpdateSlot(LlamaServerSlot<T>& slot) {
  if constexpr (LlamaServerSlot<T>::kGeneration) {
    // Passes the batch size along with the sample; the slot has its own committed entry index.
    absl::StatusOr<int> token = slot.SampleNextToken(batch_->GetNumTokens());
    if (!token.ok()) {
      slot.CompleteTask(token.status(), true);
      return;
    }
    // The end token closes the task with OK and is never written to the callback.
    if (model_->IsEog(*token)) {
      slot.CompleteTask(absl::OkStatus(), true);
      return;
    }
    absl::StatusOr<std::string> piece = model_->TokenToPiece(*token);
    if (!piece.ok()) {
      slot.CompleteTask(piece.status(), true);
      return;
    }
    // Hands the sampled token and its text to the slot, which writes the piece.
    slot.CommitTokenResult(*token, std::move(*piece));
  } else {
    absl::StatusOr<std::vector<float>> embedding = slot.GetEmbedding();
    if (embedding.ok()) {
      slot.CommitEmbeddingResult(std::move(*embedding));
    } else {
      slot.CompleteTask(embedding.status(), true);
    }
    // A finished embedding keeps no cache cells, so the next prompts have the whole context.
    context_->KvCacheRemoveSequence(slot.GetSequenceId(), -1, -1).IgnoreError();
  }
}

template <typename T>
int LlamaInferenceImpl<T>::InterruptAssignedTask(std::uint16_t task_id) {
  for (auto& slot : slots_) {
    // Returns the id widened to int; -1 means no slot holds the task.
    if (slot.Interrupt(task_id)) return task_id;
  }
  return -1;
}

template <typename T>
bool LlamaInferenceImpl<T>::HoldsTask(std::uint16_t task_id) {
  return std::any_of(slots_.begin(), slots_.end(),
                     [task_id](LlamaServerSlot<T>& slot) { return slot.Holds(task_id); });
}

template <typename T>
void LlamaInferenceImpl<T>::CancelAllTasks(const absl::Status& status) {
  // Every slot, busy or not, is given the status.
  for (auto& slot : slots_) slot.Cancel(status);
}

// Explicit instantiations matching the header's extern declarations; only these two task types are
// compiled.
template class LlamaInferenceImpl<GenerationTask>;
template class LlamaInferenceImpl<EmbeddingTask>;

}  // namespace velkara::library
