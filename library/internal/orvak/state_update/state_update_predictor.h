#ifndef VELKARA_LIBRARY_INTERNAL_ORVAK_STATE_UPDATE_STATE_UPDATE_PREDICTOR_H_
#define VELKARA_LIBRARY_INTERNAL_ORVAK_STATE_UPDATE_STATE_UPDATE_PREDICTOR_H_

// The model step of the goal state machine: renders the state-update prompt for the goals the
// rules leave open, asks the model (one retry), and reads its answer into a new belief state
// together with a trace record of the call.
//
// Example:
//   absl::StatusOr<DefaultConfigProvider> provider = DefaultConfigProvider::Create();
//   absl::StatusOr<std::unique_ptr<StateUpdatePredictor>> predictor =
//       StateUpdatePredictor::Create(*std::move(provider));
//   absl::StatusOr<StateUpdateResult> result =
//       (*predictor)->PredictStateUpdate(input, {"greet"}, {"ask_name"}, llm);
//
// Thread-safety: `PredictStateUpdate` may run on any number of threads at once.

#include <cstdint>
#include <memory>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "absl/status/statusor.h"
#include "ai/velkara/orvak/processing.pb.h"
#include "library/internal/orvak/belief_state.h"
#include "library/internal/orvak/state_update/default_config_provider.h"
#include "library/internal/orvak/state_update/prompt_builder.h"
#include "library/llm/llm_interface.h"

namespace velkara::library {

inline constexpr char kSkippedLlmCallText[] =
    "Skipping LLM call as there are no non-empty conditions after processing";

struct StateUpdateResult {
  BeliefState belief_state;
  ai::velkara::orvak::DebugInfo_StateUpdatePrediction state_update_prediction;
};

class IStateUpdatePredictor {
 public:
  virtual ~IStateUpdatePredictor() = default;

  // The belief state after the model judged `goals_to_activate` and `goals_to_complete`.
  virtual absl::StatusOr<StateUpdateResult> PredictStateUpdate(
      const ai::velkara::orvak::Input& input,
      const absl::flat_hash_set<std::string>& goals_to_activate,
      const absl::flat_hash_set<std::string>& goals_to_complete,
      std::shared_ptr<const LLMInterface> llm) = 0;
};

class StateUpdatePredictor : public IStateUpdatePredictor {
 public:
  // Never fails.
  static absl::StatusOr<std::unique_ptr<StateUpdatePredictor>> Create(
      DefaultConfigProvider&& config_provider);

  // When no offered goal has a condition text, returns the unchanged belief state without asking
  // the model (`llm` may then be null). A null `llm` is otherwise InvalidArgument. Generation
  // failing twice is Internal "Failed to update belief state."; an answer that cannot be read twice
  // is Internal "Failed to parse updated belief state: ..."; a failing stream read is returned at
  // once.
  absl::StatusOr<StateUpdateResult> PredictStateUpdate(
      const ai::velkara::orvak::Input& input,
      const absl::flat_hash_set<std::string>& goals_to_activate,
      const absl::flat_hash_set<std::string>& goals_to_complete,
      std::shared_ptr<const LLMInterface> llm) override;

  const PromptBuilder& prompt_builder() const { return *prompt_builder_; }

 private:
  explicit StateUpdatePredictor(DefaultConfigProvider config_provider);

  ai::velkara::orvak::DebugInfo_StateUpdatePrediction ProduceDebugInfo(
      const TextGenerationConfig& config, const std::string& prompt, const std::string& answer,
      int64_t execution_time_ms, const ai::velkara::orvak::ModelConfig& model_config,
      ai::velkara::orvak::ModelConfig_ResponseVersion version, const std::string& reasoning,
      const GoalsConfig& goals_config) const;

  DefaultConfigProvider config_provider_;
  std::unique_ptr<PromptBuilder> prompt_builder_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_INTERNAL_ORVAK_STATE_UPDATE_STATE_UPDATE_PREDICTOR_H_
