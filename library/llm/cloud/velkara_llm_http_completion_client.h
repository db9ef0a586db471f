#ifndef VELKARA_LIBRARY_LLM_CLOUD_VELKARA_LLM_HTTP_COMPLETION_CLIENT_H_
#define VELKARA_LIBRARY_LLM_CLOUD_VELKARA_LLM_HTTP_COMPLETION_CLIENT_H_

// The remote LLM client of the service's text completion endpoint: a prompt is sent as is, a
// conversation is first rendered into one prompt with the Llama 3.1 chat template, and the reply
// streams back through an `HttpStreamReader`.
//
// Example:
//   auto llm =
//       VelkaraLlmHttpCompletionClient::Create("model", "SERVICE_PROVIDER_VELKARA", key, {});
//   auto stream = (*llm)->GenerateText("Once upon a time", std::nullopt);
//
// Thread-safety: every operation is const and safe from several threads at once; each call makes
// its own request and stream.

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "library/llm/cloud/velkara_llm_http_client.h"
#include "library/llm/llm_interface.h"

namespace velkara::library {

class VelkaraLlmHttpCompletionClient : public VelkaraLlmHttpClient {
 public:
  // InvalidArgument for an empty API key or one with control characters. The base URL is read from
  // "VELKARA_HTTP_ENDPOINT" now and kept.
  static absl::StatusOr<std::unique_ptr<VelkaraLlmHttpCompletionClient>> Create(
      std::string_view model_name, std::string_view provider, std::string_view api_key,
      const TextGenerationConfig& default_config);

  void GenerateTextAsync(const std::string& prompt, OptionalConfig config, std::stop_token stop,
                         GenerationStarted done) const override;

  // Renders the messages with the Llama 3.1 chat template (roles unchanged) and generates from the
  // rendered prompt; a template failure is returned unchanged and nothing is sent.
  void GenerateTextAsync(const Messages& messages, OptionalConfig config, std::stop_token stop,
                         GenerationStarted done) const override;

 private:
  VelkaraLlmHttpCompletionClient(std::string_view model_name, std::string_view provider,
                                 std::string_view api_key,
                                 const TextGenerationConfig& default_config);
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_LLM_CLOUD_VELKARA_LLM_HTTP_COMPLETION_CLIENT_H_
