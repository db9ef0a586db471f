#include "examples/voice_agent/context_node.h"

#include "absl/strings/str_cat.h"
#include "nlohmann/json.hpp"

namespace velkara::examples {

namespace {

// The plain form of a branch's result for templates: texts as strings, records as a list of texts,
// intents and current goals as lists of names, a verdict as a boolean; other kinds as their JSON.
nlohmann::json ContextValue(const graphs::BaseData& data) {
  if (const auto* text = dynamic_cast<const graphs::Text*>(&data)) return text->value();
  if (const auto* records = dynamic_cast<const graphs::KnowledgeRecords*>(&data)) {
    return records->records();
  }
  if (const auto* intents = dynamic_cast<const graphs::MatchedIntents*>(&data)) {
    nlohmann::json names = nlohmann::json::array();
    for (const IntentMatch& match : intents->intent_matches()) names.push_back(match.intent_name);
    return names;
  }
  if (const auto* goals = dynamic_cast<const graphs::GoalAdvancement*>(&data)) {
    return goals->current_goals();
  }
  if (const auto* verdict = dynamic_cast<const graphs::SafetyResult*>(&data)) {
    return verdict->is_safe();
  }
  // Structured kinds print themselves as JSON; one that does not parse goes in as its text.
  const std::string printed = data.ToString();
  nlohmann::json value = nlohmann::json::parse(printed, nullptr, false);
  return value.is_discarded() ? nlohmann::json(printed) : value;
}

}  // namespace

std::shared_ptr<ContextNode> ContextNode::Create(
    const std::string& id, std::vector<std::string> keys,
    std::optional<graphs::NodeExecutionConfig> config) {
  return std::make_shared<ContextNode>(id, std::move(keys), std::move(config));
}

absl::StatusOr<std::shared_ptr<graphs::BaseData>> ContextNode::Process(
    const std::vector<std::shared_ptr<graphs::BaseData>>& inputs) const {
  // Every edge into the context is required, so a skipped parent would leave the context
  // unreachable; a short list means the keys no longer name the right inputs.
  if (inputs.size() != keys_.size()) {
    return absl::InvalidArgumentError(
        absl::StrCat("The context expects ", keys_.size(), " inputs, got ", inputs.size(), "."));
  }
  nlohmann::json context = nlohmann::json::object();
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i] != nullptr) context[keys_[i]] = ContextValue(*inputs[i]);
  }
  return std::make_shared<graphs::Json>(std::move(context));
}

}  // namespace velkara::examples
