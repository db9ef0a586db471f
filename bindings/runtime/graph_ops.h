#ifndef VELKARA_BINDINGS_RUNTIME_GRAPH_OPS_H_
#define VELKARA_BINDINGS_RUNTIME_GRAPH_OPS_H_

// Graph building and compiled graphs at the boundary.
//
// An `EdgeWrapper` shares one pending edge among its copies; the edge is stored in its graph when
// the last copy is built or deleted.
//
// A compiled graph handed to the host is a `HostCompiledGraph`: the compiled graph together with
// the copies its view exports point into. Each view is a copy of the compiled graph's own container
// made at its first query and kept, at the same address, until the compiled graph object is
// destroyed. What a host does through a view (a missing key looked up through a map's
// `__getitem__`, an element pushed) changes that copy only, never what the executor's workers read.
//
// Example:
//   auto* compiled = CompileForHost(graph);  // nullptr, and logged, when the graph is broken
//   auto* nodes = AsHostGraph(*compiled).NodesView();
//
// Thread-safety: a graph and its edge wrappers are used by one thread at a time; a compiled graph's
// queries and views may be taken on any thread.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "bindings/runtime/edge_condition.h"
#include "graphs/compiled_graph.h"
#include "graphs/edge.h"
#include "graphs/graph.h"
#include "graphs/linear_graph.h"
#include "graphs/node.h"

namespace velkara::graphs::swig_helpers {

struct EdgeWrapper {
  std::shared_ptr<Graph::EdgeBuilder> builder;
};

}  // namespace velkara::graphs::swig_helpers

namespace velkara::bindings {

using NodeHolder = std::shared_ptr<graphs::Node>;
using CompiledHolder = std::shared_ptr<graphs::CompiledGraphInterface>;

// Where a compiled graph object stands. Shared between its handle and the executor it is handed
// to, so that the handle learns when the object ends with the executor: a handle keeps its
// pointer (the host may still query the graph while the executor lives), and every call that would
// use or free the object checks this first.
enum class CompiledGraphState { kHeldByHost, kOwnedByExecutor, kEnded };

// The deleter of a compiled graph handle: frees nothing, carries the object's state.
struct CompiledHandleDeleter {
  std::shared_ptr<std::atomic<CompiledGraphState>> state;
  void operator()(graphs::CompiledGraphInterface*) const {}
};

// The state of the object behind `holder`, a handle made by `CompileForHost`.
const std::shared_ptr<std::atomic<CompiledGraphState>>& StateOf(const CompiledHolder& holder);

class HostCompiledGraph : public graphs::CompiledGraphInterface {
 public:
  using NodeMap = absl::flat_hash_map<std::string, NodeHolder>;
  using NodeSet = absl::flat_hash_set<NodeHolder>;
  using LoopMap = absl::flat_hash_map<std::string, graphs::Loop>;

  explicit HostCompiledGraph(std::unique_ptr<graphs::CompiledGraphInterface> compiled)
      : compiled_(std::move(compiled)) {}

  const std::string& id() const override { return compiled_->id(); }
  const NodeMap& Nodes() const override { return compiled_->Nodes(); }
  const NodeSet& StartNodes() const override { return compiled_->StartNodes(); }
  const NodeSet& EndNodes() const override { return compiled_->EndNodes(); }
  const LoopMap& Loops() const override { return compiled_->Loops(); }
  const std::vector<graphs::Edge>& Edges(const std::string& node_id) const override {
    return compiled_->Edges(node_id);
  }
  std::optional<NodeHolder> GetNode(const std::string& node_id) const override {
    return compiled_->GetNode(node_id);
  }
  std::optional<std::reference_wrapper<const graphs::Edge>> GetEdge(
      const std::string& from_id, const std::string& to_id) const override {
    return compiled_->GetEdge(from_id, to_id);
  }
  const std::vector<std::string>& ParentNodeIds(const std::string& node_id) const override {
    return compiled_->ParentNodeIds(node_id);
  }
  absl::Status Visualize(const std::string& path) const override {
    return compiled_->Visualize(path);
  }

  // The host's views: copies made at the first query, one per id for the per-node lists.
  NodeMap* NodesView();
  NodeSet* StartNodesView();
  NodeSet* EndNodesView();
  LoopMap* LoopsView();
  std::vector<graphs::Edge>* EdgesView(const std::string& node_id);
  std::vector<std::string>* ParentNodeIdsView(const std::string& node_id);

 private:
  template <typename T, typename F>
  T* ViewOf(std::unique_ptr<T>& view, F&& make);

  const std::unique_ptr<graphs::CompiledGraphInterface> compiled_;
  std::mutex mutex_;
  std::unique_ptr<NodeMap> nodes_ ABSL_GUARDED_BY(mutex_);
  std::unique_ptr<NodeSet> start_nodes_ ABSL_GUARDED_BY(mutex_);
  std::unique_ptr<NodeSet> end_nodes_ ABSL_GUARDED_BY(mutex_);
  std::unique_ptr<LoopMap> loops_ ABSL_GUARDED_BY(mutex_);
  std::map<std::string, std::unique_ptr<std::vector<graphs::Edge>>> edges_ ABSL_GUARDED_BY(mutex_);
  std::map<std::string, std::unique_ptr<std::vector<std::string>>> parents_ ABSL_GUARDED_BY(mutex_);
};

// The compiled graph behind a handle that must still hold one.
HostCompiledGraph& AsHostGraph(const CompiledHolder* holder);

// The node behind a holder that must hold one.
const NodeHolder& HeldNode(const NodeHolder* holder);

// Compiles `graph` for the host: a new handle owning nothing, or nullptr with the ERROR line.
CompiledHolder* CompileForHost(graphs::Graph& graph);
// "" when `graph` compiles, else the failure's status text.
std::string LastCompileError(graphs::Graph& graph);

graphs::swig_helpers::EdgeWrapper* CreateEdge(graphs::Graph& graph, const NodeHolder* from,
                                              const NodeHolder* to);
// The pending edge of a wrapper that has not been built.
graphs::Graph::EdgeBuilder& Builder(const graphs::swig_helpers::EdgeWrapper& wrapper);
// Gives up the wrapper's share: the last share stores the edge.
void Build(graphs::swig_helpers::EdgeWrapper& wrapper);

graphs::LinearGraph* NewLinearGraph(const char* id, const std::vector<NodeHolder>& nodes);

// The record's target as a borrowed holder; nullptr when it has none.
NodeHolder* EdgeTarget(const graphs::Edge& edge);

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_GRAPH_OPS_H_
