/*
 * Builds a GraphPlan from a compiled graph in two passes. CollectIds gives a dense index to every
 * id the graph's queries can name: the sorted node ids first, then other ids in the order a
 * breadth-first walk meets them. The constructor then fills one PlanNode per index, turning edges,
 * parents and loop paths into indices through the shared id table.
 */
#include "graphs/executors/internal/graph_plan.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "glog/logging.h"
#include "graphs/executors/node_execution.h"

namespace velkara::graphs::executor_internal {
namespace {

// Every id that the graph's queries can name, the nodes' ids first (sorted, so that indices do not
// depend on hash order).
std::vector<std::string> CollectIds(const CompiledGraphInterface& graph) {
  std::vector<std::string> ids;
  for (const auto& [id, node] : graph.Nodes()) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  absl::flat_hash_set<std::string> known(ids.begin(), ids.end());
  // Every id queued here is walked for its edges and parents. Start nodes and loop ids added below
  // join the queue too, so their targets and parents also get indices.
  std::deque<std::string> pending(ids.begin(), ids.end());
  auto add = [&](const std::string& id) {
    // The set keeps an id from being indexed or walked twice, e.g. a node that is both a start
    // node and an edge target.
    if (known.insert(id).second) {
      ids.push_back(id);
      pending.push_back(id);
    }
  };
  for (const std::shared_ptr<Node>& node : graph.StartNodes()) add(node->id());
  for (const auto& [entry, loop] : graph.Loops()) {
    add(entry);
    for (const auto& [closing, cycle] : loop.loop_paths) {
      add(closing);
      for (const std::string& id : cycle) add(id);
    }
  }
  while (!pending.empty()) {
    const std::string id = std::move(pending.front());
    pending.pop_front();
    for (const Edge& edge : graph.Edges(id)) {
      CHECK(edge.to_node != nullptr) << "Node cannot be null";
      add(edge.to_node->id());
    }
    for (const std::string& parent : graph.ParentNodeIds(id)) add(parent);
  }
  return ids;
}

}  // namespace

GraphPlan::GraphPlan(const CompiledGraphInterface& graph)
    : node_ids_(std::make_shared<NodeIdTable>(CollectIds(graph))), nodes_(node_ids_->size()) {
  // Dereferences without a check, because CollectIds has already indexed every id this constructor
  // looks up.
  auto index = [this](const std::string& id) { return *node_ids_->Find(id); };
  absl::flat_hash_map<std::string, std::shared_ptr<Node>> start_by_id;
  for (const std::shared_ptr<Node>& node : graph.StartNodes()) start_by_id[node->id()] = node;

  for (uint32_t i = 0; i < nodes_.size(); ++i) {
    const std::string& id = node_ids_->id(i);
    PlanNode& plan = nodes_[i];
    if (std::optional<std::shared_ptr<Node>> node = graph.GetNode(id)) plan.node = *node;
    auto start = start_by_id.find(id);
    plan.is_start = start != start_by_id.end();
    // A start node that GetNode does not return still gets a node, a decorator and an attempt
    // count, through the start list's pointer.
    if (plan.node == nullptr && plan.is_start) plan.node = start->second;
    if (plan.node != nullptr) {
      plan.decorator = InstrumentedNodeDecorator::Create(plan.node, graph.id());
      std::optional<std::reference_wrapper<const NodeExecutionConfig>> config = plan.node->config();
      // EndNodes is searched by node pointer, so this matches the node object, not its id.
      plan.reports = graph.EndNodes().contains(plan.node) ||
                     (config.has_value() && config->get().report_to_client);
      plan.attempts = NodeAttemptCount(*plan.node);
    }
    for (const Edge& edge : graph.Edges(id)) {
      plan.edges.push_back(
          {index(edge.to_node->id()), edge.condition.has_value() ? &*edge.condition : nullptr});
      plan.has_conditions = plan.has_conditions || edge.condition.has_value();
    }
    auto loop = graph.Loops().find(id);
    plan.is_loop_entry = loop != graph.Loops().end();
    for (const std::string& parent : graph.ParentNodeIds(id)) {
      std::optional<std::reference_wrapper<const Edge>> edge = graph.GetEdge(parent, id);
      ParentEdge kind = ParentEdge::kNone;
      if (edge.has_value())
        kind = edge->get().is_required ? ParentEdge::kRequired : ParentEdge::kOptional;
      // Only a parent that is a closing node of this entry's loop paths is marked, so the entry
      // does not wait for it.
      const bool closes_loop = plan.is_loop_entry && loop->second.loop_paths.contains(parent);
      plan.parents.push_back({index(parent), kind, closes_loop});
    }
    if (plan.is_loop_entry) {
      for (const auto& [closing, cycle] : loop->second.loop_paths) {
        PlanLoopPath path{index(closing), {}};
        for (const std::string& member : cycle) path.cycle.push_back(index(member));
        plan.loop_paths.push_back(std::move(path));
      }
    }
  }
  // Kept in StartNodes order rather than index order, which would follow the sorted ids instead.
  for (const std::shared_ptr<Node>& node : graph.StartNodes()) {
    start_nodes_.push_back(index(node->id()));
  }
}

}  // namespace velkara::graphs::executor_internal
