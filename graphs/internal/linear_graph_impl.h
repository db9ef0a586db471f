#ifndef VELKARA_GRAPHS_INTERNAL_LINEAR_GRAPH_IMPL_H_
#define VELKARA_GRAPHS_INTERNAL_LINEAR_GRAPH_IMPL_H_

// The state behind `LinearGraph`, visible to its tests.
//
// Thread-safety: not thread-safe; owned and used by one `LinearGraph`.

#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "graphs/edge.h"
#include "graphs/linear_graph.h"
#include "graphs/node.h"

namespace velkara::graphs {

class LinearGraph::Impl {
 public:
  explicit Impl(const std::string& id) : id_(id) {}

  // Appends `node` to the chain: it becomes the only end node and receives an edge from the node
  // added before it. Re-adding a node id clears the edges and parents listed under it so far.
  void AddNode(std::shared_ptr<Node> node);

  const std::string& id() const { return id_; }
  const std::vector<std::shared_ptr<Node>>& ordered_nodes() const { return ordered_nodes_; }
  const absl::flat_hash_set<std::shared_ptr<Node>>& nodes() const { return nodes_; }
  const absl::flat_hash_set<std::shared_ptr<Node>>& start_nodes() const { return start_nodes_; }
  const absl::flat_hash_set<std::shared_ptr<Node>>& end_nodes() const { return end_nodes_; }
  const absl::flat_hash_map<std::string, std::vector<Edge>>& edges() const { return edges_; }
  const absl::flat_hash_map<std::string, std::vector<std::string>>& parent_ids() const {
    return parent_ids_;
  }

 private:
  const std::string id_;
  std::vector<std::shared_ptr<Node>> ordered_nodes_;
  absl::flat_hash_set<std::shared_ptr<Node>> nodes_;
  absl::flat_hash_set<std::shared_ptr<Node>> start_nodes_;
  absl::flat_hash_set<std::shared_ptr<Node>> end_nodes_;
  absl::flat_hash_map<std::string, std::vector<Edge>> edges_;
  absl::flat_hash_map<std::string, std::vector<std::string>> parent_ids_;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_INTERNAL_LINEAR_GRAPH_IMPL_H_
