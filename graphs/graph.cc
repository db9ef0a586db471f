/*
 * Stores the pieces of a graph under construction and hands them to CompileGraph on request. Graph
 * checks each node for null and forwards the call to a shared Impl, which keeps the node set, the
 * start and end sets, the edges keyed by source id and the parent ids keyed by target id. AddEdge
 * returns an EdgeBuilder that collects the condition and flags and commits the edge to the Impl in
 * its destructor, through a weak reference. An edge therefore appears only once its builder is
 * destroyed, and is dropped with a logged error if the graph is gone first.
 */
#include "graphs/graph.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "glog/logging.h"
#include "graphs/graph_compiler.h"

namespace velkara::graphs {

class Graph::Impl {
 public:
  explicit Impl(const std::string& id) : id_(id) {}

  // Nodes are keyed by pointer, so two distinct objects with the same id are both kept; Compile
  // rejects that.
  void AddNode(std::shared_ptr<Node> node) { nodes_.insert(std::move(node)); }

  void SetAsStart(std::shared_ptr<Node> node) {
    // A start node also joins the node set, so Compile sees it even if AddNode was never called.
    nodes_.insert(node);
    start_nodes_.insert(std::move(node));
  }

  void SetAsEnd(std::shared_ptr<Node> node) {
    nodes_.insert(node);
    end_nodes_.insert(std::move(node));
  }

  // Each edge is recorded twice, under its source for traversal and as a parent id under its
  // target; nothing is deduplicated, so committing the same pair twice gives two edges and two
  // parent entries.
  void CommitEdge(const std::string& from_id, Edge edge) {
    const std::string& to_id = edge.to_node->id();
    parent_ids_[to_id].push_back(from_id);
    edges_[from_id].push_back(std::move(edge));
  }

  // Nodes merge as a set while edge and parent lists are appended; the start and end sets of other
  // are left out.
  void AddGraphImpl(const Impl& other) {
    nodes_.insert(other.nodes_.begin(), other.nodes_.end());
    for (const auto& [from_id, edges] : other.edges_) {
      std::vector<Edge>& mine = edges_[from_id];
      mine.insert(mine.end(), edges.begin(), edges.end());
    }
    for (const auto& [to_id, parents] : other.parent_ids_) {
      std::vector<std::string>& mine = parent_ids_[to_id];
      mine.insert(mine.end(), parents.begin(), parents.end());
    }
  }

  absl::StatusOr<std::unique_ptr<CompiledGraph>> Compile() const {
    // The builder is not changed, so Compile may be called again after further edits.
    return CompileGraph(id_, nodes_, edges_, start_nodes_, end_nodes_, parent_ids_);
  }

 private:
  const std::string id_;
  absl::flat_hash_map<std::string, std::vector<Edge>> edges_;
  absl::flat_hash_set<std::shared_ptr<Node>> nodes_;
  absl::flat_hash_set<std::shared_ptr<Node>> start_nodes_;
  absl::flat_hash_set<std::shared_ptr<Node>> end_nodes_;
  absl::flat_hash_map<std::string, std::vector<std::string>> parent_ids_;
};

Graph::Graph(const std::string& id) : impl_(std::make_shared<Impl>(id)) {}

Graph::~Graph() = default;

void Graph::AddNode(std::shared_ptr<Node> node) {
  CHECK(node != nullptr) << "Node cannot be null";
  impl_->AddNode(std::move(node));
}

void Graph::SetAsStart(std::shared_ptr<Node> node) {
  CHECK(node != nullptr) << "Node cannot be null";
  impl_->SetAsStart(std::move(node));
}

void Graph::SetAsEnd(std::shared_ptr<Node> node) {
  CHECK(node != nullptr) << "Node cannot be null";
  impl_->SetAsEnd(std::move(node));
}

Graph::EdgeBuilder Graph::AddEdge(std::shared_ptr<Node> from, std::shared_ptr<Node> to) {
  // EdgeBuilder can be neither copied nor moved, since its state pointer is const, so this return
  // relies on C++17 guaranteed copy elision to build it in place for the caller.
  return EdgeBuilder(this, std::move(from), std::move(to));
}

void Graph::AddGraph(const Graph& other) {
  if (&other == this) return;  // Merging a graph into itself adds nothing new.
  // Past the guard, other.impl_ is a different Impl; for the same one, appending a vector's range
  // onto that very vector would be undefined.
  impl_->AddGraphImpl(*other.impl_);
}

absl::StatusOr<std::unique_ptr<CompiledGraph>> Graph::Compile() { return impl_->Compile(); }

struct Graph::EdgeBuilder::State {
  // Weak, so that a builder that outlives its graph drops the edge instead of writing freed memory.
  std::weak_ptr<Graph::Impl> graph;
  std::shared_ptr<Node> from;
  std::shared_ptr<Node> to;
  std::optional<std::function<bool(const BaseData&)>> condition;
  // A new edge is required and not a loop edge until the builder's setters change that.
  bool is_required = true;
  bool is_loop_edge = false;
};

Graph::EdgeBuilder::EdgeBuilder(Graph* graph, std::shared_ptr<Node> from, std::shared_ptr<Node> to)
    : state_(std::make_unique<State>()) {
  CHECK(graph != nullptr) << "Graph cannot be null";
  CHECK(from != nullptr) << "Node cannot be null";
  CHECK(to != nullptr) << "Node cannot be null";
  // Only a weak reference is kept, so the builder does not keep the graph's state alive.
  state_->graph = graph->impl_;
  state_->from = std::move(from);
  state_->to = std::move(to);
}

Graph::EdgeBuilder::~EdgeBuilder() {
  // lock yields null once the Graph, the only shared owner, has been destroyed.
  std::shared_ptr<Graph::Impl> graph = state_->graph.lock();
  if (graph == nullptr) {
    LOG(ERROR) << "Dropped edge from node '" << state_->from->id() << "' to node '"
               << state_->to->id() << "': its graph was destroyed before the edge was added.";
    return;
  }
  // Both nodes were checked non-null at construction and state_ is never reset, so the ids read
  // here always exist.
  graph->CommitEdge(state_->from->id(), Edge{.to_node = std::move(state_->to),
                                             .condition = std::move(state_->condition),
                                             .is_required = state_->is_required,
                                             .is_loop_edge = state_->is_loop_edge});
}

Graph::EdgeBuilder& Graph::EdgeBuilder::WithCondition(
    std::function<bool(const BaseData&)> condition) {
  state_->condition = std::move(condition);
  return *this;
}

Graph::EdgeBuilder& Graph::EdgeBuilder::AsOptional() {
  state_->is_required = false;
  return *this;
}

Graph::EdgeBuilder& Graph::EdgeBuilder::AsLoop() {
  state_->is_loop_edge = true;
  return *this;
}

}  // namespace velkara::graphs
