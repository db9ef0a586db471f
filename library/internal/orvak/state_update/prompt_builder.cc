#include "library/internal/orvak/state_update/prompt_builder.h"

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "library/internal/orvak/belief_state.h"

namespace velkara::library {
namespace {

using ai::velkara::orvak::Input;
using ai::velkara::orvak::InteractionEvent;
using ai::velkara::orvak::ModelConfig;

std::string ReplacePlaceholders(const std::string& text, const std::string& agent_name,
                                const std::string& player_name) {
  // One left-to-right pass: a name that itself holds a placeholder is not replaced again.
  return absl::StrReplaceAll(text, {{"{character}", agent_name}, {"{player}", player_name}});
}

// One entry per history turn that says something, then one for the current event when it does.
nlohmann::json InteractionHistory(const Input& input, const std::string& agent_name,
                                  const std::string& player_name) {
  nlohmann::json history = nlohmann::json::array();
  const auto& context = input.interaction_context();
  for (const auto& turn : context.interaction_history().turns()) {
    if (turn.has_speech()) {
      history.push_back(
          {{"talker", turn.speech().talker_name()}, {"phrase", turn.speech().phrase()}});
    } else if (turn.has_context()) {
      history.push_back({{"phrase", absl::StrCat("<", turn.context().text(), ">")}});
    } else if (turn.has_task()) {
      history.push_back({{"phrase", absl::StrCat(agent_name, ": ", ParseTask(turn.task()))}});
    }
  }
  const InteractionEvent& event = context.event();
  if (event.has_query()) {
    history.push_back({{"talker", player_name}, {"phrase", event.query().text()}});
  } else if (event.has_response()) {
    if (event.response().has_task()) {
      history.push_back(
          {{"phrase", absl::StrCat(agent_name, ": ", ParseTask(event.response().task()))}});
    } else if (event.response().response_case() == InteractionEvent::AgentResponse::kText) {
      history.push_back({{"talker", agent_name}, {"phrase", event.response().text()}});
    }
  }
  return history;
}

}  // namespace

std::string ParseTask(const ai::velkara::orvak::CustomTask& task) {
  return absl::StrCat(
      task.task(), "(",
      absl::StrJoin(task.parameters(), ", ",
                    [](std::string* out, const ai::velkara::orvak::Parameter& parameter) {
                      absl::StrAppend(out, parameter.name(), "=\"", parameter.value(), "\"");
                    }),
      ")");
}

PromptBuilder::PromptBuilder() : cache_(kCacheCapacity) {}

absl::StatusOr<std::shared_ptr<JinjaCompiler>> PromptBuilder::GetJinjaCompiler(
    const std::string& template_text) {
  return cache_.GetOrCreate(template_text);
}

absl::StatusOr<std::string> PromptBuilder::RenderTemplate(const std::string& template_text,
                                                          const nlohmann::json& variables) {
  if (template_text.empty()) return std::string();
  absl::StatusOr<std::shared_ptr<JinjaCompiler>> compiler = GetJinjaCompiler(template_text);
  if (!compiler.ok()) return compiler.status();
  return (*compiler)->Build(nlohmann::ordered_json(variables));
}

absl::StatusOr<GoalsConfig> PromptBuilder::ParseGoalsConfig(
    const google::protobuf::RepeatedPtrField<ai::velkara::orvak::GoalForEvaluation>& goals,
    const absl::flat_hash_set<std::string>& goals_to_evaluate, const std::string& agent_name,
    const std::string& player_name, const nlohmann::json& variables,
    const std::vector<std::string>& current_goals, ModelConfig::ResponseVersion version) {
  nlohmann::json condition_variables = {{"character", agent_name}, {"player", player_name}};
  if (variables.is_object()) {
    for (const auto& [key, value] : variables.items()) condition_variables[key] = value;
  }
  const std::string current_goal = current_goals.empty() ? std::string() : current_goals.front();

  auto process = [&](const std::string& text) -> absl::StatusOr<std::string> {
    if (text.empty()) return std::string();
    absl::StatusOr<std::string> rendered = RenderTemplate(text, condition_variables);
    if (!rendered.ok()) return rendered.status();
    return ReplacePlaceholders(*rendered, agent_name, player_name);
  };

  GoalsConfig config;
  int index = 0;
  for (const auto& goal : goals) {
    if (!goals_to_evaluate.contains(goal.name())) continue;
    const bool is_current =
        version == ModelConfig::RESPONSE_VERSION_V2 && goal.name() == current_goal;
    nlohmann::json object = {{"index", index}, {"id", goal.name()}};
    if (goal.repeatable()) object["repeatable"] = true;
    if (!goal.motivation().empty()) {
      absl::StatusOr<std::string> instruction = process(goal.motivation());
      if (!instruction.ok()) return instruction.status();
      object["instruction"] = *instruction;
    }
    const auto& activation = goal.activation_condition();
    if (!activation.required_goals().empty()) {
      object["dependencies"] = nlohmann::json(std::vector<std::string>(
          activation.required_goals().begin(), activation.required_goals().end()));
    }
    bool qualifies = false;
    if (!is_current) {
      absl::StatusOr<std::string> detect = process(activation.detect());
      if (!detect.ok()) return detect.status();
      if (!detect->empty()) {
        object["activation_conditions"] = nlohmann::json::array({*detect});
        qualifies = true;
        config.has_goals_with_activation_conditions = true;
      }
    }
    absl::StatusOr<std::string> detect = process(goal.completion_condition().detect());
    if (!detect.ok()) return detect.status();
    if (!detect->empty()) {
      object["completion_conditions"] = nlohmann::json::array({*detect});
      qualifies = true;
      config.has_goals_with_completion_conditions = true;
    }
    if (qualifies) {
      config.goals_graph.push_back(std::move(object));
      config.goal_names_by_index[std::to_string(index)] = goal.name();
      ++index;
    }
  }
  return config;
}

absl::StatusOr<std::string> PromptBuilder::Build(const Input& input,
                                                 const std::string& template_text,
                                                 const GoalsConfig& goals_config) {
  absl::StatusOr<std::shared_ptr<JinjaCompiler>> compiler = GetJinjaCompiler(template_text);
  if (!compiler.ok()) return compiler.status();
  absl::StatusOr<BeliefState> belief = BeliefState::FromProto(input.belief_state());
  if (!belief.ok()) return belief.status();

  const auto& context = input.interaction_context();
  const std::string& agent_name = context.agent_info().name();
  const std::string& player_name = context.client_info().name();
  // Host values may hold text that is not UTF-8: it is written as U+FFFD rather than thrown.
  const std::string belief_text = belief->GetValues().dump(
      1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
  // An object with std::map keys: the template engine receives them in alphabetical order.
  nlohmann::json variables = {
      {"agent_info",
       {{"name", agent_name},
        {"description",
         ReplacePlaceholders(context.agent_info().description(), agent_name, player_name)}}},
      {"character", agent_name},
      {"player", player_name},
      {"scene_description",
       ReplacePlaceholders(context.scene_info().description(), agent_name, player_name)},
      {"goals_graph", goals_config.goals_graph},
      {"has_goals_with_activation_conditions", goals_config.has_goals_with_activation_conditions},
      {"has_goals_with_completion_conditions", goals_config.has_goals_with_completion_conditions},
      {"interaction_history", InteractionHistory(input, agent_name, player_name)},
      {"belief_state", belief_text},
  };
  return (*compiler)->Build(nlohmann::ordered_json(variables));
}

}  // namespace velkara::library
