#ifndef VELKARA_GRAPHS_EXECUTORS_INTERNAL_TASK_H_
#define VELKARA_GRAPHS_EXECUTORS_INTERNAL_TASK_H_

// The work that the executor's workers take from its queue: node tasks (`Task`), and the successors
// a finished task made ready (`ReadyTasks`).
//
// Example:
//   Task task;
//   task.node = plan.start_nodes().front();
//   task.execution = execution;
//   task.inputs.push_back(input);
//   queue.PushBack(std::move(task));
//
// Thread-safety: none; each belongs to one thread at a time.

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/base/attributes.h"
#include "absl/container/inlined_vector.h"
#include "graphs/executors/internal/execution_pool.h"
#include "graphs/executors/internal/task_inputs.h"
#include "graphs/schema/data_schema.h"
#include "graphs/telemetry/base_data_with_execution_context.h"

namespace velkara::graphs::executor_internal {

struct PendingAttempt;

// A node to run with its inputs, for one execution; or, with `finishing` set, the end of an attempt
// that the node left pending.
struct Task {
  uint32_t node = 0;
  std::shared_ptr<Execution> execution;
  // The node's inputs in parent order.
  TaskInputs inputs;
  // Set on the task that finishes an attempt the node left pending; the other fields are then
  // empty, the attempt holding the node's task.
  std::shared_ptr<PendingAttempt> finishing;

  // Inlined where a task is taken out of its queue slot: the members just moved from are then seen
  // to be empty, and the slot lets go of them without a call.
  Task() = default;
  Task(Task&&) = default;
  ABSL_ATTRIBUTE_ALWAYS_INLINE Task& operator=(Task&&) = default;
  ABSL_ATTRIBUTE_ALWAYS_INLINE ~Task() = default;

  // Lets go of what the task held, keeping its place. Inlined: run before every task a worker
  // takes from the queue.
  ABSL_ATTRIBUTE_ALWAYS_INLINE void Clear() {
    execution.reset();
    inputs.clear();
    finishing.reset();
  }
};

// The successors that a finished task made ready. The first is built in the finished task's own
// place, which it no longer needs: along a chain, a task is then neither built nor moved anywhere.
struct ReadyTasks {
  // Whether the worker's task is now the first successor.
  bool in_task = false;
  // The further successors, in order.
  std::vector<Task> more;
  // The targets of the finished node's edges whose conditions failed; filled only at a node with
  // conditions.
  absl::InlinedVector<uint32_t, 4> failed_targets;
};

}  // namespace velkara::graphs::executor_internal

#endif  // VELKARA_GRAPHS_EXECUTORS_INTERNAL_TASK_H_
