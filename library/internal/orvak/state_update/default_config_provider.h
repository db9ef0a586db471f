#ifndef VELKARA_LIBRARY_INTERNAL_ORVAK_STATE_UPDATE_DEFAULT_CONFIG_PROVIDER_H_
#define VELKARA_LIBRARY_INTERNAL_ORVAK_STATE_UPDATE_DEFAULT_CONFIG_PROVIDER_H_

// The generation settings, answer form, prompt template and model identity of a state-update
// request: what the request's model configuration sets, built-in defaults for the rest.
//
// Example:
//   absl::StatusOr<DefaultConfigProvider> provider = DefaultConfigProvider::Create();
//   TextGenerationConfig config = provider->GetTextGenerationConfig(input);
//
// Thread-safety: immutable after `Create`; every method may be called from any thread.

#include <memory>
#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "ai/velkara/orvak/processing.pb.h"
#include "library/common/text/prompts/builtin_prompts_provider.h"
#include "library/llm/llm_interface.h"

namespace velkara::library {

inline constexpr char kStateUpdateV1PromptId[] = "state_update_v1";
inline constexpr char kStateUpdateV2PromptId[] = "state_update_v2";
inline constexpr char kDefaultServiceProvider[] = "SERVICE_PROVIDER_ANTHROPIC";
inline constexpr char kDefaultModelName[] = "claude-3-5-sonnet-20241022";

class DefaultConfigProvider {
 public:
  DefaultConfigProvider(TextGenerationConfig default_text_generation_config,
                        std::string default_prompt_template,
                        std::unique_ptr<BuiltinPromptsProvider> prompts_provider);
  DefaultConfigProvider(DefaultConfigProvider&&) = default;
  DefaultConfigProvider& operator=(DefaultConfigProvider&&) = default;

  // Fails when the built-in prompts cannot be loaded or lack "state_update_v1".
  static absl::StatusOr<DefaultConfigProvider> Create();

  // The request's settings (without stop sequences) when it has them, else the defaults.
  TextGenerationConfig GetTextGenerationConfig(const ai::velkara::orvak::Input& input) const;
  ai::velkara::orvak::ModelConfig_ResponseVersion GetResponseVersion(
      const ai::velkara::orvak::Input& input) const;
  // The request's own template, else the built-in one of its answer form.
  absl::StatusOr<std::string> GetPromptTemplate(const ai::velkara::orvak::Input& input) const;
  // {service provider name, model name}; a provider number that names no provider gives "".
  std::pair<std::string, std::string> ExtractModelInfo(
      const ai::velkara::orvak::ModelConfig& model_config) const;

 private:
  TextGenerationConfig default_text_generation_config_;
  std::string default_prompt_template_;
  std::unique_ptr<BuiltinPromptsProvider> prompts_provider_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_INTERNAL_ORVAK_STATE_UPDATE_DEFAULT_CONFIG_PROVIDER_H_
