#ifndef VELKARA_GRAPHS_INTERNAL_GRAPHVIZ_H_
#define VELKARA_GRAPHS_INTERNAL_GRAPHVIZ_H_

// The two halves of `CompiledGraph::Visualize`: writing a compiled graph as DOT text, and piping
// DOT text into the Graphviz `dot` program to render a PNG image. Callers outside graphs/ use
// `CompiledGraphInterface::Visualize` instead.
//
// Thread-safety: both functions work on their arguments and locals only; any thread may call them.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "graphs/edge.h"
#include "graphs/node.h"

namespace velkara::graphs::graphviz_internal {

// `text` as the content of a double-quoted DOT string: quotes, backslashes, line feeds and carriage
// returns are escaped, so any text yields a valid string and distinct texts distinct strings.
std::string EscapeDotString(std::string_view text);

// The DOT text of a compiled graph's content. Nodes are written in id order and edge lists in
// source-id order (edges keep their commit order), so a graph's text is the same in every run.
std::string BuildDotText(const std::string& id,
                         const absl::flat_hash_map<std::string, std::shared_ptr<Node>>& nodes,
                         const absl::flat_hash_set<std::shared_ptr<Node>>& start_nodes,
                         const absl::flat_hash_set<std::shared_ptr<Node>>& end_nodes,
                         const absl::flat_hash_map<std::string, std::vector<Edge>>& edges);

// Creates the parent directories of `output_path`, then runs `dot -Tpng -o <output_path>` without a
// shell, with only PATH in its environment, and writes `dot_text` to its standard input. `dot` is
// looked up in this process's PATH. Returns InvalidArgument when a directory cannot be created,
// Internal when `dot` cannot be started, exits with a non-zero wait status (reported in decimal;
// 32512 when `dot` is missing) or stops reading its input early.
absl::Status RenderPng(const std::string& dot_text, const std::string& output_path);

}  // namespace velkara::graphs::graphviz_internal

#endif  // VELKARA_GRAPHS_INTERNAL_GRAPHVIZ_H_
