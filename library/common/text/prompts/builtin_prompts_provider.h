#ifndef VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_BUILTIN_PROMPTS_PROVIDER_H_
#define VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_BUILTIN_PROMPTS_PROVIDER_H_

// The registry of the prompt templates that ship with the library, looked up by id
// ("flash_memory_updater", "long_term_memory_updater", "rolling_summary_updater", "goal_detector",
// "intent_matcher", "state_update_v1", "state_update_v2").
//
// Example:
//   auto provider = BuiltinPromptsProvider::Create();
//   absl::StatusOr<std::string> text = (*provider)->GetPromptTemplate("intent_matcher");
//
// Thread-safety: a provider is immutable after `Create`; `GetPromptTemplate` may run on any number
// of threads at once.

#include <memory>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"

namespace velkara::library {

class PromptTemplateProvisionInterface {
 public:
  virtual ~PromptTemplateProvisionInterface() = default;

  // A copy of the template text registered under `id`, or `NotFound`.
  virtual absl::StatusOr<std::string> GetPromptTemplate(std::string_view id) const = 0;
};

class BuiltinPromptsProvider : public PromptTemplateProvisionInterface {
 public:
  // A provider over the seven built-in templates. Never fails.
  static absl::StatusOr<std::unique_ptr<BuiltinPromptsProvider>> Create();

  explicit BuiltinPromptsProvider(absl::flat_hash_map<std::string, std::string> templates);

  // Ids match exactly (case-sensitive, no trimming); an unknown id is `NotFound`
  // "Prompt template not found: " followed by the id.
  absl::StatusOr<std::string> GetPromptTemplate(std::string_view id) const override;

 private:
  const absl::flat_hash_map<std::string, std::string> templates_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_BUILTIN_PROMPTS_PROVIDER_H_
