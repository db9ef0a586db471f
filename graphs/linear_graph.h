#ifndef VELKARA_GRAPHS_LINEAR_GRAPH_H_
#define VELKARA_GRAPHS_LINEAR_GRAPH_H_

// A chain of nodes: each node added becomes the new end of the chain and receives an unconditional,
// required edge from the node added before it; the first node is the start. The chain holds its
// nodes and edges for its lifetime.
//
// Example:
//   LinearGraph chain("pipeline", {prompt, llm});
//   chain.AddNode(tts);  // prompt -> llm -> tts
//
// Thread-safety: not thread-safe; used by one thread at a time.

#include <memory>
#include <string>
#include <vector>

#include "graphs/node.h"

namespace velkara::graphs {

class LinearGraph {
 public:
  class Impl;

  // A chain of `nodes` in order. A null node stops the process.
  LinearGraph(const std::string& id, const std::vector<std::shared_ptr<Node>>& nodes);
  LinearGraph(const LinearGraph&) = delete;
  LinearGraph& operator=(const LinearGraph&) = delete;
  ~LinearGraph();

  // Appends `node` to the chain. A null node stops the process.
  void AddNode(std::shared_ptr<Node> node);

 private:
  friend class LinearGraphTestPeer;

  const std::unique_ptr<Impl> impl_;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_LINEAR_GRAPH_H_
