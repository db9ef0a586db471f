/*
 * Builds the chat-endpoint client on the shared HTTP client. Create validates the API key before
 * anything is constructed, and the constructor fixes the request path to the chat completion path.
 * Both GenerateTextAsync overloads make a body whose "messages" field comes from
 * MakeVelkaraMessages. They pass it to SendAsync together with a new ChatResponseParser, which
 * reads each reply line as a chat endpoint line.
 */
#include "library/llm/cloud/velkara_llm_http_chat_client.h"

#include <utility>
#include <vector>

#include "library/common/logging.h"
#include "library/common/text/prompts/chat_utils.h"
#include "library/llm/cloud/http_stream_reader.h"
#include "library/llm/cloud/velkara_llm_protocol.h"

namespace velkara::library {
namespace {

constexpr char kChatCompletionPath[] = "/llm/v1alpha/completions:completeChat";

// Holds no state, so a new one per request costs nothing. Ownership passes to SendAsync as a
// unique_ptr.
class ChatResponseParser final : public ResponseParser {
 public:
  Chunk Parse(const std::string& line) const override {
    return ParseVelkaraReplyLine(VelkaraEndpoint::kChat, line);
  }
};

}  // namespace

absl::StatusOr<std::unique_ptr<VelkaraLlmHttpChatClient>> VelkaraLlmHttpChatClient::Create(
    std::string_view model_name, std::string_view provider, std::string_view api_key,
    const TextGenerationConfig& default_config) {
  VLOG(1) << "VelkaraLlmHttpChatClient::Create: Creating client for model: " << model_name
          << ", provider: " << provider << ".";
  // A key that fails validation returns ValidateApiKey's status unchanged, and no client is built.
  if (absl::Status valid = ValidateApiKey(api_key); !valid.ok()) return valid;
  return std::unique_ptr<VelkaraLlmHttpChatClient>(
      new VelkaraLlmHttpChatClient(model_name, provider, api_key, default_config));
}

VelkaraLlmHttpChatClient::VelkaraLlmHttpChatClient(std::string_view model_name,
                                                   std::string_view provider,
                                                   std::string_view api_key,
                                                   const TextGenerationConfig& default_config)
    : VelkaraLlmHttpClient(kChatCompletionPath, model_name, provider, api_key, default_config) {
  // Logs only the key's length, not the key.
  VLOG(1) << "VelkaraLlmHttpChatClient: Successfully created client with API key length: "
          << api_key_.size() << ".";
}

void VelkaraLlmHttpChatClient::GenerateTextAsync(const std::string& prompt, OptionalConfig config,
                                                 std::stop_token stop,
                                                 GenerationStarted done) const {
  VLOG(2) << "VelkaraLlmHttpChatClient::GenerateText: Generating text with prompt length: "
          << prompt.size() << ".";
  // The prompt is the only content of the body here. Config, stop token and callback pass through
  // to SendAsync unchanged.
  SendAsync({{"messages", MakeVelkaraMessages(prompt)}}, config,
            std::make_unique<ChatResponseParser>(), std::move(stop), std::move(done));
}

void VelkaraLlmHttpChatClient::GenerateTextAsync(const Messages& messages, OptionalConfig config,
                                                 std::stop_token stop,
                                                 GenerationStarted done) const {
  SendAsync({{"messages", MakeVelkaraMessages(messages)}}, config,
            std::make_unique<ChatResponseParser>(), std::move(stop), std::move(done));
}

}  // namespace velkara::library
