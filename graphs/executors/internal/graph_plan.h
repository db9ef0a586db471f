#ifndef VELKARA_GRAPHS_EXECUTORS_INTERNAL_GRAPH_PLAN_H_
#define VELKARA_GRAPHS_EXECUTORS_INTERNAL_GRAPH_PLAN_H_

// What the executor reads of a compiled graph while it advances executions, resolved once: node
// ids become dense indices, and every node carries its outgoing edges, its parents (with the kind
// of the edge each one feeds through), whether it starts, ends or reports, its loop, and its
// telemetry decorator. Advancing a node then touches arrays only.
//
// Every id the graph's queries can name gets an index: the nodes, and also ids that appear only as
// edge targets, parents or loop members (a node index without a node is never run, but its results
// and marks take part in the walks).
//
// Thread-safety: immutable after construction.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "graphs/compiled_graph.h"
#include "graphs/edge.h"
#include "graphs/executors/execution_context.h"
#include "graphs/node.h"
#include "graphs/telemetry/instrumented_node.h"

namespace velkara::graphs::executor_internal {

struct PlanEdge {
  uint32_t to;
  // The edge's condition, or null for an unconditional edge. Points into the compiled graph.
  const EdgeCondition* condition;
};

// How a parent's result reaches a node: through the first edge from that parent (the one the
// graph's `GetEdge` finds), which may be required or optional; `kNone` when there is no such edge.
enum class ParentEdge : uint8_t { kNone, kRequired, kOptional };

struct PlanParent {
  uint32_t parent;
  ParentEdge edge;
  // The node is a loop entry and this parent closes the loop: it is not waited for.
  bool closes_loop;
};

struct PlanLoopPath {
  uint32_t closing_node;
  std::vector<uint32_t> cycle;
};

struct PlanNode {
  // Null for an id that the graph names but holds no node for.
  std::shared_ptr<Node> node;
  std::shared_ptr<InstrumentedNodeDecorator> decorator;
  bool is_start = false;
  // An end node, or a node configured to report to the client.
  bool reports = false;
  // The attempts the node gets: with one, its inputs are read by its call alone.
  int attempts = 1;
  std::vector<PlanEdge> edges;
  // Whether any outgoing edge has a condition: most have none, and then no edge is checked.
  bool has_conditions = false;
  // In the order of the graph's parent list, one entry per incoming edge.
  std::vector<PlanParent> parents;
  // The paths of the loop this node is the entry of; empty when it is none.
  std::vector<PlanLoopPath> loop_paths;
  bool is_loop_entry = false;
};

class GraphPlan {
 public:
  explicit GraphPlan(const CompiledGraphInterface& graph);
  GraphPlan(const GraphPlan&) = delete;
  GraphPlan& operator=(const GraphPlan&) = delete;

  const std::shared_ptr<const NodeIdTable>& node_ids() const { return node_ids_; }
  const PlanNode& node(uint32_t index) const { return nodes_[index]; }
  size_t size() const { return nodes_.size(); }
  // The start nodes, in the order the graph yields them.
  const std::vector<uint32_t>& start_nodes() const { return start_nodes_; }

 private:
  std::shared_ptr<const NodeIdTable> node_ids_;
  std::vector<PlanNode> nodes_;
  std::vector<uint32_t> start_nodes_;
};

}  // namespace velkara::graphs::executor_internal

#endif  // VELKARA_GRAPHS_EXECUTORS_INTERNAL_GRAPH_PLAN_H_
