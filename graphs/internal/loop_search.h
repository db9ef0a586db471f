#ifndef VELKARA_GRAPHS_INTERNAL_LOOP_SEARCH_H_
#define VELKARA_GRAPHS_INTERNAL_LOOP_SEARCH_H_

// The compiler's loop search. When the graph has loop edges, the search runs from every target of a
// loop edge and only loop edges close loops; otherwise it runs from every start node and every edge
// that leads back onto the current route closes one. The result does not depend on the hash order
// of its arguments.
//
// Thread-safety: pure functions of their arguments; any thread may call them.

#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "graphs/compiled_graph.h"
#include "graphs/edge.h"
#include "graphs/node.h"

namespace velkara::graphs::loop_search_internal {

// The loops of the graph given by `edges` (keyed by source id), keyed by entry node id.
absl::flat_hash_map<std::string, Loop> FindLoops(
    const absl::flat_hash_map<std::string, std::vector<Edge>>& edges,
    const absl::flat_hash_set<std::shared_ptr<Node>>& start_nodes);

// Every id that lies on a loop: entry nodes, closing nodes and the members of every path set.
absl::flat_hash_set<std::string> ExtractLoopNodeIds(
    const absl::flat_hash_map<std::string, Loop>& loops);

// The distinct ids of `nodes`, sorted, so that searches and reports run in the same order whatever
// the hash order of the set.
std::vector<std::string> SortedIds(const absl::flat_hash_set<std::shared_ptr<Node>>& nodes);

}  // namespace velkara::graphs::loop_search_internal

#endif  // VELKARA_GRAPHS_INTERNAL_LOOP_SEARCH_H_
