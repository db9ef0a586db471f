/*
 * Implements a text embedder on a remote service. `Create` checks its arguments and builds a stub
 * over a channel made from the default endpoint; the constructor only stores the stub and the
 * strings. `Embed` and `EmbedBatch` both go through `EmbedBatchIter`. It checks every text and the
 * provider, builds one request, makes one blocking call under a context that carries the API key
 * and a 5-second deadline, and turns the answer into vectors. Failures of the call are all turned
 * into Internal errors.
 */
#include "library/embeddings/text_embedder/cloud/embedder_v1_client.h"

#include <cctype>
#include <iterator>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "library/common/logging.h"
#include "library/core/remote_call.h"

namespace velkara {
namespace {

namespace embedding = ai::velkara::embedding::v1alpha;

// Counted from the creation of each call's context; covers the whole batch.
constexpr absl::Duration kRpcCallTimeout = absl::Seconds(5);
// Prepended to the upper-cased provider name so that it can be compared with the enum's full name.
constexpr char kServiceProviderPrefix[] = "SERVICE_PROVIDER_";
// The embedding service's TLS endpoint when "VELKARA_ENDPOINT" is not set.
constexpr char kDefaultEmbeddingEndpoint[] = "api.velkara.ai:443";

// Only "velkara", in any letter case, is accepted: "Velkara" becomes "SERVICE_PROVIDER_VELKARA"
// and matches, while "velkara " keeps its trailing space and does not. An empty name maps to
// UNSPECIFIED; it can reach here only through the constructor, since `Create` refuses an empty
// provider.
absl::StatusOr<embedding::ServiceProvider> GetServiceProvider(std::string_view provider) {
  if (provider.empty()) return embedding::SERVICE_PROVIDER_UNSPECIFIED;
  std::string name(provider);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  name.insert(0, kServiceProviderPrefix);
  if (name == "SERVICE_PROVIDER_VELKARA") return embedding::SERVICE_PROVIDER_VELKARA;
  return absl::InvalidArgumentError(
      absl::StrCat("Unsupported service provider: ", std::string(provider), "."));
}

}  // namespace

absl::StatusOr<std::unique_ptr<EmbedderV1Client>> EmbedderV1Client::Create(
    std::string_view model_id, std::string_view service_provider, std::string_view api_key) {
  VLOG(1) << "EmbedderV1Client::Create: Creating Embedder V1 client for model: " << model_id
          << ", provider: " << service_provider << ".";
  // Checked in this order, so an empty model id is reported even when the other arguments are
  // empty too.
  if (model_id.empty()) return absl::InvalidArgumentError("Model ID must not be empty!");
  if (service_provider.empty()) {
    return absl::InvalidArgumentError("Service provider must not be empty!");
  }
  if (api_key.empty()) return absl::InvalidArgumentError("Velkara API key must not be empty!");
  // Any non-empty provider value passes here; it is checked on each call.
  std::unique_ptr<Stub> stub = embedding::EmbeddingService::NewStub(
      library::CreateRemoteServiceChannel(kDefaultEmbeddingEndpoint));
  return std::make_unique<EmbedderV1Client>(std::move(stub), model_id, service_provider, api_key);
}

EmbedderV1Client::EmbedderV1Client(std::unique_ptr<Stub> stub, std::string_view model_id,
                                   std::string_view service_provider, std::string_view api_key)
    : stub_(std::move(stub)),
      model_id_(model_id),
      service_provider_(service_provider),
      api_key_(api_key) {
  // Aborts the process on a null stub instead of failing on the first call.
  CHECK(stub_ != nullptr) << "stub";
  VLOG(1) << "EmbedderV1Client: Successfully created Embedder V1 client with API key length: "
          << api_key_.size() << ".";
}

ModelProperties EmbedderV1Client::model_properties() const {
  ModelProperties properties;
  properties.model_id = model_id_;
  return properties;
}

absl::StatusOr<std::vector<float>> EmbedderV1Client::Embed(const std::string& text) const {
  VLOG(2) << "EmbedderV1Client::Embed: Embedding text with size: " << text.size() << ".";
  // A one-element range is built from the address of `text`. `front()` below is sound because a
  // successful result holds exactly one vector.
  absl::StatusOr<std::vector<std::vector<float>>> vectors = EmbedBatchIter(&text, &text + 1);
  if (!vectors.ok()) return vectors.status();
  return std::move(vectors->front());
}

absl::StatusOr<std::vector<std::vector<float>>> EmbedderV1Client::EmbedBatch(
    const std::vector<std::string>& texts) const {
  VLOG(2) << "EmbedderV1Client::EmbedBatch: Embedding batch with size: " << texts.size() << ".";
  return EmbedBatchIter(texts.begin(), texts.end());
}

template <typename Iterator>
absl::StatusOr<std::vector<std::vector<float>>> EmbedderV1Client::EmbedBatchIter(
    Iterator begin, Iterator end) const {
  // `int`, to compare with `embeddings_size()`.
  const auto n = static_cast<int>(std::distance(begin, end));
  // An empty batch returns at once, before the provider check, so it succeeds even with an
  // unsupported provider.
  if (n == 0) {
    VLOG(1) << "EmbedderV1Client::EmbedBatchIter: Called on empty batch.";
    return std::vector<std::vector<float>>();
  }
  VLOG(2) << "EmbedderV1Client::EmbedBatchIter: Creating gRPC context with timeout: "
          << absl::FormatDuration(kRpcCallTimeout) << ".";
  // Created before the texts are checked, so the 5-second deadline also counts the time spent
  // building the request.
  std::unique_ptr<grpc::ClientContext> context =
      library::NewRemoteCallContext(api_key_, kRpcCallTimeout);
  embedding::EmbedRequest request;
  VLOG(1) << "EmbedderV1Client::EmbedBatchIter: Embedding batch of size: " << n << ".";
  for (Iterator it = begin; it != end; ++it) {
    // Any empty text fails the whole batch before the provider is looked at. The partly built
    // request is then discarded.
    if (it->empty()) return absl::InvalidArgumentError("Text is empty!");
    request.add_inputs()->set_text(*it);
  }
  absl::StatusOr<embedding::ServiceProvider> provider = GetServiceProvider(service_provider_);
  if (!provider.ok()) return provider.status();
  request.mutable_model()->set_model(model_id_);
  request.mutable_model()->set_service_provider(*provider);
  embedding::EmbedResponse response;
  const grpc::Status status = stub_->Embed(context.get(), request, &response);
  // Every non-OK status, a missed deadline included, becomes Internal with only the message kept;
  // the gRPC code is lost.
  if (!status.ok()) {
    return absl::InternalError(absl::StrCat("gRPC call failed: ", status.error_message()));
  }
  // This check lets the results be matched to the inputs by position, and keeps `front()` below
  // from reading an empty vector.
  if (response.embeddings_size() != n) {
    return absl::InternalError(absl::StrCat(
        "Unexpected number of embeddings: ", response.embeddings_size(), " (expected ", n, ")."));
  }
  std::vector<std::vector<float>> vectors;
  vectors.reserve(n);
  for (const embedding::Embedding& item : response.embeddings()) {
    vectors.emplace_back(item.values().begin(), item.values().end());
  }
  VLOG(2) << "EmbedderV1Client::EmbedBatchIter: Finished successfully and returned "
          << vectors.size() << " embeddings with size " << vectors.front().size() << ".";
  return vectors;
}

}  // namespace velkara
