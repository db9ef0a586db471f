#ifndef VELKARA_LIBRARY_EMBEDDINGS_TEXT_EMBEDDER_CLOUD_EMBEDDER_V1_CLIENT_H_
#define VELKARA_LIBRARY_EMBEDDINGS_TEXT_EMBEDDER_CLOUD_EMBEDDER_V1_CLIENT_H_

// `EmbedderV1Client` embeds texts on the remote embedding service: one unary call per batch,
// authenticated by an API key, over TLS, with a deadline of 5 seconds per call.
//
// Example:
//   absl::StatusOr<std::unique_ptr<EmbedderV1Client>> embedder =
//       EmbedderV1Client::Create("model-name", "velkara", api_key);
//   absl::StatusOr<std::vector<float>> vector = (*embedder)->Embed("hello");
//
// Thread-safety: every method is thread-safe; each call has a context and messages of its own.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "ai/velkara/embedding/v1alpha/embedding_service.grpc.pb.h"
#include "library/embeddings/text_embedder/text_embedder_interface.h"

namespace velkara {

class EmbedderV1Client : public TextEmbedderInterface {
 public:
  using Stub = ai::velkara::embedding::v1alpha::EmbeddingService::StubInterface;

  // A client over a TLS channel to "VELKARA_ENDPOINT" (when set, even empty) or the service's own
  // endpoint. InvalidArgument for an empty model id, provider or API key, in that order; the
  // provider's value is checked at each call. Makes no call.
  static absl::StatusOr<std::unique_ptr<EmbedderV1Client>> Create(std::string_view model_id,
                                                                  std::string_view service_provider,
                                                                  std::string_view api_key);

  // `stub` must not be null.
  EmbedderV1Client(std::unique_ptr<Stub> stub, std::string_view model_id,
                   std::string_view service_provider, std::string_view api_key);

  // The model id; no device types.
  ModelProperties model_properties() const override;

  absl::StatusOr<std::vector<float>> Embed(const std::string& text) const override;

  // InvalidArgument "Text is empty!" for an empty text and "Unsupported service provider: <p>."
  // for a provider other than "velkara" (any letter case), before anything is sent. Internal
  // "gRPC call failed: <message>" for any failed call, a missed deadline included, and Internal
  // "Unexpected number of embeddings: ..." when the service answers with another count.
  absl::StatusOr<std::vector<std::vector<float>>> EmbedBatch(
      const std::vector<std::string>& texts) const override;

 private:
  template <typename Iterator>
  absl::StatusOr<std::vector<std::vector<float>>> EmbedBatchIter(Iterator begin,
                                                                 Iterator end) const;

  const std::unique_ptr<Stub> stub_;
  const std::string model_id_;
  const std::string service_provider_;
  const std::string api_key_;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_EMBEDDINGS_TEXT_EMBEDDER_CLOUD_EMBEDDER_V1_CLIENT_H_
