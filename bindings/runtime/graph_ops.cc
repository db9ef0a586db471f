/*
 * Bridges graphs and compiled graphs to the host. `CompileForHost` wraps a compiled graph in a
 * `HostCompiledGraph` and hands it out in a holder whose deleter frees nothing and carries a
 * shared state flag. `AsHostGraph` checks that flag before each use. The `*View` methods copy one
 * of the compiled graph's containers on its first query and keep that copy under one mutex, so the
 * host can hold a pointer to it. Edge wrappers share one pending `EdgeBuilder` among their copies.
 * Empty node holders and spent wrappers are thrown as `Misuse` for the guard to absorb.
 */
#include "bindings/runtime/graph_ops.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "bindings/runtime/guard.h"
#include "bindings/runtime/status_ops.h"
#include "library/common/logging.h"

namespace velkara::bindings {

// The copy is made only while `mutex_` is held and only when `view` is still empty, so two threads
// racing on a first query make one copy. Every later call returns the same heap address, which
// stays valid until this object is destroyed.
template <typename T, typename F>
T* HostCompiledGraph::ViewOf(std::unique_ptr<T>& view, F&& make) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (view == nullptr) view = std::make_unique<T>(make());
  return view.get();
}

HostCompiledGraph::NodeMap* HostCompiledGraph::NodesView() {
  // `Nodes()` returns a const reference, so `make_unique<T>(make())` copies the container; writes
  // through the view never reach `compiled_`.
  return ViewOf(nodes_, [&] { return compiled_->Nodes(); });
}

HostCompiledGraph::NodeSet* HostCompiledGraph::StartNodesView() {
  return ViewOf(start_nodes_, [&] { return compiled_->StartNodes(); });
}

HostCompiledGraph::NodeSet* HostCompiledGraph::EndNodesView() {
  return ViewOf(end_nodes_, [&] { return compiled_->EndNodes(); });
}

HostCompiledGraph::LoopMap* HostCompiledGraph::LoopsView() {
  return ViewOf(loops_, [&] { return compiled_->Loops(); });
}

std::vector<graphs::Edge>* HostCompiledGraph::EdgesView(const std::string& node_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // `operator[]` inserts an empty entry for an id seen for the first time, and the entry is then
  // filled once. Each id keeps its own copy, including an id that `compiled_` knows nothing about.
  auto& view = edges_[node_id];
  if (view == nullptr)
    view = std::make_unique<std::vector<graphs::Edge>>(compiled_->Edges(node_id));
  return view.get();
}

std::vector<std::string>* HostCompiledGraph::ParentNodeIdsView(const std::string& node_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& view = parents_[node_id];
  if (view == nullptr) {
    view = std::make_unique<std::vector<std::string>>(compiled_->ParentNodeIds(node_id));
  }
  return view.get();
}

const std::shared_ptr<std::atomic<CompiledGraphState>>& StateOf(const CompiledHolder& holder) {
  // `get_deleter` yields nullptr unless the holder was built with a `CompiledHandleDeleter`, as
  // `CompileForHost` builds it. `CHECK` then ends the process rather than throwing, so the guard
  // never sees this case.
  const auto* deleter = std::get_deleter<CompiledHandleDeleter>(holder);
  CHECK(deleter != nullptr) << "A compiled graph handle was not made by compiling a graph.";
  return deleter->state;
}

HostCompiledGraph& AsHostGraph(const CompiledHolder* holder) {
  // The ended state is checked before the pointer is touched, because the handle keeps its raw
  // pointer after the executor destroys the object. An empty holder skips the state check and is
  // refused by the null cast below.
  if (*holder != nullptr && StateOf(*holder)->load() == CompiledGraphState::kEnded) {
    throw Misuse{"the handle's compiled graph was destroyed with its executor"};
  }
  auto* graph = dynamic_cast<HostCompiledGraph*>(holder->get());
  if (graph == nullptr) throw Misuse{"the handle holds no compiled graph (it was destroyed)"};
  return *graph;
}

const NodeHolder& HeldNode(const NodeHolder* holder) {
  if (*holder == nullptr) throw Misuse{"the node holder holds no node"};
  return *holder;
}

CompiledHolder* CompileForHost(graphs::Graph& graph) {
  LOG(INFO) << "Compiling graphs";
  // Both log lines are written whether compilation succeeds or fails.
  absl::StatusOr<std::unique_ptr<graphs::CompiledGraph>> compiled = graph.Compile();
  LOG(INFO) << "Graph compiled";
  if (!compiled.ok()) {
    LOG(ERROR) << "Failed to compile graphs: " << StatusText(compiled.status());
    return nullptr;
  }
  // The host owns the object from here on: the handle's deleter frees nothing.
  return new CompiledHolder(new HostCompiledGraph(*std::move(compiled)),
                            CompiledHandleDeleter{std::make_shared<std::atomic<CompiledGraphState>>(
                                CompiledGraphState::kHeldByHost)});
}

std::string LastCompileError(graphs::Graph& graph) {
  // Compiles the graph a second time only to read the failure text; on success the compiled graph
  // is destroyed on return and "" is given.
  absl::StatusOr<std::unique_ptr<graphs::CompiledGraph>> compiled = graph.Compile();
  return compiled.ok() ? std::string() : StatusText(compiled.status());
}

graphs::swig_helpers::EdgeWrapper* CreateEdge(graphs::Graph& graph, const NodeHolder* from,
                                              const NodeHolder* to) {
  // `HeldNode` refuses an empty `from` or `to` before any builder exists.
  return new graphs::swig_helpers::EdgeWrapper{
      std::make_shared<graphs::Graph::EdgeBuilder>(&graph, HeldNode(from), HeldNode(to))};
}

graphs::Graph::EdgeBuilder& Builder(const graphs::swig_helpers::EdgeWrapper& wrapper) {
  // `Build` resets the pointer, so every use of this wrapper after `Build` is a misuse.
  if (wrapper.builder == nullptr) throw Misuse{"the edge wrapper was built already"};
  return *wrapper.builder;
}

// Drops only this wrapper's share; other copies still hold the same builder.
void Build(graphs::swig_helpers::EdgeWrapper& wrapper) { wrapper.builder.reset(); }

graphs::LinearGraph* NewLinearGraph(const char* id, const std::vector<NodeHolder>& nodes) {
  // Checks every holder first, so one empty holder refuses the call before any graph is made. A
  // NULL `id` becomes "".
  for (const NodeHolder& node : nodes) HeldNode(&node);
  return new graphs::LinearGraph(TextArg(id), nodes);
}

NodeHolder* EdgeTarget(const graphs::Edge& edge) {
  // Borrowed: the pointer aims into the edge record itself and is valid only while that record
  // lives.
  return edge.to_node == nullptr ? nullptr : const_cast<NodeHolder*>(&edge.to_node);
}

}  // namespace velkara::bindings
