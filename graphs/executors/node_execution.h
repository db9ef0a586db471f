#ifndef VELKARA_GRAPHS_EXECUTORS_NODE_EXECUTION_H_
#define VELKARA_GRAPHS_EXECUTORS_NODE_EXECUTION_H_

// Running one node task: `ExecuteNode` runs the node inside its node span, repeats failed attempts
// as the node's error configuration allows, replaces a final failure by the configured fallback,
// watches the execution's cancelled flag before and after every attempt, and turns exceptions into
// Internal statuses naming the node. `HandleError` decides between another attempt and the
// fallback.
//
// With R = max(max_retries, 0) the node gets up to R + 1 attempts. After a failed attempt k (from
// 0): when k < R and the code is retryable, or there is no fallback, the next attempt follows at
// once; otherwise the fallback stands in when there is one. An exception ends the run at once: it
// is neither retried nor replaced by the fallback.
//
// Example:
//   absl::StatusOr<std::optional<std::shared_ptr<BaseDataWithExecutionContext>>> result =
//       ExecuteNode(node, inputs, graph.id(), *context);
//   if (result.ok() && !result->has_value()) { /* cancelled */ }
//
// Thread-safety: both functions are thread-safe; `ExecuteNode` runs on any worker thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "graphs/executors/execution_context.h"
#include "graphs/node.h"
#include "graphs/telemetry/base_data_with_execution_context.h"

namespace velkara::graphs {

// The outcome of a node task, as the executor passes it on. A value holding a result: the node (or
// its fallback) produced it. A value holding nothing: the execution was cancelled before or during
// the run, and any late result was dropped. An error: the node failed for good.
using NodeOutcome = absl::StatusOr<std::optional<NodeValue>>;

absl::StatusOr<std::optional<std::shared_ptr<BaseDataWithExecutionContext>>> ExecuteNode(
    std::shared_ptr<Node> node,
    const std::vector<std::shared_ptr<BaseDataWithExecutionContext>>& inputs,
    std::string_view graph_id, const ExecutionContext& context);

// One attempt at running a node: its result paired with the context of the step that produced it.
using NodeAttempt =
    absl::FunctionRef<absl::StatusOr<std::shared_ptr<BaseDataWithExecutionContext>>()>;

// `ExecuteNode` with the attempts made by `attempt` (which runs `node` on `inputs`), for callers
// that keep a decorator per node and choose how spans are made.
absl::StatusOr<std::optional<std::shared_ptr<BaseDataWithExecutionContext>>> ExecuteNodeAttempts(
    const Node& node, absl::Span<const std::shared_ptr<BaseDataWithExecutionContext>> inputs,
    const ExecutionContext& context, NodeAttempt attempt);

// The attempts that `node` gets: R + 1.
int NodeAttemptCount(const Node& node);

// Whether an attempt's `result` (a `NodeResult` or an `absl::StatusOr<NodeValue>`) is a value that
// came in time: one that `AfterAttempt` passes on unchanged as the task's outcome. A runner may
// take such a value straight on without asking `AfterAttempt`; both then agree by construction.
namespace node_execution_internal {
inline const std::shared_ptr<BaseData>& DataOf(const std::shared_ptr<BaseData>& data) {
  return data;
}
inline const std::shared_ptr<BaseData>& DataOf(const NodeValue& value) { return value.data; }
}  // namespace node_execution_internal
template <typename Value>
bool IsValueInTime(const absl::StatusOr<Value>& result, const ExecutionContext& context) {
  return result.ok() && node_execution_internal::DataOf(*result) != nullptr &&
         !context.IsCancelled();
}

// What follows attempt `attempt_number` (from 0) of `node`, which returned `result`: the task's
// outcome, or nothing when another attempt follows. A value in time (`IsValueInTime`) is the
// outcome as it is. Otherwise the execution's cancelled flag is checked first: a result that comes
// too late has its span marked "Operation cancelled" and ended, and the outcome holds nothing. A
// fallback carries `input_context`, the context of the node's first input (null: the execution's
// plain context). For runners that make the attempts themselves (one may end on another thread).
std::optional<NodeOutcome> AfterAttempt(const Node& node,
                                        const std::shared_ptr<NodeExecutionContext>& input_context,
                                        const ExecutionContext& context, int attempt_number,
                                        absl::StatusOr<NodeValue> result);

// Internal "Error processing node <node_id>: <what>" for the exception being handled; called
// inside a catch block.
absl::Status CaughtExceptionStatus(const std::string& node_id);

// The fallback to use after the failed attempt `attempt` (from 0), or `status` itself when no
// fallback applies now.
absl::StatusOr<std::shared_ptr<BaseData>> HandleError(
    const absl::Status& status, int attempt,
    std::optional<std::reference_wrapper<const NodeExecutionConfig>> config);

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_EXECUTORS_NODE_EXECUTION_H_
