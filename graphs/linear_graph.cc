/*
 * Keeps the chain's state in `LinearGraph::Impl`, linking each added node from the one added
 * before it; the public class forwards its constructor and `AddNode` to that state.
 */
#include "graphs/linear_graph.h"

#include <utility>

#include "glog/logging.h"
#include "graphs/internal/linear_graph_impl.h"

namespace velkara::graphs {

void LinearGraph::Impl::AddNode(std::shared_ptr<Node> node) {
  CHECK(node != nullptr) << "Node cannot be null";
  nodes_.insert(node);
  ordered_nodes_.push_back(node);
  // These lines create empty rows, so the newest node has an empty edge list and the first node an
  // empty parent list.
  edges_[node->id()].clear();
  parent_ids_[node->id()].clear();
  if (ordered_nodes_.size() == 1) {
    start_nodes_.insert(node);
    end_nodes_.insert(std::move(node));
    return;
  }
  const std::shared_ptr<Node>& previous = ordered_nodes_[ordered_nodes_.size() - 2];
  end_nodes_.erase(previous);
  end_nodes_.insert(node);
  parent_ids_[node->id()].push_back(previous->id());
  // Moving `node` comes last because the lines above still read its id.
  edges_[previous->id()].push_back(Edge{.to_node = std::move(node),
                                        .condition = std::nullopt,
                                        .is_required = true,
                                        .is_loop_edge = false});
}

LinearGraph::LinearGraph(const std::string& id, const std::vector<std::shared_ptr<Node>>& nodes)
    : impl_(std::make_unique<Impl>(id)) {
  for (const auto& node : nodes) impl_->AddNode(node);
}

// Defined here, where `Impl` is complete, because destroying the `unique_ptr` needs its full type.
LinearGraph::~LinearGraph() = default;

void LinearGraph::AddNode(std::shared_ptr<Node> node) { impl_->AddNode(std::move(node)); }

}  // namespace velkara::graphs
