#ifndef VELKARA_LIBRARY_PRIMITIVES_MEMORY_LOCAL_UPDATERS_ROLLING_SUMMARY_ROLLING_SUMMARY_UPDATER_H_
#define VELKARA_LIBRARY_PRIMITIVES_MEMORY_LOCAL_UPDATERS_ROLLING_SUMMARY_ROLLING_SUMMARY_UPDATER_H_

// Keeps the rolling summary: counts updates in the snapshot and, every
// `number_of_turns_before_summary` updates, has the LLM rewrite the summary from the current one
// and a window of recent utterances. An answer that cleans to nothing keeps the stored summary and
// leaves the counter raised, so the next update tries again.
//
// Example:
//   auto updater = RollingSummaryUpdater::Create(llm, *provider);
//   absl::StatusOr<MemorySnapshot> next = (*updater)->Execute(config, {events, snapshot});
//
// Thread-safety: immutable; `Execute` may run on any number of threads.

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "library/common/text/prompts/builtin_prompts_provider.h"
#include "library/common/text/prompts/jinja_compiler.h"
#include "library/llm/llm_interface.h"
#include "library/primitives/memory/memory_updater_interface.h"

namespace velkara::library {

inline constexpr char kRollingSummaryUpdaterPromptId[] = "rolling_summary_updater";

class RollingSummaryUpdater : public MemoryUpdaterInterface {
 public:
  static absl::StatusOr<std::unique_ptr<MemoryUpdaterInterface>> Create(
      std::shared_ptr<const LLMInterface> llm, const PromptTemplateProvisionInterface& provider);

  RollingSummaryUpdater(std::shared_ptr<const LLMInterface> llm,
                        std::unique_ptr<JinjaCompiler> prompt_builder);

  absl::StatusOr<MemorySnapshot> Execute(const MemoryUpdateConfig& config,
                                         const MemoryUpdateInput& input) const override;

  // One exchange with the LLM: the cleaned new summary (possibly empty).
  absl::StatusOr<std::string> SummarizeDialogue(const std::string& dialogue,
                                                const std::string& character_name,
                                                const std::string& player_name,
                                                const std::string& current_summary,
                                                int max_summary_sentences,
                                                const TextGenerationConfig& config) const;

 private:
  const std::shared_ptr<const LLMInterface> llm_;
  const std::unique_ptr<JinjaCompiler> prompt_builder_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_MEMORY_LOCAL_UPDATERS_ROLLING_SUMMARY_ROLLING_SUMMARY_UPDATER_H_
