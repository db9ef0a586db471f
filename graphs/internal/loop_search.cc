#include "graphs/internal/loop_search.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkara::graphs::loop_search_internal {
namespace {

using EdgeMap = absl::flat_hash_map<std::string, std::vector<Edge>>;
using LoopMap = absl::flat_hash_map<std::string, Loop>;
using NodeSet = absl::flat_hash_set<std::shared_ptr<Node>>;
using IdSet = absl::flat_hash_set<std::string>;

// The strongly connected component of every vertex of a graph given by adjacency lists in both
// directions (Kosaraju's algorithm, with explicit stacks).
std::vector<int> StronglyConnectedComponents(const std::vector<std::vector<int>>& successors,
                                             const std::vector<std::vector<int>>& predecessors) {
  const int count = static_cast<int>(successors.size());
  std::vector<int> finished;
  finished.reserve(count);
  std::vector<char> seen(count, 0);
  std::vector<std::pair<int, size_t>> stack;
  for (int root = 0; root < count; ++root) {
    if (seen[root]) continue;
    seen[root] = 1;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      auto& [vertex, next] = stack.back();
      if (next == successors[vertex].size()) {
        finished.push_back(vertex);
        stack.pop_back();
        continue;
      }
      const int successor = successors[vertex][next++];
      if (!seen[successor]) {
        seen[successor] = 1;
        stack.emplace_back(successor, 0);
      }
    }
  }
  std::vector<int> component(count, -1);
  int components = 0;
  for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
    if (component[*it] != -1) continue;
    std::vector<int> todo = {*it};
    component[*it] = components;
    while (!todo.empty()) {
      const int vertex = todo.back();
      todo.pop_back();
      for (int predecessor : predecessors[vertex]) {
        if (component[predecessor] != -1) continue;
        component[predecessor] = components;
        todo.push_back(predecessor);
      }
    }
    ++components;
  }
  return component;
}

// The ids of the nodes from which a search can still record a loop: those that are, or reach, the
// source of an edge that may close one. With `only_loop_edges` that is a loop edge. Otherwise it is
// an edge on a cycle: an edge leads back onto the search route only when its target reaches its
// source. Below any other node the search follows routes that record nothing, and on acyclic graphs
// with many joins their number grows exponentially.
IdSet NodesThatReachClosingEdges(const EdgeMap& edges, bool only_loop_edges) {
  absl::flat_hash_map<std::string_view, int> index;
  std::vector<std::string_view> ids;
  auto index_of = [&index, &ids](std::string_view id) {
    auto [it, inserted] = index.emplace(id, static_cast<int>(ids.size()));
    if (inserted) ids.push_back(id);
    return it->second;
  };
  struct Arc {
    int from;
    int to;
    bool is_loop_edge;
  };
  std::vector<Arc> arcs;
  for (const auto& [from_id, out_edges] : edges) {
    const int from = index_of(from_id);
    for (const Edge& edge : out_edges) {
      arcs.push_back({from, index_of(edge.to_node->id()), edge.is_loop_edge});
    }
  }
  std::vector<std::vector<int>> successors(ids.size());
  std::vector<std::vector<int>> predecessors(ids.size());
  for (const Arc& arc : arcs) {
    successors[arc.from].push_back(arc.to);
    predecessors[arc.to].push_back(arc.from);
  }
  std::vector<char> reaches(ids.size(), 0);
  if (only_loop_edges) {
    for (const Arc& arc : arcs) reaches[arc.from] |= arc.is_loop_edge;
  } else {
    const std::vector<int> component = StronglyConnectedComponents(successors, predecessors);
    for (const Arc& arc : arcs) reaches[arc.from] |= component[arc.from] == component[arc.to];
  }
  std::vector<int> todo;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (reaches[i]) todo.push_back(static_cast<int>(i));
  }
  while (!todo.empty()) {
    const int vertex = todo.back();
    todo.pop_back();
    for (int predecessor : predecessors[vertex]) {
      if (reaches[predecessor]) continue;
      reaches[predecessor] = 1;
      todo.push_back(predecessor);
    }
  }
  IdSet result;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (reaches[i]) result.emplace(ids[i]);
  }
  return result;
}

