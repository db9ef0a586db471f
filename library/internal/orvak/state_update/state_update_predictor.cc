/*
 * Runs the model step of a state update. PredictStateUpdate reads the belief state from the input,
 * asks the prompt builder for the goals config of the offered goals, and returns the belief
 * unchanged when that config has no goals; otherwise it renders the prompt and makes up to two
 * attempts, each generating text, joining the stream and reading it as a statement-form or
 * JSON-form answer by the configured response version. The config provider supplies the version,
 * template, generation settings and model identity; ProduceDebugInfo turns the call's inputs and
 * answer into the trace record returned beside the new belief state.
 */
#include "library/internal/orvak/state_update/state_update_predictor.h"

#include <chrono>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "library/common/logging.h"
#include "library/core/join_text_stream.h"
#include "library/internal/orvak/state_update/state_update_answer.h"

namespace velkara::library {
namespace {

using ai::velkara::orvak::DebugInfo_StateUpdatePrediction;
using ai::velkara::orvak::Input;
using ai::velkara::orvak::ModelConfig;

// Two attempts in all: a generation failure or an unreadable answer uses one up, while a failed
// stream read ends the call at once.
constexpr int kMaxAttempts = 2;

}  // namespace

StateUpdatePredictor::StateUpdatePredictor(DefaultConfigProvider config_provider)
    : config_provider_(std::move(config_provider)),
      prompt_builder_(std::make_unique<PromptBuilder>()) {}

absl::StatusOr<std::unique_ptr<StateUpdatePredictor>> StateUpdatePredictor::Create(
    DefaultConfigProvider&& config_provider) {
  return std::unique_ptr<StateUpdatePredictor>(
      new StateUpdatePredictor(std::move(config_provider)));
}

absl::StatusOr<StateUpdateResult> StateUpdatePredictor::PredictStateUpdate(
    const Input& input, const absl::flat_hash_set<std::string>& goals_to_activate,
    const absl::flat_hash_set<std::string>& goals_to_complete,
    std::shared_ptr<const LLMInterface> llm) {
  // Both sets go into one set of goals for the builder to evaluate; a goal named in both appears
  // once.
  absl::flat_hash_set<std::string> goals_to_evaluate = goals_to_activate;
  goals_to_evaluate.insert(goals_to_complete.begin(), goals_to_complete.end());
  const ModelConfig::ResponseVersion version = config_provider_.GetResponseVersion(input);

  absl::StatusOr<BeliefState> belief = BeliefState::FromProto(input.belief_state());
  // A belief state that cannot be read fails the call before any model is asked.
  if (!belief.ok()) return belief.status();

  const auto& context = input.interaction_context();
  absl::StatusOr<GoalsConfig> goals_config = prompt_builder_->ParseGoalsConfig(
      input.goals_for_evaluation(), goals_to_evaluate, context.agent_info().name(),
      context.client_info().name(), belief->GetVariables(), belief->GetCurrentGoals(), version);
  if (!goals_config.ok()) return goals_config.status();
  // An empty goals graph leaves nothing for the model to judge; the record then holds only the
  // skip text, with no model identity, and the belief is returned as read.
  if (goals_config->goals_graph.empty()) {
    StateUpdateResult skipped{*std::move(belief), {}};
    skipped.state_update_prediction.mutable_model_output()->set_text_response(kSkippedLlmCallText);
    return skipped;
  }

  absl::StatusOr<std::string> template_text = config_provider_.GetPromptTemplate(input);
  if (!template_text.ok()) return template_text.status();
  absl::StatusOr<std::string> prompt = prompt_builder_->Build(input, *template_text, *goals_config);
  if (!prompt.ok()) return prompt.status();

  // Checked only after the skip path, so a null `llm` is accepted when no model call is needed.
  if (llm == nullptr) {
    return absl::InvalidArgumentError("Predicting a state update needs an LLM, got none");
  }
  const std::string model_id = llm->model_properties().model_id;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    LOG(INFO) << "Requested [" << model_id << "]"
              << " to generate upated belief state with prompt: [" << *prompt << "]"
              << ", Attempt " << attempt << " of " << kMaxAttempts;
    const auto start = std::chrono::steady_clock::now();
    // Fetched on each attempt; the record keeps the settings of the attempt that succeeded.
    const TextGenerationConfig config = config_provider_.GetTextGenerationConfig(input);
    // `config` lives until the end of this iteration, after the stream has been joined.
    absl::StatusOr<std::unique_ptr<InputStream<std::string>>> stream =
        llm->GenerateText(*prompt, std::cref(config));
    if (!stream.ok()) {
      LOG(WARNING) << "Failed to generate text with model: " << model_id
                   << " and error: " << stream.status();
      // Also taken on the last attempt, which then leaves the loop for the generic Internal error
      // below.
      continue;
    }
    absl::StatusOr<std::string> joined = JoinTextStream(**stream);
    // A stream that fails part-way is not retried: its status, for example DataLoss, is returned
    // as it is.
    if (!joined.ok()) return joined.status();
    const std::string answer = *std::move(joined);
    // Covers generation and reading the whole stream together.
    const int64_t execution_time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count();

    // The statement reader cannot fail, so only JSON-form answers can cause a retry on a parse
    // error.
    absl::StatusOr<BeliefState> updated =
        version == ModelConfig::RESPONSE_VERSION_V2
            ? ParseStateUpdateStatementAnswer(answer, *belief, goals_config->goal_names_by_index)
            : ParseStateUpdateJsonAnswer(answer);
    if (!updated.ok()) {
      LOG(INFO) << "Generated belief state text: [" << answer << "], time: " << execution_time_ms
                << "ms.";
      // The retry sends the same prompt; only the final attempt's parse error becomes the returned
      // message.
      if (attempt < kMaxAttempts) continue;
      return absl::InternalError(
          absl::StrCat("Failed to parse updated belief state: ", updated.status().message()));
    }
    // Values a host put in the belief state need not be UTF-8; they are logged as U+FFFD.
    LOG(INFO) << "Generated belief state json: ["
              << updated->GetValues().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
              << "], time: " << execution_time_ms << "ms.";
    StateUpdateResult result{*std::move(updated), {}};
    // The reasoning comes from the belief just read, so the record matches what the answer set.
    result.state_update_prediction =
        ProduceDebugInfo(config, *prompt, answer, execution_time_ms, input.model_config(), version,
                         result.belief_state.GetReasoning(), *goals_config);
    return result;
  }
  // Reached only when the last attempt's generation failed.
  return absl::InternalError("Failed to update belief state.");
}

