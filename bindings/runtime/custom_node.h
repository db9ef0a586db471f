#ifndef VELKARA_BINDINGS_RUNTIME_CUSTOM_NODE_H_
#define VELKARA_BINDINGS_RUNTIME_CUSTOM_NODE_H_

// Nodes whose work is a host callback. The executor calls `Process` on a worker thread (or the host
// calls it directly); the bridge calls the host back synchronously on that thread and collects the
// host's result. Values cross in one of two ways:
//
// - `CustomNodeProcessExecutor`: the inputs and the output pass through the calling thread's slots,
//   which the host reads and fills on the callback's own thread. Each call has slots of its own
//   (callback_scope.h), so nested calls and values left outside a call never mix.
// - `CustomNodeThreadedProcessExecutor`: each call gets an id and a context in a process-wide
//   table; the host reads the inputs and sets the output by id from any thread until the callback
//   returns.
//
// Every fault of the callback (an exception of any kind, no output, an output without a value)
// becomes a failed result; nothing escapes into the executor or the host.
//
// Example:
//   CustomNodeProcessExecutor record{host_state, reinterpret_cast<void*>(&HostProcess)};
//   auto node = std::make_shared<CustomNodeWrapper>("upper", record);
//
// Thread-safety: a node may run on any number of threads at once.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "graphs/node.h"
#include "graphs/schema/data_schema.h"

namespace velkara::graphs::swig_helpers {

using DataValues = std::vector<std::shared_ptr<BaseData>>;
using NodeResult = absl::StatusOr<std::shared_ptr<BaseData>>;

struct CustomNodeProcessExecutor {
  // Called as callback(custom_node).
  void* custom_node = nullptr;
  void* callback = nullptr;

  NodeResult Run(const DataValues& inputs) const;

  // The calling thread's current inputs (empty outside any call), valid until its call ends; and a
  // copy of `output` into its output slot.
  static const DataValues& GetLastInputs();
  static void SetLastOutput(const NodeResult& output);
};

struct CustomNodeThreadedProcessExecutor {
  // Called as callback(custom_node, call id).
  void* custom_node = nullptr;
  void* callback = nullptr;

  NodeResult Run(const DataValues& inputs) const;

  // A new list (a heap object the caller owns) sharing the inputs of call `id`; empty, and logged,
  // for an id without a call in flight.
  static DataValues* NewInputs(std::int32_t id);
  // Stores a copy of `output` as call `id`'s output (logged and dropped for an unknown id).
  static void SetOutput(std::int32_t id, const NodeResult& output);
};

class CustomNodeWrapper : public Node {
 public:
  CustomNodeWrapper(const std::string& id, const CustomNodeProcessExecutor& executor);
  CustomNodeWrapper(const std::string& id, const CustomNodeThreadedProcessExecutor& executor);
  ~CustomNodeWrapper() override = default;

  NodeResult Process(const DataValues& inputs) const override;

 private:
  const CustomNodeProcessExecutor plain_;
  const CustomNodeThreadedProcessExecutor threaded_;
  const bool is_threaded_;
};

}  // namespace velkara::graphs::swig_helpers

namespace velkara::bindings {

// Runs `node` on the calling thread: a new box of its result. Whatever escapes the node (of any
// kind) gives UNKNOWN with an empty message and one ERROR line with its description.
absl::StatusOr<std::shared_ptr<graphs::BaseData>>* ProcessNode(
    const graphs::Node& node, const graphs::swig_helpers::DataValues& inputs);

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_CUSTOM_NODE_H_
