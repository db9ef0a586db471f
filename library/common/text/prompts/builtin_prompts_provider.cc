/*
 * Serves the library's built-in prompt templates from an immutable map, id to template text, built
 * once at creation. A lookup either copies out the stored text or returns NotFound naming the id.
 */
#include "library/common/text/prompts/builtin_prompts_provider.h"

#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "library/common/text/prompts/builtin_prompt_templates.h"

namespace velkara::library {

// Copies each built-in template constant into the map; nothing here can fail, so the result is
// always ok.
absl::StatusOr<std::unique_ptr<BuiltinPromptsProvider>> BuiltinPromptsProvider::Create() {
  absl::flat_hash_map<std::string, std::string> templates = {
      {"flash_memory_updater", std::string(kFlashMemoryUpdaterPromptTemplate)},
      {"long_term_memory_updater", std::string(kLongTermMemorySummarizationPromptTemplate)},
      {"rolling_summary_updater", std::string(kRollingSummaryUpdaterPromptTemplate)},
      {"goal_detector", std::string(kGoalDetectorPromptTemplate)},
      {"intent_matcher", std::string(kIntentMatcherPromptTemplate)},
      {"state_update_v1", std::string(kStateUpdatePromptTemplateV1)},
      {"state_update_v2", std::string(kStateUpdatePromptTemplateV2)},
  };
  return std::make_unique<BuiltinPromptsProvider>(std::move(templates));
}

BuiltinPromptsProvider::BuiltinPromptsProvider(
    absl::flat_hash_map<std::string, std::string> templates)
    : templates_(std::move(templates)) {}

absl::StatusOr<std::string> BuiltinPromptsProvider::GetPromptTemplate(std::string_view id) const {
  // Debian's Abseil has its own string_view; convert so the lookup stays copy-free.
  auto it = templates_.find(absl::string_view(id.data(), id.size()));
  if (it == templates_.end()) {
    // The id is appended as given, so an empty id yields a message that ends right after the colon
    // and space.
    return absl::NotFoundError(absl::StrCat("Prompt template not found: ", std::string(id)));
  }
  return it->second;
}

}  // namespace velkara::library
