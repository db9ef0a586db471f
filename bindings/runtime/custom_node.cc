#include "bindings/runtime/custom_node.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/base/attributes.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "bindings/runtime/call_table.h"
#include "bindings/runtime/callback_scope.h"
#include "bindings/runtime/ledger.h"
#include "bindings/runtime/node_ops.h"
#include "bindings/runtime/spares.h"
#include "library/common/logging.h"

namespace velkara::graphs::swig_helpers {
namespace {

using bindings::CallHost;
using bindings::Escaped;
using bindings::NewDataList;

// The slots of the non-threaded kind on one thread: the inputs and the output of the call running
// there, both owned by that call's `Run` frame (null outside any call). Plain pointers keep the
// save, install and restore of a call's slots free of copies and allocations.
struct Slots {
  const DataValues* inputs_ = nullptr;
  NodeResult* output_ = nullptr;
  // Set once the host has set an output: an output left unset gives the default (failed) result.
  bool* set_ = nullptr;
};
thread_local Slots slots;

// A threaded call's context: its inputs stay in the `Run` frame that waits for the callback (the
// context leaves the table before that frame ends), and its output is empty until the host sets
// one.
struct CallContext {
  const DataValues* inputs;
  std::optional<NodeResult> output;
};

bindings::CallTable<CallContext>& Calls() {
  static auto& calls = *new bindings::CallTable<CallContext>;
  return calls;
}

std::string NotFound(std::int32_t id) {
  return absl::StrCat("Execution context with id ", id,
                      " not found in CustomNodeThreadedProcessExecutor");
}

// A success must carry a value: the executor takes a success for a node's data.
// The result is moved out of `output`.
NodeResult Checked(NodeResult& output, const char* unset) {
  if (output.ok() && *output == nullptr) return absl::InvalidArgumentError(unset);
  return std::move(output);
}

NodeResult Failed(const Escaped& escaped, const char* unknown) {
  return absl::InternalError(escaped.described ? escaped.what : unknown);
}

// The call of a plain host node, its callback set. The host's output goes straight into the
// result, which starts as a success without a value.
NodeResult RunPlain(void* custom_node, void* callback, const DataValues& inputs) {
  NodeResult output{std::shared_ptr<BaseData>()};
  bool set = false;
  {
    bindings::SlotScope<Slots> scope(slots, Slots{&inputs, &output, &set});
    // The host reads the inputs and sets the output on this thread, making and freeing a few
    // handles as it does: they are recorded for the call alone.
    bindings::Ledger::CallScope handles;
    auto* call = reinterpret_cast<void (*)(void*)>(callback);
    std::optional<Escaped> escaped = CallHost([&] { call(custom_node); });
    if (escaped.has_value()) [[unlikely]] {
      output = Failed(*escaped, "Unknown exception in CustomNodeProcessExecutor");
      return output;
    }
  }
  if (output.ok() && *output == nullptr) [[unlikely]] {
    output = set ? NodeResult(absl::InvalidArgumentError(
                       "Output on CustomNodeProcessExecutor callback is not set"))
                 : NodeResult();
  }
  return output;
}

}  // namespace

// Always inlined: `CustomNodeWrapper::Process` runs the call in its own frame.
ABSL_ATTRIBUTE_ALWAYS_INLINE NodeResult
CustomNodeProcessExecutor::Run(const DataValues& inputs) const {
  if (custom_node == nullptr) {
    return absl::InvalidArgumentError(
        "Custom node pointer in CustomNodeProcessExecutor is not set");
  }
  if (callback == nullptr) {
    return absl::InvalidArgumentError("Callback pointer in CustomNodeProcessExecutor is not set");
  }
  return RunPlain(custom_node, callback, inputs);
}

const DataValues& CustomNodeProcessExecutor::GetLastInputs() {
  if (slots.inputs_ != nullptr) return *slots.inputs_;
  // Leaked on purpose: exports may run during static destruction of the host.
  static const auto& none = *new DataValues();
  return none;
}

// Outside any call the output has nowhere to go and is dropped.
void CustomNodeProcessExecutor::SetLastOutput(const NodeResult& output) {
  if (slots.output_ == nullptr) return;
  *slots.set_ = true;
  *slots.output_ = output;
}

NodeResult CustomNodeThreadedProcessExecutor::Run(const DataValues& inputs) const {
  if (custom_node == nullptr) {
    return absl::InvalidArgumentError(
        "Custom node pointer in CustomNodeThreadedProcessExecutor is not set");
  }
  if (callback == nullptr) {
    return absl::InvalidArgumentError(
        "Callback pointer in CustomNodeThreadedProcessExecutor is not set");
  }
  const std::int32_t id = Calls().Open(CallContext{&inputs, std::nullopt});
  auto* call = reinterpret_cast<void (*)(void*, std::int32_t)>(callback);
  std::optional<Escaped> escaped;
  {
    // The handles the host makes on this thread during the call are recorded for the call, as for
    // the plain kind; those it makes on its own threads are not.
    bindings::Ledger::CallScope handles;
    escaped = CallHost([&] { call(custom_node, id); });
  }
  if (escaped.has_value()) {
    Calls().Close(id);
    return Failed(*escaped, "Unknown exception in CustomNodeThreadedProcessExecutor");
  }
  std::optional<CallContext> done = Calls().Close(id);
  if (!done.has_value()) return absl::InvalidArgumentError(NotFound(id));
  constexpr char kUnset[] = "Output on CustomNodeThreadedProcessExecutor callback is not set";
  if (!done->output.has_value()) return absl::InvalidArgumentError(kUnset);
  return Checked(*done->output, kUnset);
}

DataValues* CustomNodeThreadedProcessExecutor::NewInputs(std::int32_t id) {
  DataValues* inputs = nullptr;
  // The list holds shares of its own: the host may keep it past the call, or free it on any thread
  // while the call ends.
  if (!Calls().With(id, [&](CallContext& context) { inputs = NewDataList(*context.inputs); })) {
    LOG(ERROR) << NotFound(id);
    inputs = NewDataList({});
  }
  return inputs;
}

void CustomNodeThreadedProcessExecutor::SetOutput(std::int32_t id, const NodeResult& output) {
  std::optional<NodeResult> copy = output;
  if (!Calls().With(id, [&](CallContext& context) { std::swap(context.output, copy); })) {
    LOG(ERROR) << NotFound(id);
  }
}

CustomNodeWrapper::CustomNodeWrapper(const std::string& id,
                                     const CustomNodeProcessExecutor& executor)
    : Node(id, std::nullopt), plain_(executor), threaded_(), is_threaded_(false) {}

CustomNodeWrapper::CustomNodeWrapper(const std::string& id,
                                     const CustomNodeThreadedProcessExecutor& executor)
    : Node(id, std::nullopt), plain_(), threaded_(executor), is_threaded_(true) {}

NodeResult CustomNodeWrapper::Process(const DataValues& inputs) const {
  return is_threaded_ ? threaded_.Run(inputs) : plain_.Run(inputs);
}

}  // namespace velkara::graphs::swig_helpers

namespace velkara::bindings {

absl::StatusOr<std::shared_ptr<graphs::BaseData>>* ProcessNode(
    const graphs::Node& node, const graphs::swig_helpers::DataValues& inputs) {
  // The node's callback may change or free the host's list while the call runs: the call reads
  // shares of its own.
  const graphs::swig_helpers::DataValues own = inputs;
  return new absl::StatusOr<std::shared_ptr<graphs::BaseData>>(
      RunProcessing("velkara_CustomNodeWrapper_Process", [&] { return node.Process(own); }));
}

}  // namespace velkara::bindings
