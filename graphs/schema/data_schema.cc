#include "graphs/schema/data_schema.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace velkara::graphs {
namespace {

// The first value that is an object or array gets depth `depth`, the values inside it one more.
// Both walks below keep their own stack, so that a deep value cannot exhaust the thread's.

// Returns true iff `value` holds an object or array whose depth exceeds `kMaxPrintedJsonDepth`.
template <typename JsonType>
bool TooDeepToPrint(const JsonType& value, int depth) {
  std::vector<std::pair<const JsonType*, int>> pending;
  if (value.is_structured()) pending.emplace_back(&value, depth);
  while (!pending.empty()) {
    const auto [container, container_depth] = pending.back();
    pending.pop_back();
    if (container_depth > kMaxPrintedJsonDepth) return true;
    for (const JsonType& child : *container) {
      if (child.is_structured()) pending.emplace_back(&child, container_depth + 1);
    }
  }
  return false;
}

// `value` alone: an empty object or array in place of an object or array, the marker in place of
// one nested too deeply.
template <typename Target, typename Source>
Target ShallowCopy(const Source& value, int depth) {
  if (!value.is_structured()) return Target(value);
  if (depth > kMaxPrintedJsonDepth) return Target(kDeepJsonMarker);
  return value.is_object() ? Target::object() : Target::array();
}

// A copy of `value`, as `Target`, in which every object and array too deep to print is the marker.
// Object members keep the order in which `value` yields them.
template <typename Target, typename Source>
Target CopyToPrint(const Source& value, int depth) {
  Target root = ShallowCopy<Target>(value, depth);
  struct Pending {
    const Source* from;
    Target* to;
    int depth;
  };
  std::vector<Pending> pending;
  if (root.is_structured()) pending.push_back({&value, &root, depth});
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    const Source& from = *next.from;
    Target& to = *next.to;
    if (from.is_object()) {
      for (auto it = from.begin(); it != from.end(); ++it) {
        to.emplace(it.key(), ShallowCopy<Target>(it.value(), next.depth + 1));
      }
    } else {
      to.template get_ref<typename Target::array_t&>().reserve(from.size());
      for (const Source& child : from) to.push_back(ShallowCopy<Target>(child, next.depth + 1));
    }
    // The children are all in place, so their addresses stay valid; both sides yield them in the
    // same order.
    auto child = to.begin();
    for (const Source& from_child : from) {
      if (child->is_structured()) pending.push_back({&from_child, &*child, next.depth + 1});
      ++child;
    }
  }
  return root;
}

template <typename JsonType>
std::string Dump(const JsonType& value) {
  // LLM output split mid-character is common: a value must never fail to print because of it.
  return value.dump(2, ' ', false, JsonType::error_handler_t::replace);
}

// `Dump` of `value`, within the printed depth.
template <typename JsonType>
std::string DumpToPrint(const JsonType& value) {
  if (!TooDeepToPrint(value, 1)) return Dump(value);
  return Dump(CopyToPrint<JsonType>(value, 1));
}

}  // namespace

std::string DumpJsonText(const nlohmann::ordered_json& value) { return DumpToPrint(value); }

std::string Text::ToString() const { return value_; }

std::string Json::ToString() const { return DumpToPrint(value_); }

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
  // The sorted json type yields object members in ascending key order, which the copy keeps. The
  // belief state sits inside the outer object.
  out["belief_state"] = CopyToPrint<nlohmann::ordered_json>(belief_state_, 2);
  return DumpJsonText(out);
}

}  // namespace velkara::graphs