// Records every loop that a depth-first search from `root` meets: each edge that leads back to a
// node on the current route closes a loop whose entry is that node; the route's segment from the
// entry to the edge's source is added to the entry's path set for that source. A node leaves the
// route again when the search backs out of it, so every simple route from `root` is followed; a
// closing edge met on several routes unites their segments. With `only_loop_edges`, edges that are
// not loop edges and lead back onto the route are neither followed nor recorded.
//
// The search keeps an explicit stack instead of recursing, so route length is bounded by memory,
// not by the thread's stack. It enters only nodes of `searched` (those below which something can be
// recorded), which leaves its result unchanged.
void DFSForLoops(const EdgeMap& edges, const std::string& root, const IdSet& searched,
                 LoopMap* loops, bool only_loop_edges) {
  struct Frame {
    const std::string* node_id;
    const std::vector<Edge>* out_edges;  // Null when the node has no edge list.
    size_t next_edge = 0;
  };
  // `path` holds the route from `root` to the current node; `position` maps each id on it to its
  // index, which makes it the visiting set as well.
  std::vector<Frame> stack;
  std::vector<const std::string*> path;
  absl::flat_hash_map<std::string, size_t> position;

  auto enter = [&](const std::string& node_id) {
    position.emplace(node_id, path.size());
    path.push_back(&node_id);
    auto it = edges.find(node_id);
    stack.push_back(Frame{&node_id, it == edges.end() ? nullptr : &it->second});
  };

  if (!searched.contains(root)) return;
  enter(root);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.out_edges == nullptr || frame.next_edge == frame.out_edges->size()) {
      position.erase(*frame.node_id);
      path.pop_back();
      stack.pop_back();
      continue;
    }
    const Edge& edge = (*frame.out_edges)[frame.next_edge++];
    const std::string& next = edge.to_node->id();
    auto on_path = position.find(next);
    if (on_path == position.end()) {
      if (searched.contains(next)) enter(next);  // Invalidates `frame`.
      continue;
    }
    if (only_loop_edges && !edge.is_loop_edge) continue;
    Loop& loop = (*loops)[next];
    loop.entry_node_id = next;
    absl::flat_hash_set<std::string>& segment = loop.loop_paths[*frame.node_id];
    for (size_t i = on_path->second; i < path.size(); ++i) segment.insert(*path[i]);
  }
}

}  // namespace

absl::flat_hash_set<std::string> ExtractLoopNodeIds(const LoopMap& loops) {
  absl::flat_hash_set<std::string> ids;
  for (const auto& [entry_id, loop] : loops) {
    ids.insert(entry_id);
    for (const auto& [closing_id, members] : loop.loop_paths) {
      ids.insert(closing_id);
      ids.insert(members.begin(), members.end());
    }
  }
  return ids;
}

std::vector<std::string> SortedIds(const NodeSet& nodes) {
  std::vector<std::string> ids;
  ids.reserve(nodes.size());
  for (const auto& node : nodes) ids.push_back(node->id());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

LoopMap FindLoops(const EdgeMap& edges, const NodeSet& start_nodes) {
  LoopMap loops;
  NodeSet loop_edge_targets;
  for (const auto& [from_id, out_edges] : edges) {
    for (const Edge& edge : out_edges) {
      if (edge.is_loop_edge) loop_edge_targets.insert(edge.to_node);
    }
  }
  if (!loop_edge_targets.empty()) {
    const IdSet searched = NodesThatReachClosingEdges(edges, /*only_loop_edges=*/true);
    for (const std::string& target : SortedIds(loop_edge_targets)) {
      DFSForLoops(edges, target, searched, &loops, /*only_loop_edges=*/true);
    }
    return loops;
  }
  // Without loop edges every cycle reachable from a start node counts as a loop. Searching from
  // every start node keeps the result independent of the start set's hash order.
  const IdSet searched = NodesThatReachClosingEdges(edges, /*only_loop_edges=*/false);
  for (const std::string& start : SortedIds(start_nodes)) {
    DFSForLoops(edges, start, searched, &loops, /*only_loop_edges=*/false);
  }
  return loops;
}

}  // namespace velkara::graphs::loop_search_internal
