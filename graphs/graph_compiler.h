#ifndef VELKARA_GRAPHS_GRAPH_COMPILER_H_
#define VELKARA_GRAPHS_GRAPH_COMPILER_H_

// Turns the content of a graph builder into a compiled graph: finds the loops, checks the
// structure, logs warnings about suspicious nodes and builds the `CompiledGraph`. A node that lies
// on a loop is exempt from the rules that start nodes have no incoming and end nodes no outgoing
// edges. Cycles are never rejected.
//
// Example:
//   absl::StatusOr<std::unique_ptr<CompiledGraph>> compiled =
//       CompileGraph("g", nodes, edges, start_nodes, end_nodes, parent_ids);
//
// Thread-safety: a pure function of its arguments; any thread may call it, provided nobody changes
// the arguments during the call.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/statusor.h"
#include "graphs/compiled_graph.h"
#include "graphs/edge.h"
#include "graphs/node.h"

namespace velkara::graphs {

// Returns the compiled graph, or InvalidArgument naming the first failed check. Warnings are logged
// only when every check passes; they never fail the compilation.
absl::StatusOr<std::unique_ptr<CompiledGraph>> CompileGraph(
    std::string_view id, const absl::flat_hash_set<std::shared_ptr<Node>>& nodes,
    const absl::flat_hash_map<std::string, std::vector<Edge>>& edges,
    const absl::flat_hash_set<std::shared_ptr<Node>>& start_nodes,
    const absl::flat_hash_set<std::shared_ptr<Node>>& end_nodes,
    const absl::flat_hash_map<std::string, std::vector<std::string>>& parent_ids);

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_GRAPH_COMPILER_H_
