#ifndef VELKARA_LIBRARY_EMBEDDINGS_TEXT_EMBEDDER_LOCAL_EMBEDDER_INFERENCE_CLIENT_H_
#define VELKARA_LIBRARY_EMBEDDINGS_TEXT_EMBEDDER_LOCAL_EMBEDDER_INFERENCE_CLIENT_H_

// `EmbedderInferenceClient` embeds texts on a local inference server: every text of a call becomes
// one embedding task, the caller blocks until every task has delivered its vector or one has
// failed, and the vectors come back in the order of the texts, whatever order the server finishes
// them in.
//
// Example:
//   std::shared_ptr<Server> server = ...;  // InferenceServerImpl<EmbeddingTask>
//   absl::StatusOr<std::unique_ptr<EmbedderInferenceClient>> embedder =
//       EmbedderInferenceClient::Create(server);
//   absl::StatusOr<std::vector<std::vector<float>>> vectors = (*embedder)->EmbedBatch(texts);
//
// Thread-safety: every method is thread-safe; each call keeps its state to itself.

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"
#include "library/orchestration/server.h"

namespace velkara::library {

class EmbedderInferenceClient : public TextEmbedderInterface {
 public:
  // A client reporting the model id "llama" and the device types CPU, CUDA and Metal. Never fails.
  static absl::StatusOr<std::unique_ptr<EmbedderInferenceClient>> Create(
      std::shared_ptr<Server> server);

  // `server` must not be null.
  EmbedderInferenceClient(std::shared_ptr<Server> server, ModelProperties&& properties);

  ModelProperties model_properties() const override;

  absl::StatusOr<std::vector<float>> Embed(const std::string& text) const override;

  // Errors of the server and its tasks come back with their own codes; a task that ends without a
  // vector and without an error is Internal "Embedding task ended without a result.". On an error
  // the call's tasks that are still running are interrupted. Waits without a time-out.
  absl::StatusOr<std::vector<std::vector<float>>> EmbedBatch(
      const std::vector<std::string>& texts) const override;

 private:
  const std::shared_ptr<Server> server_;
  const ModelProperties model_properties_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_EMBEDDINGS_TEXT_EMBEDDER_LOCAL_EMBEDDER_INFERENCE_CLIENT_H_
