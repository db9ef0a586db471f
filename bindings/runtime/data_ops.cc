#include "bindings/runtime/data_ops.h"

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "bindings/runtime/status_ops.h"
#include "library/common/json_nesting.h"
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

namespace {

// Parses JSON text from the host. Text nested past the shared limit is refused before it is
// parsed: everything the library later does with the value (printing it into spans and logs,
// converting it for templates and goals) walks it recursively.
nlohmann::json ParseFromHost(const char* text, absl::string_view what) {
  const std::string parsed = TextArg(text);
  if (JsonNestsDeeperThan(parsed, kMaxJsonNestingDepth)) {
    throw Misuse{StatusText(JsonNestingError(what))};
  }
  return nlohmann::json::parse(parsed);
}

}  // namespace

std::shared_ptr<graphs::Json>* NewJson(const char* text) {
  return MakeData<graphs::Json>(ParseFromHost(text, "JSON"));
}

std::shared_ptr<graphs::GoalAdvancement>* NewGoalAdvancement(
    const std::vector<std::string>& activated, const std::vector<std::string>& completed,
    const std::vector<std::string>& current, const char* belief_state) {
  return MakeData<graphs::GoalAdvancement>(activated, completed, current,
                                           ParseFromHost(belief_state, "Belief state"));
}

char* BeliefStateText(const graphs::GoalAdvancement& value) {
  // A goal advancement made inside the library is not checked at its making.
  if (absl::Status status = CheckJsonNesting(value.belief_state(), "Belief state"); !status.ok()) {
    throw Misuse{StatusText(status)};
  }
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
