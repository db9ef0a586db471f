#ifndef VELKARA_GRAPHS_COMPILED_GRAPH_H_
#define VELKARA_GRAPHS_COMPILED_GRAPH_H_

// The immutable, validated form of a graph that executors walk: nodes by id, start and end nodes,
// edges by source id in commit order, parent ids by target id in commit order, and the loops that
// the compiler found. Only the graph compiler creates one.
//
// Example:
//   absl::StatusOr<std::unique_ptr<CompiledGraph>> compiled = graph.Compile();
//   for (const Edge& edge : (*compiled)->Edges("prompt")) Follow(edge);
//   absl::Status drawn = (*compiled)->Visualize("/tmp/graphs/greeter.png");
//
// Thread-safety: every operation is const and reads fields that never change; any number of threads
// may use one compiled graph at once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "graphs/edge.h"
#include "graphs/node.h"

namespace velkara::graphs {

// A loop found by the compiler.
struct Loop {
  // The node that the loop's closing edges lead back to.
  std::string entry_node_id;
  // One entry per closing node (a node whose outgoing edge leads back to the entry node): the ids
  // of every node on the loop from the entry node to that closing node, both included, united over
  // all routes between them.
  absl::flat_hash_map<std::string, absl::flat_hash_set<std::string>> loop_paths;
};

class CompiledGraphInterface {
 public:
  virtual ~CompiledGraphInterface() = default;

  virtual const std::string& id() const = 0;
  // Node id to node, one entry per node.
  virtual const absl::flat_hash_map<std::string, std::shared_ptr<Node>>& Nodes() const = 0;
  virtual const absl::flat_hash_set<std::shared_ptr<Node>>& StartNodes() const = 0;
  virtual const absl::flat_hash_set<std::shared_ptr<Node>>& EndNodes() const = 0;
  // Loop entry node id to its loop.
  virtual const absl::flat_hash_map<std::string, Loop>& Loops() const = 0;
  // The edges leaving `node_id` in commit order; an empty vector (the same object on every call)
  // for an id without edges.
  virtual const std::vector<Edge>& Edges(const std::string& node_id) const = 0;
  // The node stored under `node_id`, or empty.
  virtual std::optional<std::shared_ptr<Node>> GetNode(const std::string& node_id) const = 0;
  // The first edge in commit order from `from_id` to `to_id`, not copied; empty if there is none.
  virtual std::optional<std::reference_wrapper<const Edge>> GetEdge(
      const std::string& from_id, const std::string& to_id) const = 0;
  // The ids of the sources of `node_id`'s incoming edges, one per edge, in commit order; an empty
  // vector (the same object on every call) for an id without parents. Nodes receive their inputs in
  // this order.
  virtual const std::vector<std::string>& ParentNodeIds(const std::string& node_id) const = 0;
  // Renders the graph as a PNG image at `path` with the Graphviz `dot` program, creating missing
  // parent directories. Returns InvalidArgument when a directory cannot be created and Internal
  // when `dot` cannot be started or fails.
  virtual absl::Status Visualize(const std::string& path) const = 0;
};

class CompiledGraph : public CompiledGraphInterface {
 public:
  // Takes the containers as they are; makes no checks (the compiler has made them).
  CompiledGraph(std::string_view id, absl::flat_hash_map<std::string, std::shared_ptr<Node>> nodes,
                absl::flat_hash_set<std::shared_ptr<Node>> start_nodes,
                absl::flat_hash_set<std::shared_ptr<Node>> end_nodes,
                absl::flat_hash_map<std::string, std::vector<Edge>> edges,
                absl::flat_hash_map<std::string, std::vector<std::string>> parent_ids,
                absl::flat_hash_map<std::string, Loop> loops);
  CompiledGraph(const CompiledGraph&) = delete;
  CompiledGraph& operator=(const CompiledGraph&) = delete;
  ~CompiledGraph() override = default;

  const std::string& id() const override { return id_; }
  const absl::flat_hash_map<std::string, std::shared_ptr<Node>>& Nodes() const override {
    return nodes_;
  }
  const absl::flat_hash_set<std::shared_ptr<Node>>& StartNodes() const override {
    return start_nodes_;
  }
  const absl::flat_hash_set<std::shared_ptr<Node>>& EndNodes() const override { return end_nodes_; }
  const absl::flat_hash_map<std::string, Loop>& Loops() const override { return loops_; }
  const std::vector<Edge>& Edges(const std::string& node_id) const override;
  std::optional<std::shared_ptr<Node>> GetNode(const std::string& node_id) const override;
  std::optional<std::reference_wrapper<const Edge>> GetEdge(
      const std::string& from_id, const std::string& to_id) const override;
  const std::vector<std::string>& ParentNodeIds(const std::string& node_id) const override;
  absl::Status Visualize(const std::string& path) const override;

 private:
  const std::string id_;
  const absl::flat_hash_map<std::string, std::shared_ptr<Node>> nodes_;
  const absl::flat_hash_set<std::shared_ptr<Node>> start_nodes_;
  const absl::flat_hash_set<std::shared_ptr<Node>> end_nodes_;
  const absl::flat_hash_map<std::string, std::vector<Edge>> edges_;
  const absl::flat_hash_map<std::string, std::vector<std::string>> parent_ids_;
  const absl::flat_hash_map<std::string, Loop> loops_;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_COMPILED_GRAPH_H_
