/*
 * Builds LLM clients from configuration records. CreateLLM dispatches on the config variant: a
 * local config passes through metadata loading, a llama.cpp backend, an inference server and a
 * client that shares that server; a remote config is checked and turned into a completion or chat
 * HTTP client according to the provider word. CreateLLMRouting builds every member through the
 * virtual CreateLLM, so a subclass that overrides it sees each member, and then hands the members
 * to LLMRouting. Errors of any step are returned unchanged.
 */
#include "library/llm/llm_factory.h"

#include <cctype>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/time/clock.h"
#include "library/backends/llamacpp/inference_server/llama_inference_impl.h"
#include "library/common/logging.h"
#include "library/llm/cloud/velkara_llm_http_chat_client.h"
#include "library/llm/cloud/velkara_llm_http_completion_client.h"
#include "library/llm/llm_routing.h"
#include "library/llm/local/llm_inference_client.h"
#include "library/llm/local/llm_metadata.h"
#include "library/orchestration/inference_server_impl.h"

namespace velkara {
namespace {

// Put before the upper-cased provider word to form the service_provider sent in requests: "openai"
// becomes "SERVICE_PROVIDER_OPENAI".
constexpr char kServiceProviderPrefix[] = "SERVICE_PROVIDER_";
// Requests a local model decodes side by side.
constexpr int kLocalDecodingSlots = 3;

// The model name is checked before the key, so a config lacking both reports the model name. The
// screening of control characters in the key is left to the client's Create.
absl::StatusOr<std::unique_ptr<LLMInterface>> CreateRemoteLLM(const RemoteLLMConfig& config) {
  VLOG(1) << "LLMFactory::CreateLLM: Using remote LLM configuration.";
  VLOG(1) << "CreateRemoteLLM: Creating remote LLM with API key length: " << config.api_key.size()
          << ".";
  if (config.model_name.empty()) {
    return absl::InvalidArgumentError("Model name is not specified!");
  }
  if (config.api_key.empty()) return absl::InvalidArgumentError("API key is not specified!");
  std::string service_provider = kServiceProviderPrefix;
  // Each byte is upper-cased through unsigned char, since std::toupper on a negative char is
  // undefined; non-letters such as '-' or a trailing space are kept.
  for (char c : config.provider) {
    service_provider.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  // An exact match after upper-casing: "VeLkArA" selects the completion client, while "velkara "
  // with a trailing space does not.
  if (service_provider == "SERVICE_PROVIDER_VELKARA") {
    VLOG(1) << "CreateRemoteLLM: Using Completion Client for Velkara provider.";
    return library::VelkaraLlmHttpCompletionClient::Create(config.model_name, service_provider,
                                                           config.api_key, config.default_config);
  }
  VLOG(1) << "CreateRemoteLLM: Using Chat Client for provider: " << service_provider << ".";
  return library::VelkaraLlmHttpChatClient::Create(config.model_name, service_provider,
                                                   config.api_key, config.default_config);
}

// Each local LLM gets its own backend and server. The first failing step ends the call with its
// status, and the model path is logged only after the metadata has loaded.
absl::StatusOr<std::unique_ptr<LLMInterface>> CreateLocalLLMImpl(const LocalLLMConfig& config) {
  VLOG(1) << "LLMFactory::CreateLLM: Using local LLM configuration.";
  absl::StatusOr<library::LLMMetadata> metadata = library::LoadLLMMetadata(config);
  if (!metadata.ok()) return metadata.status();
  VLOG(1) << "CreateLocalLLMImpl: Creating local LLM with model path: " << config.model_path << ".";
  absl::StatusOr<std::unique_ptr<library::InferenceImplInterface<library::GenerationTask>>>
      backend = library::LlamaInferenceImpl<library::GenerationTask>::Create(
          metadata->model_path, metadata->device, kLocalDecodingSlots);
  if (!backend.ok()) return backend.status();
  absl::StatusOr<std::unique_ptr<library::Server>> server =
      library::InferenceServerImpl<library::GenerationTask>::Create(std::move(*backend));
  if (!server.ok()) return server.status();
  // The server is moved into a shared_ptr because the client takes shared ownership of it.
  std::shared_ptr<library::Server> shared_server = std::move(*server);
  absl::StatusOr<std::unique_ptr<library::LlmInferenceClient>> client =
      library::LlmInferenceClient::Create(std::move(shared_server), *metadata);
  if (!client.ok()) return client.status();
  return std::unique_ptr<LLMInterface>(std::move(*client));
}

}  // namespace

// The case numbers follow the order of the alternatives, local first; a variant left valueless by
// an exception reports variant_npos and falls to the default branch. The timing line is logged
// only on success.
absl::StatusOr<std::unique_ptr<LLMInterface>> LLMFactory::CreateLLM(
    const LLMCreationConfig& config) const {
  VLOG(1) << "LLMFactory::CreateLLM: Creating LLM instance.";
  const absl::Time start = absl::Now();
  absl::StatusOr<std::unique_ptr<LLMInterface>> llm;
  switch (config.index()) {
    case 0:
      llm = CreateLocalLLMImpl(std::get<LocalLLMConfig>(config));
      break;
    case 1:
      llm = CreateRemoteLLM(std::get<RemoteLLMConfig>(config));
      break;
    default:
      return absl::InvalidArgumentError("Unsupported LLM config!");
  }
  if (!llm.ok()) return llm.status();
  VLOG(1) << "LLMFactory::CreateLLM: Successfully created an LLM instance in ["
          << absl::ToDoubleSeconds(absl::Now() - start) << "] seconds.";
  return llm;
}

// Members are created in list order, and the first failure returns at once, discarding those
// already built. Priority checks such as duplicates happen in LLMRouting::Create after all members
// exist, so a duplicate at index 2 still costs three CreateLLM calls.
absl::StatusOr<std::unique_ptr<LLMInterface>> LLMFactory::CreateLLMRouting(
    const std::vector<LLMRoutingConfig>& configs) const {
  if (configs.empty()) {
    return absl::InvalidArgumentError(
        "LLM routing configuration must contain at least one model configuration.");
  }
  std::vector<library::LLMEntry> entries;
  entries.reserve(configs.size());
  for (const LLMRoutingConfig& config : configs) {
    absl::StatusOr<std::unique_ptr<LLMInterface>> llm = CreateLLM(config.llm_config);
    if (!llm.ok()) return llm.status();
    entries.push_back({config, std::shared_ptr<LLMInterface>(std::move(*llm))});
  }
  absl::StatusOr<std::unique_ptr<library::LLMRouting>> routing =
      library::LLMRouting::Create(entries);
  if (!routing.ok()) return routing.status();
  return std::unique_ptr<LLMInterface>(std::move(*routing));
}

}  // namespace velkara
