#ifndef VELKARA_LIBRARY_LLM_CLOUD_VELKARA_LLM_HTTP_CHAT_CLIENT_H_
#define VELKARA_LIBRARY_LLM_CLOUD_VELKARA_LLM_HTTP_CHAT_CLIENT_H_

// The remote LLM client of the service's chat endpoint: a conversation is sent as role-tagged
// messages, a prompt as one user message, and the reply streams back through an
// `HttpStreamReader`.
//
// Example:
//   auto llm = VelkaraLlmHttpChatClient::Create("model", "SERVICE_PROVIDER_OPENAI", key, {});
//   auto stream = (*llm)->GenerateText(messages, std::nullopt);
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

class VelkaraLlmHttpChatClient : public VelkaraLlmHttpClient {
 public:
  // InvalidArgument for an empty API key or one with control characters. The base URL is read from
  // "VELKARA_HTTP_ENDPOINT" now and kept.
  static absl::StatusOr<std::unique_ptr<VelkaraLlmHttpChatClient>> Create(
      std::string_view model_name, std::string_view provider, std::string_view api_key,
      const TextGenerationConfig& default_config);

  // One "MESSAGE_ROLE_USER" message holding the prompt.
  void GenerateTextAsync(const std::string& prompt, OptionalConfig config, std::stop_token stop,
                         GenerationStarted done) const override;

  // The messages with their roles translated; messages without a role or content are left out.
  void GenerateTextAsync(const Messages& messages, OptionalConfig config, std::stop_token stop,
                         GenerationStarted done) const override;

 private:
  VelkaraLlmHttpChatClient(std::string_view model_name, std::string_view provider,
                           std::string_view api_key, const TextGenerationConfig& default_config);
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_LLM_CLOUD_VELKARA_LLM_HTTP_CHAT_CLIENT_H_
