/*
 * Validates the parts of a graph and, if they pass, packs them into a CompiledGraph. Loops are
 * found first from the edges and the start nodes, because a node on a loop may be an end node with
 * outgoing edges or a start node with incoming ones. The checks then run in a fixed order and
 * return the first failure as InvalidArgument: the start and end sets are present, ids are unique,
 * and each edge's source and target were added to the graph. Nodes that are isolated or lack an
 * expected role only log warnings. The result holds the nodes indexed by id.
 */
#include "graphs/graph_compiler.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "graphs/internal/loop_search.h"

namespace velkara::graphs {
namespace {

using EdgeMap = absl::flat_hash_map<std::string, std::vector<Edge>>;
using NodeSet = absl::flat_hash_set<std::shared_ptr<Node>>;

// Nodes that share an id collapse into one entry here.
absl::flat_hash_set<std::string> IdsOf(const NodeSet& nodes) {
  absl::flat_hash_set<std::string> ids;
  for (const auto& node : nodes) ids.insert(node->id());
  return ids;
}

}  // namespace

absl::StatusOr<std::unique_ptr<CompiledGraph>> CompileGraph(
    std::string_view id, const absl::flat_hash_set<std::shared_ptr<Node>>& nodes,
    const absl::flat_hash_map<std::string, std::vector<Edge>>& edges,
    const absl::flat_hash_set<std::shared_ptr<Node>>& start_nodes,
    const absl::flat_hash_set<std::shared_ptr<Node>>& end_nodes,
    const absl::flat_hash_map<std::string, std::vector<std::string>>& parent_ids) {
  // Searched before any check; its loop nodes are exempt from the start and end edge rules below,
  // and the map itself is moved into the compiled graph.
  absl::flat_hash_map<std::string, Loop> loops =
      loop_search_internal::FindLoops(edges, start_nodes);

  if (start_nodes.empty()) {
    return absl::InvalidArgumentError("Graph must have at least one start node");
  }
  if (end_nodes.empty()) {
    return absl::InvalidArgumentError("Graph must have at least one end node");
  }
  absl::flat_hash_set<std::string> node_ids;
  for (const auto& node : nodes) {
    // insert reports false for an id already seen, so two distinct node objects both named "a"
    // fail here.
    if (!node_ids.insert(node->id()).second) {
      return absl::InvalidArgumentError("Graph cannot have duplicate node IDs");
    }
  }
  const absl::flat_hash_set<std::string> start_ids = IdsOf(start_nodes);
  const absl::flat_hash_set<std::string> end_ids = IdsOf(end_nodes);
  const absl::flat_hash_set<std::string> loop_node_ids =
      loop_search_internal::ExtractLoopNodeIds(loops);
  absl::flat_hash_set<std::string> with_incoming;
  absl::flat_hash_set<std::string> with_outgoing;

  // Sources in id order, so that the same faulty graph reports the same fault in every run.
  std::vector<const EdgeMap::value_type*> entries;
  entries.reserve(edges.size());
  for (const auto& entry : edges) entries.push_back(&entry);
  // Example: with bad sources "b" and "a", "a" is always the one reported, whatever the hash map's
  // iteration order.
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* entry : entries) {
    const std::string& from_id = entry->first;
    const std::vector<Edge>& out_edges = entry->second;
    if (!node_ids.contains(from_id)) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Found edges for node '", from_id,
          "' that is not added to the graph. Please use AddNode to add node to graph"));
    }
    // An end node may have outgoing edges only when it lies on a loop; an entry whose edge list is
    // empty passes this check.
    if (end_ids.contains(from_id) && !out_edges.empty() && !loop_node_ids.contains(from_id)) {
      return absl::InvalidArgumentError(
          absl::StrCat("End node '", from_id, "' cannot have outgoing edges"));
    }
    // with_outgoing records only sources that have at least one edge.
    if (out_edges.empty()) continue;
    with_outgoing.insert(from_id);
    for (const Edge& edge : out_edges) {
      const std::string& to_id = edge.to_node->id();
      with_incoming.insert(to_id);
      if (!node_ids.contains(to_id)) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Found edge to node '", to_id,
            "' that is not added to the graph. Please use AddNode to add node to graph"));
      }
      // The same loop exemption applies to edges into a start node.
      if (start_ids.contains(to_id) && !loop_node_ids.contains(to_id)) {
        return absl::InvalidArgumentError(
            absl::StrCat("Start node '", to_id, "' cannot have incoming edges"));
      }
    }
  }

  // Sorted ids give the warnings in a stable order.
  for (const std::string& node_id : loop_search_internal::SortedIds(nodes)) {
    const bool incoming = with_incoming.contains(node_id);
    const bool outgoing = with_outgoing.contains(node_id);
    const bool is_start = start_ids.contains(node_id);
    const bool is_end = end_ids.contains(node_id);
    const bool on_loop = loop_node_ids.contains(node_id);
    // Example: a node with only incoming edges that is neither an end node nor on a loop gets the
    // second warning; a start or end node with no edges at all gets none.
    if (!incoming && !outgoing && !is_start && !is_end) {
      LOG(WARNING) << "Node '" << node_id << "' is isolated (no incoming or outgoing edges) "
                   << "and is not a start or end node";
    } else if (incoming && !outgoing && !is_end && !on_loop) {
      LOG(WARNING) << "Node '" << node_id
                   << "' has only incoming edges but is not marked as an end node";
    } else if (!incoming && outgoing && !is_start && !on_loop) {
      LOG(WARNING) << "Node '" << node_id
                   << "' has no incoming edges but is not marked as a start node";
    }
  }

  absl::flat_hash_map<std::string, std::shared_ptr<Node>> node_map;
  // Ids were checked unique above, so emplace never meets a taken key here.
  for (const auto& node : nodes) node_map.emplace(node->id(), node);
  return std::make_unique<CompiledGraph>(id, std::move(node_map), start_nodes, end_nodes, edges,
                                         parent_ids, std::move(loops));
}

}  // namespace velkara::graphs
