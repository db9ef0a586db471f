/*
 * Implements the out-of-line steps of advancing an execution: evaluating a node's edge conditions
 * and the graph walks that follow a failed condition or a closed loop. CheckConditions runs
 * without the context lock and collects the targets of edges not to follow. SetUnreachablePaths
 * then spreads those failures under the lock, using IsNodeReachable to decide whether a node still
 * has a way in. CleanupLoopResults, at a loop entry, resets the members of each completed cycle so
 * the next iteration starts over.
 */
#include "graphs/executors/internal/execution_advancer.h"

#include <exception>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "graphs/telemetry/instrumented_data_stream.h"

namespace velkara::graphs::executor_internal {

absl::Status ExecutionAdvancer::CheckConditions(
    uint32_t node_index, const std::shared_ptr<BaseData>& data,
    absl::InlinedVector<uint32_t, 4>& failed_targets) const {
  // The vector is cleared first because the caller reuses it across nodes.
  failed_targets.clear();
  for (const PlanEdge& edge : plan_.node(node_index).edges) {
    if (edge.condition == nullptr) continue;
    bool follow = false;
    try {
      std::shared_ptr<BaseData> replay = ValueForConsumer(data);
      follow = (*edge.condition)(*replay);
    } catch (const std::exception& e) {
      // An exception stops the evaluation and becomes an InternalError naming the node, so the
      // targets collected so far are incomplete.
      return absl::InternalError(absl::StrCat("Error evaluating edge condition for node ",
                                              NodeId(node_index), ": ", e.what()));
    } catch (...) {
      return absl::InternalError(absl::StrCat("Error evaluating edge condition for node ",
                                              NodeId(node_index), ": unknown exception"));
    }
    if (!follow) failed_targets.push_back(edge.to);
  }
  return absl::OkStatus();
}

void ExecutionAdvancer::SetUnreachablePaths(uint32_t origin_from, uint32_t origin_to,
                                            ExecutionContext& context) const
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(context.mutex()) {
  absl::InlinedVector<std::pair<uint32_t, uint32_t>, 8> pending = {{origin_from, origin_to}};
  absl::flat_hash_set<uint64_t> visited;
  for (size_t next = 0; next < pending.size(); ++next) {
    const auto [from, to] = pending[next];
    // Packs the edge into one key, e.g. from 2 to 5 gives 0x0000000200000005; an edge already seen
    // is skipped, so a cycle cannot loop the walk.
    if (!visited.insert((uint64_t{from} << 32) | to).second) continue;
    context.MarkUnreachableAt(from, to);
    // The walk never makes the node it started from unreachable.
    if (to == from || to == origin_from) continue;
    // Only a node that has lost every way in gets an empty result and queues its out-edges; a node
    // with another live parent stops the spread there.
    if (!IsNodeReachable(to, context)) {
      context.SetResultAt(to, {});
      for (const PlanEdge& edge : plan_.node(to).edges) pending.emplace_back(to, edge.to);
    }
  }
}

bool ExecutionAdvancer::IsNodeReachable(uint32_t node_index, const ExecutionContext& context) const
    ABSL_NO_THREAD_SAFETY_ANALYSIS {
  const PlanNode& node = plan_.node(node_index);
  // A start node is reachable with no parents. A marked required parent makes the node unreachable
  // at once, while any unmarked required or optional parent makes it reachable.
  bool reachable = node.is_start;
  for (const PlanParent& parent : node.parents) {
    if (parent.edge == ParentEdge::kNone) continue;
    const bool marked = context.IsUnreachableAt(parent.parent, node_index);
    if (parent.edge == ParentEdge::kRequired) {
      if (marked) return false;
      reachable = true;
    } else if (!marked) {
      reachable = true;
    }
  }
  return reachable;
}

void ExecutionAdvancer::CleanupLoopResults(const PlanNode& node, uint32_t node_index,
                                           ExecutionContext& context) const
    ABSL_NO_THREAD_SAFETY_ANALYSIS {
  for (const executor_internal::PlanLoopPath& path : node.loop_paths) {
    // Skips a cycle whose closing node has no result yet, i.e. an iteration not yet completed.
    if (context.ResultAt(path.closing_node).data == nullptr || path.cycle.empty()) continue;
    for (uint32_t member : path.cycle) {
      context.ClearUnreachableFrom(
          member, [this, &context](uint32_t target)
                      ABSL_NO_THREAD_SAFETY_ANALYSIS { return IsNodeReachable(target, context); });
      // The entry's own result, just stored by AdvanceExecution, is kept.
      if (member != node_index) context.RemoveResultAt(member);
    }
  }
}

}  // namespace velkara::graphs::executor_internal
