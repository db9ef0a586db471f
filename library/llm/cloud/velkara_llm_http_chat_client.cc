#include "library/llm/cloud/velkara_llm_http_chat_client.h"

#include <utility>
#include <vector>

#include "glog/logging.h"
#include "library/common/text/prompts/chat_utils.h"
#include "library/llm/cloud/http_stream_reader.h"
#include "library/llm/cloud/velkara_llm_protocol.h"

namespace velkara::library {
namespace {

constexpr char kVelkaraCompletionPath[] = "/llm/v1alpha/completions:completeChat";

class VelkaraResponseParser final : public ResponseParser {
 public:
  Chunk Parse(const std::string& line) const override {
    return ParseVelkaraReplyLine(VelkaraEndpoint::kChat, line);
  }
};

std::vector<std::string> MakeHeaders(const std::string& api_key) {
  return MakeVelkaraHeaders(api_key);
}

absl::StatusOr<std::string> MakePayload(const TextGenerationConfig& config,
                                        const nlohmann::json& messages,
                                        const std::string& model_name,
                                        const std::string& provider) {
  return MakeVelkaraPayload(config, {{"messages", messages}}, model_name, provider);
}

}  // namespace

absl::StatusOr<std::unique_ptr<VelkaraLlmHttpChatClient>> VelkaraLlmHttpChatClient::Create(
    std::string_view model_name, std::string_view provider, std::string_view api_key,
    const TextGenerationConfig& default_config) {
  VLOG(1) << "VelkaraLlmHttpChatClient::Create: Creating client for model: " << model_name
          << ", provider: " << provider << ".";
  if (absl::Status valid = ValidateApiKey(api_key); !valid.ok()) return valid;
  return std::unique_ptr<VelkaraLlmHttpChatClient>(
      new VelkaraLlmHttpChatClient(model_name, provider, api_key, default_config));
}

VelkaraLlmHttpChatClient::VelkaraLlmHttpChatClient(std::string_view model_name,
                                                   std::string_view provider,
                                                   std::string_view api_key,
                                                   const TextGenerationConfig& default_config)
    : model_name_(model_name),
      provider_(provider),
      url_(VelkaraHttpBaseUrl() + kVelkaraCompletionPath),
      api_key_(api_key),
      default_config_(default_config) {
  VLOG(1) << "VelkaraLlmHttpChatClient: Successfully created client with API key length: "
          << api_key_.size() << ".";
}

ModelProperties VelkaraLlmHttpChatClient::model_properties() const {
  return {.supported_devices = {}, .model_id = model_name_};
}

absl::StatusOr<std::unique_ptr<InputStream<std::string>>> VelkaraLlmHttpChatClient::GenerateText(
    const std::string& prompt, OptionalConfig config) const {
  VLOG(2) << "VelkaraLlmHttpChatClient::GenerateText: Generating text with prompt length: "
          << prompt.size() << ".";
  return Generate(MakeVelkaraMessages(prompt), config);
}

absl::StatusOr<std::unique_ptr<InputStream<std::string>>> VelkaraLlmHttpChatClient::GenerateText(
    const Messages& messages, OptionalConfig config) const {
  return Generate(MakeVelkaraMessages(messages), config);
}

absl::StatusOr<std::unique_ptr<InputStream<std::string>>> VelkaraLlmHttpChatClient::Generate(
    const nlohmann::json& messages, OptionalConfig config) const {
  absl::StatusOr<std::string> body = MakePayload(
      config.has_value() ? config->get() : default_config_, messages, model_name_, provider_);
  if (!body.ok()) return body.status();
  absl::StatusOr<std::unique_ptr<HttpStreamReader>> reader = HttpStreamReader::Create(
      url_, *body, MakeHeaders(api_key_), std::make_unique<VelkaraResponseParser>());
  if (!reader.ok()) return reader.status();
  return std::unique_ptr<InputStream<std::string>>(std::move(*reader));
}

}  // namespace velkara::library
