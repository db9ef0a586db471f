#include "library/internal/orvak/state_update/default_config_provider.h"

namespace velkara::library {

using ai::velkara::orvak::Input;
using ai::velkara::orvak::ModelConfig;

DefaultConfigProvider::DefaultConfigProvider(
    TextGenerationConfig default_text_generation_config, std::string default_prompt_template,
    std::unique_ptr<BuiltinPromptsProvider> prompts_provider)
    : default_text_generation_config_(std::move(default_text_generation_config)),
      default_prompt_template_(std::move(default_prompt_template)),
      prompts_provider_(std::move(prompts_provider)) {}

absl::StatusOr<DefaultConfigProvider> DefaultConfigProvider::Create() {
  TextGenerationConfig config;
  config.max_new_tokens = 500;
  config.max_prompt_length = 8192;
  config.temperature = 0.0f;
  config.top_p = 0.9f;
  config.repetition_penalty = 1.01f;
  config.frequency_penalty = 0.0f;
  config.presence_penalty = 0.0f;
  absl::StatusOr<std::unique_ptr<BuiltinPromptsProvider>> prompts =
      BuiltinPromptsProvider::Create();
  if (!prompts.ok()) return prompts.status();
  absl::StatusOr<std::string> text = (*prompts)->GetPromptTemplate(kStateUpdateV1PromptId);
  if (!text.ok()) return text.status();
  return DefaultConfigProvider(std::move(config), *std::move(text), *std::move(prompts));
}

TextGenerationConfig DefaultConfigProvider::GetTextGenerationConfig(const Input& input) const {
  if (!input.has_model_config() || !input.model_config().has_text_generation_config()) {
    return default_text_generation_config_;
  }
  const auto& message = input.model_config().text_generation_config();
  TextGenerationConfig config;
  config.max_new_tokens = message.max_new_tokens();
  config.max_prompt_length = message.max_prompt_length();
  config.temperature = message.temperature();
  config.top_p = message.top_p();
  config.repetition_penalty = message.repetition_penalty();
  config.frequency_penalty = message.frequency_penalty();
  config.presence_penalty = message.presence_penalty();
  return config;
}

ModelConfig::ResponseVersion DefaultConfigProvider::GetResponseVersion(const Input& input) const {
  return input.has_model_config() ? input.model_config().response_version()
                                  : ModelConfig::RESPONSE_VERSION_V1;
}

absl::StatusOr<std::string> DefaultConfigProvider::GetPromptTemplate(const Input& input) const {
  if (input.has_model_config()) {
    if (!input.model_config().prompt_template().empty()) {
      return input.model_config().prompt_template();
    }
    if (GetResponseVersion(input) == ModelConfig::RESPONSE_VERSION_V2) {
      return prompts_provider_->GetPromptTemplate(kStateUpdateV2PromptId);
    }
  }
  return default_prompt_template_;
}

std::pair<std::string, std::string> DefaultConfigProvider::ExtractModelInfo(
    const ModelConfig& model_config) const {
  std::pair<std::string, std::string> info(kDefaultServiceProvider, kDefaultModelName);
  if (model_config.has_model_id()) {
    if (!model_config.model_id().model_name().empty()) {
      info.second = model_config.model_id().model_name();
    }
    if (model_config.model_id().service_provider() != 0) {
      // An unknown number gives the empty name.
      info.first = ModelConfig::ServiceProvider_Name(model_config.model_id().service_provider());
    }
  }
  return info;
}

}  // namespace velkara::library