DebugInfo_StateUpdatePrediction StateUpdatePredictor::ProduceDebugInfo(
    const TextGenerationConfig& config, const std::string& prompt, const std::string& answer,
    int64_t execution_time_ms, const ModelConfig& model_config,
    ModelConfig::ResponseVersion version, const std::string& reasoning,
    const GoalsConfig& goals_config) const {
  DebugInfo_StateUpdatePrediction record;
  // The model identity and input are deprecated in the message but still part of the record that
  // readers of the trace get.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const auto [provider_name, model_name] = config_provider_.ExtractModelInfo(model_config);
  DebugInfo_StateUpdatePrediction::ServiceProvider provider =
      DebugInfo_StateUpdatePrediction::SERVICE_PROVIDER_UNSPECIFIED;
  // A provider number that names no provider is recorded as unspecified.
  if (!DebugInfo_StateUpdatePrediction::ServiceProvider_Parse(provider_name, &provider)) {
    provider = DebugInfo_StateUpdatePrediction::SERVICE_PROVIDER_UNSPECIFIED;
  }
  record.mutable_model_id()->set_service_provider(provider);
  record.mutable_model_id()->set_model_name(model_name);

  // Only these seven settings of the config are recorded.
  auto* settings = record.mutable_model_input()->mutable_text_generation_config();
  settings->set_max_new_tokens(config.max_new_tokens);
  settings->set_max_prompt_length(config.max_prompt_length);
  settings->set_temperature(config.temperature);
  settings->set_top_p(config.top_p);
  settings->set_repetition_penalty(config.repetition_penalty);
  settings->set_presence_penalty(config.presence_penalty);
  settings->set_frequency_penalty(config.frequency_penalty);
  record.mutable_model_input()->set_prompt(prompt);
#pragma GCC diagnostic pop

  record.mutable_model_output()->set_text_response(answer);
  record.mutable_model_output()->set_execution_time_ms(static_cast<uint64_t>(execution_time_ms));
  record.mutable_model_output()->set_reasoning(reasoning);

  *record.mutable_model_config() = model_config;
  // The input's model config is copied whole and its response version overwritten with the one
  // actually used, so a record shows V1 even when the input left it unset.
  record.mutable_model_config()->set_response_version(version);

  for (const nlohmann::json& object : goals_config.goals_graph) {
    auto* goal = record.add_goals();
    // A missing "id" or "instruction" key gives an empty string.
    goal->set_name(object.value("id", ""));
    goal->set_motivation(object.value("instruction", ""));
    auto copy_detects = [&object](const char* key,
                                  google::protobuf::RepeatedPtrField<std::string>* out) {
      auto it = object.find(key);
      if (it == object.end()) return;
      // Only string conditions are copied; a missing key leaves the list empty.
      for (const nlohmann::json& detect : *it) {
        if (detect.is_string()) out->Add(detect.get<std::string>());
      }
    };
    copy_detects("activation_conditions", goal->mutable_activation_detects());
    copy_detects("completion_conditions", goal->mutable_completion_detects());
  }
  return record;
}

}  // namespace velkara::library
