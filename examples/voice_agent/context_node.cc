#include "examples/voice_agent/context_node.h"

#include "nlohmann/json.hpp"

namespace velkara::examples {

namespace {

// The context key of a branch's result, or null for kinds the context does not take.
const char* KeyOf(const graphs::BaseData& data) {
  if (dynamic_cast<const graphs::SafetyResult*>(&data) != nullptr) return "safety";
  if (dynamic_cast<const graphs::MatchedIntents*>(&data) != nullptr) return "intents";
  if (dynamic_cast<const graphs::KnowledgeRecords*>(&data) != nullptr) return "knowledge";
  if (dynamic_cast<const graphs::GoalAdvancement*>(&data) != nullptr) return "goals";
  return nullptr;
}

}  // namespace

std::shared_ptr<ContextNode> ContextNode::Create(const std::string& id) {
  return std::make_shared<ContextNode>(id);
}

absl::StatusOr<std::shared_ptr<graphs::BaseData>> ContextNode::Process(
    const std::vector<std::shared_ptr<graphs::BaseData>>& inputs) const {
  nlohmann::json context = nlohmann::json::object();
  for (const std::shared_ptr<graphs::BaseData>& input : inputs) {
    if (input == nullptr) continue;
    if (const auto* text = dynamic_cast<const graphs::Text*>(input.get()); text != nullptr) {
      context["transcript"] = text->value();
      continue;
    }
    const char* key = KeyOf(*input);
    if (key == nullptr) continue;
    // Structured kinds print themselves as JSON; one that does not parse is left out rather than
    // handed to the templates as text they cannot walk.
    nlohmann::json value = nlohmann::json::parse(input->ToString(), nullptr, false);
    if (!value.is_discarded()) context[key] = std::move(value);
  }
  if (!context.contains("transcript")) {
    return absl::InvalidArgumentError("The context needs the transcript.");
  }
  return std::make_shared<graphs::Json>(std::move(context));
}

}  // namespace velkara::examples
