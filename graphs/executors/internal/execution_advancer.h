#ifndef VELKARA_GRAPHS_EXECUTORS_INTERNAL_EXECUTION_ADVANCER_H_
#define VELKARA_GRAPHS_EXECUTORS_INTERNAL_EXECUTION_ADVANCER_H_

// Advancing an execution past a node that produced a value, along the graph's plan: the node's
// result is stored, a loop entry starts a new iteration, the paths behind edges whose conditions
// failed are marked unreachable, and every successor whose inputs are now complete is made ready,
// with its inputs in parent order.
//
// Example:
//   ExecutionAdvancer advancer(graph);
//   if (plan.node(task.node).has_conditions) {
//     absl::Status checked = advancer.CheckConditions(task.node, data, ready.failed_targets);
//   }
//   const bool last = advancer.AdvanceExecution(task, std::move(data), nullptr, ready);
//
// Thread-safety: thread-safe; the execution's state is guarded by its context's mutex.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "absl/base/attributes.h"
#include "absl/base/thread_annotations.h"
#include "absl/container/inlined_vector.h"
#include "absl/status/status.h"
#include "graphs/compiled_graph.h"
#include "graphs/executors/execution_context.h"
#include "graphs/executors/internal/graph_plan.h"
#include "graphs/executors/internal/task.h"
#include "graphs/schema/data_schema.h"

namespace velkara::graphs::executor_internal {

class ExecutionAdvancer {
 public:
  // The plan of `graph`, which outlives the advancer.
  explicit ExecutionAdvancer(const CompiledGraphInterface& graph) : plan_(graph) {}
  ExecutionAdvancer(const ExecutionAdvancer&) = delete;
  ExecutionAdvancer& operator=(const ExecutionAdvancer&) = delete;

  // The plan it walks, held here: a member read in place rather than through a reference, on a
  // path taken for every node.
  const GraphPlan& plan() const { return plan_; }

  // Evaluates the edge conditions of node `node_index` on its value `data`, putting the targets of
  // the edges not to follow into `failed_targets`. Conditions may read streamed data, so they run
  // without any lock; each gets its own replay. Kept out of line: most nodes have no conditions.
  ABSL_ATTRIBUTE_NOINLINE absl::Status CheckConditions(
      uint32_t node_index, const std::shared_ptr<BaseData>& data,
      absl::InlinedVector<uint32_t, 4>& failed_targets) const;

  // Stores the node's result, starts a new loop iteration, marks the unreachable paths that
  // `CheckConditions` found (at a node with conditions) and collects every successor whose inputs
  // are now complete. The node's own task is counted down as well, together with counting its
  // successors; returns whether that was the execution's last pending task. The first successor is
  // built in `task` itself, keeping its hold on the execution.
  template <typename ValueContext>
  ABSL_ATTRIBUTE_ALWAYS_INLINE bool AdvanceExecution(Task& task, std::shared_ptr<BaseData>&& data,
                                                     ValueContext&& value_context,
                                                     ReadyTasks& ready) const {
    const uint32_t node_index = task.node;
    const PlanNode& node = plan_.node(node_index);
    ExecutionContext& context = task.execution->context;
    // Let go of before the lock, not under it: nothing reads them any more, and the first successor
    // takes the task's place.
    task.inputs.clear();
    std::lock_guard<std::mutex> lock(context.mutex());
    // The node's own result as stored, after any loop clean-up: what a successor of this node
    // alone gets as its input. Looked up again after a walk over the results, which may change
    // them.
    const NodeValue* stored = &context.SetResultAt(node_index, std::move(data),
                                                   std::forward<ValueContext>(value_context));
    if (node.is_loop_entry || node.has_conditions) {
      if (node.is_loop_entry) CleanupLoopResults(node, node_index, context);
      if (node.has_conditions) {
        for (uint32_t target : ready.failed_targets) {
          SetUnreachablePaths(node_index, target, context);
        }
      }
      stored = &context.ResultAt(node_index);
    }

    size_t queued = 0;
    for (const PlanEdge& edge : node.edges) {
      const uint32_t successor_index = edge.to;
      const PlanNode& successor = plan_.node(successor_index);
      if (successor.node == nullptr) continue;
      // A successor of this node alone (a chain, a fan-out) is ready when the node gives it its
      // input over an edge not marked unreachable: one look decides, as `StateOf` would.
      const bool only_parent =
          successor.parents.size() == 1 && successor.parents.front().parent == node_index;
      size_t input_count = 0;
      if (only_parent) {
        if (context.IsUnreachableAt(node_index, successor_index) || stored->data == nullptr) {
          continue;
        }
        input_count = 1;
      } else {
        // Readiness first, from the last parent back: siblings queued later tend to finish later,
        // so a successor that still waits is found waiting at once, without touching the results.
        bool is_ready = true;
        for (auto it = successor.parents.rbegin(); it != successor.parents.rend(); ++it) {
          const ParentState state = StateOf(*it, node_index, successor_index, context);
          if (state == ParentState::kBlocking) {
            is_ready = false;
            break;
          }
          input_count += state == ParentState::kInput;
        }
        if (!is_ready || input_count == 0) continue;
      }
      Task* successor_task = &task;
      if (queued++ == 0) {
        ready.in_task = true;
      } else {
        successor_task = &ready.more.emplace_back();
        successor_task->execution = task.execution;
      }
      successor_task->node = successor_index;
      if (only_parent) {
        successor_task->inputs.push_back(*stored);
        continue;
      }
      successor_task->inputs.reserve(input_count);
      for (const PlanParent& parent : successor.parents) {
        if (StateOf(parent, node_index, successor_index, context) == ParentState::kInput) {
          successor_task->inputs.push_back(context.ResultAt(parent.parent));
        }
      }
    }
    return context.ReplaceTaskLocked(queued);
  }

 private:
  // What a parent means to a successor's readiness once `node_index` has run: it gives an input, it
  // is not waited for, or the successor cannot run yet.
  enum class ParentState { kInput, kSkipped, kBlocking };
  static ParentState StateOf(const PlanParent& parent, uint32_t node_index,
                             uint32_t successor_index,
                             const ExecutionContext& context) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    if (context.IsUnreachableAt(parent.parent, successor_index)) {
      if (parent.edge == ParentEdge::kNone) return ParentState::kSkipped;
      if (parent.edge == ParentEdge::kRequired) return ParentState::kBlocking;
      // The optional parent that just failed its condition completes the successor's inputs,
      // unless the successor has already run or been found unreachable.
      if (parent.parent == node_index && context.HasResultAt(successor_index)) {
        return ParentState::kBlocking;
      }
      return ParentState::kSkipped;
    }
    if (context.ResultAt(parent.parent).data != nullptr) return ParentState::kInput;
    // A loop entry does not wait for its back-edge source.
    return parent.closes_loop ? ParentState::kSkipped : ParentState::kBlocking;
  }

  const std::string& NodeId(uint32_t index) const { return plan_.node_ids()->id(index); }

  void SetUnreachablePaths(uint32_t origin_from, uint32_t origin_to,
                           ExecutionContext& context) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(context.mutex());
  bool IsNodeReachable(uint32_t node_index, const ExecutionContext& context) const;
  void CleanupLoopResults(const PlanNode& node, uint32_t node_index,
                          ExecutionContext& context) const;

  const GraphPlan plan_;
};

}  // namespace velkara::graphs::executor_internal

#endif  // VELKARA_GRAPHS_EXECUTORS_INTERNAL_EXECUTION_ADVANCER_H_
