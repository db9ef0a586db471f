#ifndef VELKARA_LIBRARY_INTERNAL_ORVAK_STATE_UPDATE_PROMPT_BUILDER_H_
#define VELKARA_LIBRARY_INTERNAL_ORVAK_STATE_UPDATE_PROMPT_BUILDER_H_

// Prepares the state-update prompt: the goals graph of the goals the model is to judge (numbered
// by a running index, with the table from index back to goal name that statement answers need)
// and the prompt rendered from a template with the agent, player, scene, goals, interaction
// history and belief state. Goal texts and prompt templates are compiled once and kept in a cache
// of the 100 most recently used texts.
//
// Example:
//   PromptBuilder builder;
//   absl::StatusOr<GoalsConfig> goals = builder.ParseGoalsConfig(
//       input.goals_for_evaluation(), {"greet"}, "Ada", "Bob", nullptr, {}, version);
//   absl::StatusOr<std::string> prompt = builder.Build(input, template_text, *goals);
//
// Thread-safety: every method may be called from any thread.

#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/statusor.h"
#include "ai/velkara/orvak/goals_model.pb.h"
#include "ai/velkara/orvak/processing.pb.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "library/common/text/prompts/compiler_cache.h"
#include "nlohmann/json.hpp"

namespace velkara::library {

struct GoalsConfig {
  // One object per goal with a non-empty condition text, in goal order: "index", "id",
  // "repeatable", "instruction", "dependencies", "activation_conditions", "completion_conditions".
  nlohmann::json goals_graph = nlohmann::json::array();
  bool has_goals_with_activation_conditions = false;
  bool has_goals_with_completion_conditions = false;
  // Decimal index text -> goal name.
  nlohmann::json goal_names_by_index = nlohmann::json::object();
};

// `task(name="value", ...)`; values are copied as they are.
std::string ParseTask(const ai::velkara::orvak::CustomTask& task);

class PromptBuilder {
 public:
  static constexpr uint64_t kCacheCapacity = 100;

  PromptBuilder();
  PromptBuilder(const PromptBuilder&) = delete;
  PromptBuilder& operator=(const PromptBuilder&) = delete;

  // The compiled form of `template_text`, cached; a compile failure is returned as is.
  absl::StatusOr<std::shared_ptr<JinjaCompiler>> GetJinjaCompiler(const std::string& template_text);

  // `template_text` rendered with `variables`; an empty text renders empty without compiling.
  absl::StatusOr<std::string> RenderTemplate(const std::string& template_text,
                                             const nlohmann::json& variables);

  // The goals graph of the goals named in `goals_to_evaluate`. Goal texts are rendered with the
  // agent and player names and the belief state's `variables`; under the statement answer form
  // the current goal is offered for completion only.
  absl::StatusOr<GoalsConfig> ParseGoalsConfig(
      const google::protobuf::RepeatedPtrField<ai::velkara::orvak::GoalForEvaluation>& goals,
      const absl::flat_hash_set<std::string>& goals_to_evaluate, const std::string& agent_name,
      const std::string& player_name, const nlohmann::json& variables,
      const std::vector<std::string>& current_goals,
      ai::velkara::orvak::ModelConfig_ResponseVersion version);

  // The prompt of `template_text` for `input` and `goals_config`.
  absl::StatusOr<std::string> Build(const ai::velkara::orvak::Input& input,
                                    const std::string& template_text,
                                    const GoalsConfig& goals_config);

  // Introspection for tests.
  const CompilerCache& cache() const { return cache_; }

 private:
  CompilerCache cache_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_INTERNAL_ORVAK_STATE_UPDATE_PROMPT_BUILDER_H_
