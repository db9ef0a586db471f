/*
 * Turns a creation configuration into a text embedder by dispatching on the variant's alternative.
 * A local config runs a chain: an inference backend is created for the model file and device, that
 * backend is moved into an inference server, and the server is handed to a client that implements
 * the embedder interface. A remote config builds a client from the model name, provider and API
 * key. The first failing step's status is returned unchanged; the factory itself adds only logging
 * and timing.
 */
#include "library/embeddings/text_embedder/text_embedder_factory.h"

#include <utility>

#include "absl/status/status.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "library/backends/llamacpp/inference_server/llama_inference_impl.h"
#include "library/common/logging.h"
#include "library/embeddings/text_embedder/cloud/embedder_v1_client.h"
#include "library/embeddings/text_embedder/local/embedder_inference_client.h"
#include "library/orchestration/inference_server_impl.h"

namespace velkara {
namespace library {
namespace {

// Decoding slots of a local embedder's inference server.
constexpr int kLocalEmbedderSlots = 3;

// Each step runs only if the previous one succeeded. Ownership moves forward: the backend goes
// into the server, and the server goes into shared ownership held through the client.
absl::StatusOr<std::unique_ptr<TextEmbedderInterface>> CreateLocalTextEmbedderImpl(
    const LocalTextEmbedderConfig& config) {
  VLOG(1) << "CreateLocalTextEmbedderImpl: Creating local embedder with model "
          << "path: " << config.model_path << ".";
  absl::StatusOr<std::unique_ptr<InferenceImplInterface<EmbeddingTask>>> impl =
      LlamaInferenceImpl<EmbeddingTask>::Create(config.model_path, config.device,
                                                kLocalEmbedderSlots);
  if (!impl.ok()) return impl.status();
  absl::StatusOr<std::unique_ptr<Server>> server =
      InferenceServerImpl<EmbeddingTask>::Create(std::move(*impl));
  if (!server.ok()) return server.status();
  // The server's unique_ptr becomes a shared_ptr because the client's Create takes shared
  // ownership; `*server` is empty after the move.
  absl::StatusOr<std::unique_ptr<EmbedderInferenceClient>> client =
      EmbedderInferenceClient::Create(std::shared_ptr<Server>(std::move(*server)));
  if (!client.ok()) return client.status();
  return std::unique_ptr<TextEmbedderInterface>(std::move(*client));
}

absl::StatusOr<std::unique_ptr<TextEmbedderInterface>> CreateRemoteTextEmbedderImpl(
    const RemoteTextEmbedderConfig& config) {
  // Only the key's length is logged, not its characters.
  VLOG(1) << "CreateRemoteTextEmbedderImpl: Creating remote embedder with "
          << "API key length: " << config.api_key.size() << ".";
  absl::StatusOr<std::unique_ptr<EmbedderV1Client>> client =
      EmbedderV1Client::Create(config.model_name, config.provider, config.api_key);
  if (!client.ok()) return client.status();
  return std::unique_ptr<TextEmbedderInterface>(std::move(*client));
}

}  // namespace
}  // namespace library

// The local alternative is tried first, then the remote one. A variant holding neither can only be
// one left valueless by an exception, and it is refused before any work starts.
absl::StatusOr<std::unique_ptr<TextEmbedderInterface>> TextEmbedderFactory::CreateTextEmbedder(
    const TextEmbedderCreationConfig& config) const {
  VLOG(1) << "TextEmbedderFactory::CreateTextEmbedder: Creating text embedder instance.";
  // Taken before dispatch, so the logged duration includes model loading for a local embedder.
  const absl::Time start = absl::Now();
  absl::StatusOr<std::unique_ptr<TextEmbedderInterface>> embedder;
  if (const auto* local = std::get_if<LocalTextEmbedderConfig>(&config)) {
    VLOG(1) << "TextEmbedderFactory::CreateTextEmbedder: Using local embedder configuration.";
    embedder = library::CreateLocalTextEmbedderImpl(*local);
  } else if (const auto* remote = std::get_if<RemoteTextEmbedderConfig>(&config)) {
    VLOG(1) << "TextEmbedderFactory::CreateTextEmbedder: Using remote embedder configuration.";
    embedder = library::CreateRemoteTextEmbedderImpl(*remote);
  } else {
    return absl::InvalidArgumentError("Unsupported embedder config!");
  }
  // A failure returns before the success log, so only successful creations report a duration.
  if (!embedder.ok()) return embedder.status();
  VLOG(1) << "TextEmbedderFactory::CreateTextEmbedder: Successfully created an embedder instance "
          << "in [" << absl::ToDoubleSeconds(absl::Now() - start) << "] seconds.";
  return embedder;
}

}  // namespace velkara
