#include "graphs/schema/data_schema.h"

#include <algorithm>
#include <cstdint>

namespace velkara::graphs {

std::string DumpJsonText(const nlohmann::ordered_json& value) {
  // LLM output split mid-character is common: a value must never fail to print because of it.
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string Text::ToString() const { return value_; }

std::string Json::ToString() const {
  return value_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ChatMessages::ToString() const {
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  for (const auto& message : messages_) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    for (const auto& [key, value] : message) entry[key] = value;
    messages.push_back(std::move(entry));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["messages"] = std::move(messages);
  return DumpJsonText(out);
}

std::string Audio::ToString() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["sample_rate"] = sample_rate_;
  out["waveform_length"] = static_cast<std::int32_t>(waveform_.size());
  if (!waveform_.empty()) {
    nlohmann::ordered_json preview = nlohmann::ordered_json::array();
    const std::size_t n = std::min<std::size_t>(waveform_.size(), 10);
    for (std::size_t i = 0; i < n; ++i) preview.push_back(static_cast<double>(waveform_[i]));
    out["waveform_preview"] = std::move(preview);
  }
  return DumpJsonText(out);
}

std::string Error::ToString() const {
  // absl::Status already maps raw codes outside 0..16 to UNKNOWN.
  const absl::StatusCode code = status_.code();
  nlohmann::ordered_json error = nlohmann::ordered_json::object();
  error["code"] = static_cast<int>(code);
  error["code_name"] = absl::StatusCodeToString(code);
  error["message"] = std::string(status_.message());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["error"] = std::move(error);
  return DumpJsonText(out);
}

std::string SafetyResult::ToString() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["text"] = text_;
  out["is_safe"] = is_safe_;
  return DumpJsonText(out);
}

std::string KnowledgeRecords::ToString() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["knowledge_records"] = records_;
  return DumpJsonText(out);
}

std::string MatchedIntents::ToString() const {
  nlohmann::ordered_json matches = nlohmann::ordered_json::array();
  for (const IntentMatch& match : intent_matches_) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["intent_name"] = match.intent_name;
    entry["score"] = static_cast<double>(match.score);
    matches.push_back(std::move(entry));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["intent_matches"] = std::move(matches);
  return DumpJsonText(out);
}

std::string GoalAdvancement::ToString() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["activated_goals"] = activated_goals_;
  out["completed_goals"] = completed_goals_;
  out["current_goals"] = current_goals_;
  // The sorted json type yields object members in ascending key order, which the conversion keeps.
  out["belief_state"] = nlohmann::ordered_json(belief_state_);
  return DumpJsonText(out);
}

}  // namespace velkara::graphs
