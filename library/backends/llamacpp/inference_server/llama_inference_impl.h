#ifndef VELKARA_LIBRARY_BACKENDS_LLAMACPP_INFERENCE_SERVER_LLAMA_INFERENCE_IMPL_H_
#define VELKARA_LIBRARY_BACKENDS_LLAMACPP_INFERENCE_SERVER_LLAMA_INFERENCE_IMPL_H_

// `LlamaInferenceImpl<T>` is the llama.cpp backend of an inference server: one model, one context,
// one batch and a fixed number of slots, each decoding one task in a KV-cache sequence of its own.
// In every step the busy slots share one batch and one decode. Two instances exist: generation
// (`GenerationTask`, with sampling and prompt-cache reuse) and embedding (`EmbeddingTask`, one
// mean-pooled, Euclidean-normalised vector per text).
//
// Example:
//   absl::StatusOr<std::unique_ptr<InferenceImplInterface<GenerationTask>>> backend =
//       LlamaInferenceImpl<GenerationTask>::Create(metadata.model_path, metadata.device, 3);
//   auto server = InferenceServerImpl<GenerationTask>::Create(std::move(*backend));
//
// Thread-safety: as `InferenceImplInterface`: the server's worker calls everything except
// `InterruptAssignedTask`, `HoldsTask` and `CancelAllTasks`.

#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "library/backends/llamacpp/inference_server/llama_server_slot.h"
#include "library/backends/llamacpp/llama_core/llama_model.h"
#include "library/core/hardware/device.h"
#include "library/orchestration/server.h"

namespace velkara::library {

template <typename T>
class LlamaInferenceImpl : public InferenceImplInterface<T> {
 public:
  // Loads the GGUF file `model_path` for `device` and makes `slots` slots. The model's errors are
  // returned unchanged; InvalidArgument "Slot count must be positive." and Internal "Failed to
  // create llama context." are this backend's own.
  static absl::StatusOr<std::unique_ptr<InferenceImplInterface<T>>> Create(
      std::string_view model_path, const Device& device, int slots);

  // Takes the three parts over (none may be null); `slots` must be positive.
  LlamaInferenceImpl(std::unique_ptr<LlamaModelInterface> model,
                     std::unique_ptr<LlamaContextInterface> ctx,
                     std::unique_ptr<LlamaBatchInterface> batch, int slots);

  // Gives every slot its sequence, the context and its budget: the context size divided by the
  // number of slots.
  absl::Status Initialize();

  bool CanAssignTask() override;
  void AssignTask(std::uint16_t task_id, std::unique_ptr<T> task) override;
  void ProcessTasks() override;
  bool IsIdle() override;
  int InterruptAssignedTask(std::uint16_t task_id) override;
  bool HoldsTask(std::uint16_t task_id) override;
  void CancelAllTasks(const absl::Status& status) override;

  static constexpr bool IsEmbeddingEnabled() { return !LlamaServerSlot<T>::kGeneration; }
  static constexpr bool IsCacheEnabled() { return LlamaServerSlot<T>::kGeneration; }

 private:
  absl::StatusOr<std::vector<int>> GetTokens(const T& task) const;
  // Fills the batch from the busy slots; false when there is nothing to decode.
  bool PrepareBatch();
  // Decodes the batch; on failure every task with tokens in it is closed with the error.
  bool ProcessBatch();
  void UpdateSlotsCache();
  void UpdateSlot(LlamaServerSlot<T>& slot);

  // Destroyed in reverse order: slots (samplers, tasks), batch, context, model, as llama.cpp
  // requires.
  const std::unique_ptr<LlamaModelInterface> model_;
  const std::shared_ptr<LlamaContextInterface> context_;
  const std::unique_ptr<LlamaBatchInterface> batch_;
  std::vector<LlamaServerSlot<T>> slots_;
};

extern template class LlamaInferenceImpl<GenerationTask>;
extern template class LlamaInferenceImpl<EmbeddingTask>;

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_BACKENDS_LLAMACPP_INFERENCE_SERVER_LLAMA_INFERENCE_IMPL_H_
