/*
 * Answers edge conditions by calling a host callback and reading back its yes or no. The plain
 * executor installs, for one evaluation, the calling thread's slots with a share of the tested
 * value and a false answer; the host reads them with GetLastInput and SetNextOutput on that
 * thread. The threaded executor opens a context in a process-wide call table under a new id,
 * passes the id to the callback, and closes the context afterwards to take the answer; GetInput
 * and SetOutput reach the context by id in between. Every fault is logged and answers false.
 */
#include "bindings/runtime/edge_condition.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "bindings/runtime/call_table.h"
#include "bindings/runtime/callback_scope.h"
#include "library/common/logging.h"
#include "library/common/thread_end.h"

namespace velkara::graphs::swig_helpers {
namespace {

using bindings::CallHost;
using bindings::Escaped;

// The answer starts false, so a callback that never calls SetNextOutput answers false.
struct EdgeSlots {
  std::shared_ptr<BaseData> last_input_;
  bool next_output_ = false;
};
// The calling thread's, usable from the host's own clean-ups of the thread too.
EdgeSlots& EdgeConditionSlots() { return library::PerThread<EdgeSlots>::Get(); }

// As with the slots, an evaluation whose callback never sets its output answers false.
struct EdgeCallContext {
  std::shared_ptr<BaseData> input;
  bool answer = false;
};

bindings::CallTable<EdgeCallContext>& EdgeCalls() {
  // Allocated once and never deleted, so the table stays usable during static destruction at
  // process exit.
  static auto& calls = *new bindings::CallTable<EdgeCallContext>;
  return calls;
}

std::string EdgeNotFound(std::int32_t id) {
  return absl::StrCat("Execution context with id ", id,
                      " not found in EdgeConditionThreadedExecutor");
}

// A share of the value the executor tests. The executor holds every value by shared pointer; a
// value held by none (a caller outside the executor) is lent as a view for the call only.
std::shared_ptr<BaseData> ShareOf(const BaseData& value) {
  // Works only for a value owned by some shared pointer; that owner's share keeps the value alive
  // as long as the host holds it.
  std::shared_ptr<const BaseData> shared = value.weak_from_this().lock();
  if (shared != nullptr) return std::const_pointer_cast<BaseData>(std::move(shared));
  // The no-op deleter leaves the value to its real owner; this view is valid only while the
  // caller's value lives.
  return std::shared_ptr<BaseData>(const_cast<BaseData*>(&value), [](BaseData*) {});
}

void LogEscaped(const Escaped& escaped, const char* bridge) {
  if (escaped.described) {
    LOG(ERROR) << "Exception in " << bridge << ": " << escaped.what;
  } else {
    LOG(ERROR) << "Unknown exception in " << bridge;
  }
}

}  // namespace

bool EdgeConditionExecutor::Evaluate(const BaseData& value) const {
  if (callback == nullptr) {
    LOG(ERROR) << "Callback pointer in EdgeConditionExecutor is not set";
    return false;
  }
  bindings::SlotScope<EdgeSlots> scope(EdgeConditionSlots(), EdgeSlots{ShareOf(value), false});
  auto* call = reinterpret_cast<void (*)(void*)>(callback);
  if (std::optional<Escaped> escaped = CallHost([&] { call(user); })) {
    LogEscaped(*escaped, "EdgeConditionExecutor");
    return false;
  }
  // Read after the callback returns but before the scope ends, so the answer is the one the host
  // set during this evaluation.
  return EdgeConditionSlots().next_output_;
}

std::shared_ptr<BaseData> EdgeConditionExecutor::GetLastInput() {
  return EdgeConditionSlots().last_input_;
}

void EdgeConditionExecutor::SetNextOutput(bool answer) {
  EdgeConditionSlots().next_output_ = answer;
}

bool EdgeConditionThreadedExecutor::Evaluate(const BaseData& value) const {
  if (callback == nullptr) {
    LOG(ERROR) << "Callback pointer in EdgeConditionThreadedExecutor is not set";
    return false;
  }
  // Opened before the callback runs, so GetInput and SetOutput on any thread find the context by
  // id throughout the call.
  const std::int32_t id = EdgeCalls().Open(EdgeCallContext{ShareOf(value), false});
  auto* call = reinterpret_cast<void (*)(std::int32_t)>(callback);
  if (std::optional<Escaped> escaped = CallHost([&] { call(id); })) {
    LogEscaped(*escaped, "EdgeConditionThreadedExecutor");
    // Closed here too, so a faulted evaluation leaves no entry behind in the table.
    EdgeCalls().Close(id);
    return false;
  }
  // Close hands back the context with whatever answer SetOutput stored last, or nothing if the id
  // is no longer in the table.
  std::optional<EdgeCallContext> done = EdgeCalls().Close(id);
  if (!done.has_value()) {
    LOG(ERROR) << EdgeNotFound(id);
    return false;
  }
  return done->answer;
}

std::shared_ptr<BaseData> EdgeConditionThreadedExecutor::GetInput(std::int32_t id) {
  std::shared_ptr<BaseData> input;
  if (!EdgeCalls().With(id, [&](EdgeCallContext& context) { input = context.input; })) {
    LOG(ERROR) << EdgeNotFound(id);
  }
  return input;
}

void EdgeConditionThreadedExecutor::SetOutput(std::int32_t id, bool answer) {
  if (!EdgeCalls().With(id, [&](EdgeCallContext& context) { context.answer = answer; })) {
    LOG(ERROR) << EdgeNotFound(id);
  }
}

std::function<bool(const BaseData&)> AsCondition(const EdgeConditionExecutor& executor) {
  // The lambda holds its own copy of the record, so the condition stays valid after the caller's
  // record is gone.
  return [executor](const BaseData& value) { return executor.Evaluate(value); };
}

std::function<bool(const BaseData&)> AsCondition(const EdgeConditionThreadedExecutor& executor) {
  return [executor](const BaseData& value) { return executor.Evaluate(value); };
}

}  // namespace velkara::graphs::swig_helpers
