/*
 * Carries a host-defined value through the library and calls back into the host for its text and
 * its release. `ToString` installs a fresh per-thread slot and calls the host's to-string
 * callback. The host answers through `SetNextOutput` on that same thread, and the stored text
 * becomes the result. The destructor calls the host's destructor callback. Both run inside
 * `CallHost`, so an escaping exception is only logged; a missing pointer is logged too and gives
 * empty text or no call.
 */
#include "bindings/runtime/custom_data.h"

#include <cstdint>
#include <optional>
#include <string>

#include "bindings/runtime/callback_scope.h"
#include "bindings/runtime/guard.h"
#include "library/common/logging.h"
#include "library/common/thread_end.h"

namespace velkara::graphs::swig_helpers {
namespace {

using bindings::CallHost;
using bindings::Escaped;

struct DataSlots {
  std::string text_;
};
// The calling thread's, usable from the host's own clean-ups of the thread too.
DataSlots& CustomDataSlots() { return library::PerThread<DataSlots>::Get(); }

// A NULL type name is refused as the standard library refuses a string made from NULL.
std::string TypeName(const char* type_name) {
  // Throwing here makes a null name fail construction, as building a `std::string` from null
  // would.
  if (type_name == nullptr) {
    throw bindings::LogicRefusal("basic_string: construction from null is not valid");
  }
  return type_name;
}

}  // namespace

void CustomDataToStringExecutor::SetNextOutput(const std::string& text) {
  CustomDataSlots().text_ = text;
}

CustomDataWrapper::CustomDataWrapper(const char* type_name, std::uint64_t value,
                                     const CustomDataToStringExecutor& to_string,
                                     const CustomDataDestructorExecutor& destructor)
    : type_name_(TypeName(type_name)),
      value_(value),
      to_string_(to_string),
      destructor_(destructor) {}

CustomDataWrapper::~CustomDataWrapper() {
  if (destructor_.custom_data == nullptr) {
    LOG(ERROR) << "Custom data in CustomDataDestructorExecutor is not set";
    return;
  }
  // With the data set but no callback, the release is skipped without a log, unlike `ToString`,
  // which logs that case.
  if (destructor_.callback == nullptr) return;
  auto* call = reinterpret_cast<void (*)(void*)>(destructor_.callback);
  if (std::optional<Escaped> escaped = CallHost([&] { call(destructor_.custom_data); })) {
    if (escaped->described) {
      LOG(ERROR) << "Error in CustomDataDestructorExecutor callback: " << escaped->what;
    } else {
      LOG(ERROR) << "Unknown error in CustomDataDestructorExecutor callback";
    }
  }
}

std::string CustomDataWrapper::ToString() const {
  if (to_string_.custom_data == nullptr) {
    LOG(ERROR) << "Custom data in CustomDataToStringExecutor is not set";
    return "";
  }
  if (to_string_.callback == nullptr) {
    LOG(ERROR) << "Callback in CustomDataToStringExecutor is not set";
    return "";
  }
  // The fresh slot keeps text stored outside a call, or by an outer `ToString` on this thread, out
  // of this result; the saved slot is restored when the scope ends.
  bindings::SlotScope<DataSlots> scope(CustomDataSlots(), DataSlots());
  auto* call = reinterpret_cast<void (*)(void*)>(to_string_.callback);
  if (std::optional<Escaped> escaped = CallHost([&] { call(to_string_.custom_data); })) {
    if (escaped->described) {
      LOG(ERROR) << "Error in CustomDataToStringExecutor callback: " << escaped->what;
    } else {
      LOG(ERROR) << "Unknown error in CustomDataToStringExecutor callback";
    }
    return "";
  }
  return std::move(CustomDataSlots().text_);
}

}  // namespace velkara::graphs::swig_helpers
