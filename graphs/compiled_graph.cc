/*
 * Implements CompiledGraph's lookups and rendering over the containers the constructor moves in.
 * Edges and ParentNodeIds return references into the stored maps, or a shared empty vector for
 * unknown ids. GetEdge hands back a reference into the stored edge vector. Visualize turns the
 * nodes, start and end sets and edges into dot text and passes it to the Graphviz renderer.
 */
#include "graphs/compiled_graph.h"

#include <utility>

#include "graphs/internal/graphviz.h"

namespace velkara::graphs {

CompiledGraph::CompiledGraph(std::string_view id,
                             absl::flat_hash_map<std::string, std::shared_ptr<Node>> nodes,
                             absl::flat_hash_set<std::shared_ptr<Node>> start_nodes,
                             absl::flat_hash_set<std::shared_ptr<Node>> end_nodes,
                             absl::flat_hash_map<std::string, std::vector<Edge>> edges,
                             absl::flat_hash_map<std::string, std::vector<std::string>> parent_ids,
                             absl::flat_hash_map<std::string, Loop> loops)
    : id_(id),
      nodes_(std::move(nodes)),
      start_nodes_(std::move(start_nodes)),
      end_nodes_(std::move(end_nodes)),
      edges_(std::move(edges)),
      parent_ids_(std::move(parent_ids)),
      loops_(std::move(loops)) {}

const std::vector<Edge>& CompiledGraph::Edges(const std::string& node_id) const {
  // Allocated once and never freed, so the reference handed out for unknown ids stays valid until
  // program exit and is the same object on every call.
  static const std::vector<Edge>* const kEmptyEdges = new std::vector<Edge>();
  auto it = edges_.find(node_id);
  return it == edges_.end() ? *kEmptyEdges : it->second;
}

std::optional<std::shared_ptr<Node>> CompiledGraph::GetNode(const std::string& node_id) const {
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::reference_wrapper<const Edge>> CompiledGraph::GetEdge(
    const std::string& from_id, const std::string& to_id) const {
  auto it = edges_.find(from_id);
  if (it == edges_.end()) return std::nullopt;
  for (const Edge& edge : it->second) {
    // A linear scan in commit order that returns the first match: with two edges from M to E, the
    // earlier one wins.
    if (edge.to_node->id() == to_id) return std::cref(edge);
  }
  return std::nullopt;
}

const std::vector<std::string>& CompiledGraph::ParentNodeIds(const std::string& node_id) const {
  static const std::vector<std::string>* const kEmptyNodes = new std::vector<std::string>();
  auto it = parent_ids_.find(node_id);
  return it == parent_ids_.end() ? *kEmptyNodes : it->second;
}

absl::Status CompiledGraph::Visualize(const std::string& path) const {
  // Parent ids and loops are not passed, so the picture shows only nodes, start and end marks, and
  // edges.
  return graphviz_internal::RenderPng(
      graphviz_internal::BuildDotText(id_, nodes_, start_nodes_, end_nodes_, edges_), path);
}

}  // namespace velkara::graphs
