#ifndef VELKARA_LIBRARY_LLM_LOCAL_LLM_INFERENCE_CLIENT_H_
#define VELKARA_LIBRARY_LLM_LOCAL_LLM_INFERENCE_CLIENT_H_

// `LlmInferenceClient` is the local `LLMInterface`: each `GenerateText` registers one generation
// task on a shared inference server that runs the llama.cpp backend, and returns at once a stream
// that the server fills piece by piece: on the reader's thread while the reader waits for a piece,
// else on the server's worker. The stream applies the configuration's stop sequences and reports
// the generation's metrics; destroying it early interrupts the task. Streams keep the server alive,
// so they may outlive the client.
//
// Example:
//   absl::StatusOr<LLMMetadata> metadata = LoadLLMMetadata(local_config);
//   auto backend = LlamaInferenceImpl<GenerationTask>::Create(metadata->model_path,
//                                                             metadata->device, 3);
//   absl::StatusOr<std::unique_ptr<Server>> server =
//       InferenceServerImpl<GenerationTask>::Create(std::move(*backend));
//   auto client = LlmInferenceClient::Create(std::move(*server), *metadata);
//   auto stream = (*client)->GenerateText("Hello", std::nullopt);
//
// Thread-safety: every method is thread-safe; each stream is read by one thread.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "library/core/model_interface.h"
#include "library/llm/llm_interface.h"
#include "library/llm/local/llm_metadata.h"
#include "library/orchestration/server.h"

namespace velkara::library {

class LlmInferenceClient : public LLMInterface {
 public:
  // Never fails. The device named in `metadata` is not used here: the server's backend already runs
  // on it.
  static absl::StatusOr<std::unique_ptr<LlmInferenceClient>> Create(std::shared_ptr<Server> server,
                                                                    const LLMMetadata& metadata);

  // `server` must not be null.
  LlmInferenceClient(std::shared_ptr<Server> server, ModelProperties&& properties,
                     TextGenerationConfig config);

  // Device types CPU, CUDA and Metal; model id "llama".
  ModelProperties model_properties() const override;

  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateText(
      const std::string& prompt, OptionalConfig config) const override;

  // The messages are rendered with the model's own chat template by the backend.
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateText(
      const Messages& messages, OptionalConfig config) const override;

  // The server's registration error, unchanged, if the task cannot be registered.
  absl::StatusOr<std::unique_ptr<InputStream<std::string>>> GenerateTextWithInput(
      GenerationInput&& input, OptionalConfig config) const;

 private:
  const std::shared_ptr<Server> server_;
  const ModelProperties properties_;
  const TextGenerationConfig default_config_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_LLM_LOCAL_LLM_INFERENCE_CLIENT_H_
