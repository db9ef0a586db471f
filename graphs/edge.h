#ifndef VELKARA_GRAPHS_EDGE_H_
#define VELKARA_GRAPHS_EDGE_H_

// One stored edge of a graph. The source is the key under which the edge is kept (the source node's
// id); the record names the target and the edge's attributes.
//
// Thread-safety: a plain record; concurrent reads are safe, writes need outside synchronisation.

#include <functional>
#include <memory>
#include <optional>

#include "graphs/node.h"
#include "graphs/schema/data_schema.h"

namespace velkara::graphs {

// A predicate on the source node's result: the executor follows the edge only when it returns true.
using EdgeCondition = std::function<bool(const BaseData&)>;

struct Edge {
  // The target node. Copies of the record share it.
  std::shared_ptr<Node> to_node = nullptr;
  // Empty means unconditional. A present but empty function fails when evaluated.
  std::optional<std::function<bool(const BaseData&)>> condition = std::nullopt;
  // False marks an optional edge.
  bool is_required = true;
  // True marks a back edge that closes a loop; loops are searched from the targets of such edges.
  bool is_loop_edge = false;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_EDGE_H_
