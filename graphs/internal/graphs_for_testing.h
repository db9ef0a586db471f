#ifndef VELKARA_GRAPHS_INTERNAL_GRAPHS_FOR_TESTING_H_
#define VELKARA_GRAPHS_INTERNAL_GRAPHS_FOR_TESTING_H_

// Helpers for the tests of graphs/: a trivial node, graphs described by edge lists, and loop maps
// in ordered containers that compare and print well.
//
// Thread-safety: the node is immutable; the helpers keep no state.

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "graphs/compiled_graph.h"
#include "graphs/graph.h"
#include "graphs/node.h"
#include "graphs/schema/data_schema.h"

namespace velkara::graphs::test_graphs {

// Returns its first input, or a `Text` of its id when it has none.
class PassThroughNode : public Node {
 public:
  explicit PassThroughNode(const std::string& id) : Node(id, std::nullopt) {}
  absl::StatusOr<std::shared_ptr<BaseData>> Process(
      const std::vector<std::shared_ptr<BaseData>>& inputs) const override {
    if (inputs.empty()) return std::make_shared<Text>(id());
    return inputs.front();
  }
};

inline std::shared_ptr<Node> MakeNode(const std::string& id) {
  return std::make_shared<PassThroughNode>(id);
}

// Entry id -> closing id -> path set.
using LoopTable = std::map<std::string, std::map<std::string, std::set<std::string>>>;

inline LoopTable ToLoopTable(const absl::flat_hash_map<std::string, Loop>& loops) {
  LoopTable table;
  for (const auto& [entry_id, loop] : loops) {
    auto& paths = table[entry_id];
    for (const auto& [closing_id, members] : loop.loop_paths) {
      paths[closing_id] = std::set<std::string>(members.begin(), members.end());
    }
  }
  return table;
}

// The plain recursive loop search: every simple route from `root`, the route searched linearly at
// every edge. The reference for the results, and the speed, of the compiler's search.
inline void RecursiveLoopSearch(const absl::flat_hash_map<std::string, std::vector<Edge>>& edges,
                                const std::string& root, bool only_loop_edges, LoopTable* loops,
                                std::vector<std::string>* path = nullptr) {
  std::vector<std::string> own_path;
  if (path == nullptr) path = &own_path;
  path->push_back(root);
  if (auto it = edges.find(root); it != edges.end()) {
    for (const Edge& edge : it->second) {
      const std::string& next = edge.to_node->id();
      auto on_path = std::find(path->begin(), path->end(), next);
      if (on_path != path->end()) {
        if (only_loop_edges && !edge.is_loop_edge) continue;
        (*loops)[next][root].insert(on_path, path->end());
      } else {
        RecursiveLoopSearch(edges, next, only_loop_edges, loops, path);
      }
    }
  }
  path->pop_back();
}

struct EdgeSpec {
  std::string from;
  std::string to;
  bool is_loop = false;
};

// A graph description: every node named in `nodes`, `starts`, `ends` or `edges` is added once.
struct GraphSpec {
  std::vector<std::string> nodes = {};
  std::vector<std::string> starts = {};
  std::vector<std::string> ends = {};
  std::vector<EdgeSpec> edges = {};
};

// Builds `spec` into `graph`, one node object per id.
inline void BuildGraph(const GraphSpec& spec, Graph* graph) {
  std::map<std::string, std::shared_ptr<Node>> nodes;
  auto node = [&nodes](const std::string& id) {
    auto& slot = nodes[id];
    if (slot == nullptr) slot = MakeNode(id);
    return slot;
  };
  for (const auto& id : spec.nodes) graph->AddNode(node(id));
  for (const auto& id : spec.starts) graph->SetAsStart(node(id));
  for (const auto& id : spec.ends) graph->SetAsEnd(node(id));
  for (const auto& edge : spec.edges) {
    graph->AddNode(node(edge.from));
    graph->AddNode(node(edge.to));
    if (edge.is_loop) {
      graph->AddEdge(node(edge.from), node(edge.to)).AsLoop();
    } else {
      graph->AddEdge(node(edge.from), node(edge.to));
    }
  }
}

inline absl::StatusOr<std::unique_ptr<CompiledGraph>> CompileSpec(const GraphSpec& spec) {
  Graph graph("test");
  BuildGraph(spec, &graph);
  return graph.Compile();
}

}  // namespace velkara::graphs::test_graphs

#endif  // VELKARA_GRAPHS_INTERNAL_GRAPHS_FOR_TESTING_H_
