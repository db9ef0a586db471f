#include "bindings/runtime/data_ops.h"

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "nlohmann/json.hpp"

namespace velkara::bindings {

void RefuseDataKind(const DataHolder* holder, const char* wanted) {
  throw Misuse{"a " + TypeId(holder) + " value, not a " + wanted};
}

std::string TypeId(const DataHolder* holder) {
  if (holder == nullptr || *holder == nullptr) return "nullptr";
  const graphs::BaseData& value = **holder;
  const char* name = typeid(value).name();
  return name[0] == '*' ? name + 1 : name;
}

DataHolder* ToData(void* value) {
  if (value == nullptr) return nullptr;
  return new DataHolder(static_cast<graphs::BaseData*>(value), [](graphs::BaseData*) {});
}

std::shared_ptr<graphs::Json>* NewJson(const char* text) {
  return MakeData<graphs::Json>(nlohmann::json::parse(TextArg(text)));
}

std::shared_ptr<graphs::GoalAdvancement>* NewGoalAdvancement(
    const std::vector<std::string>& activated, const std::vector<std::string>& completed,
    const std::vector<std::string>& current, const char* belief_state) {
  return MakeData<graphs::GoalAdvancement>(activated, completed, current,
                                           nlohmann::json::parse(TextArg(belief_state)));
}

char* BeliefStateText(const graphs::GoalAdvancement& value) {
  return NewText(
      value.belief_state().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

graphs::TTSOutput* NewTTSOutput(const char* text, const std::shared_ptr<graphs::Audio>* audio,
                                const std::vector<std::string>& phonemes,
                                const std::vector<float>& timestamps) {
  return new graphs::TTSOutput{TextArg(text), audio == nullptr ? nullptr : *audio, phonemes,
                               timestamps};
}

char* MemoryStateJson(const graphs::MemoryState& value) {
  absl::StatusOr<nlohmann::ordered_json> form = graphs::ToJson(value.memory_snapshot());
  if (!form.ok()) return NewText("Serialization error: " + std::string(form.status().message()));
  return NewText(form->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace velkara::bindings
