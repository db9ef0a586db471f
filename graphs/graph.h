#ifndef VELKARA_GRAPHS_GRAPH_H_
#define VELKARA_GRAPHS_GRAPH_H_

// The mutable builder of a graph: nodes, start and end roles, edges with their attributes, and
// merged subgraphs. The builder checks only that nodes are not null; `Compile` validates the
// structure and yields the immutable `CompiledGraph` that executors run.
//
// An edge is added through the short-lived `EdgeBuilder` that `AddEdge` returns; the edge is stored
// when the builder is destroyed, usually at the end of the full expression:
//
// Example:
//   Graph graph("greeter");
//   graph.SetAsStart(prompt);
//   graph.SetAsEnd(llm);
//   graph.AddEdge(prompt, llm).WithCondition(IsNotEmpty).AsOptional();
//   absl::StatusOr<std::unique_ptr<CompiledGraph>> compiled = graph.Compile();
//
// An `EdgeBuilder` that outlives its graph stores nothing: its commit logs an error and drops the
// edge.
//
// Thread-safety: not thread-safe; a graph and the builders made from it are used by one thread at a
// time.

#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "graphs/compiled_graph.h"
#include "graphs/edge.h"
#include "graphs/node.h"

namespace velkara::graphs {

class Graph {
 public:
  class EdgeBuilder;
  class Impl;

  // An empty graph. The id is not checked; it becomes the compiled graph's id.
  explicit Graph(const std::string& id);
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;
  ~Graph();

  // Adds `node`; the same object is held once. A null node stops the process.
  void AddNode(std::shared_ptr<Node> node);
  // Adds `node` if needed and marks it as a start node. A null node stops the process.
  void SetAsStart(std::shared_ptr<Node> node);
  // Adds `node` if needed and marks it as an end node. A null node stops the process.
  void SetAsEnd(std::shared_ptr<Node> node);

  // A pending edge from `from` to `to`, stored when the returned builder is destroyed. Neither node
  // is added to the graph. A null node stops the process.
  EdgeBuilder AddEdge(std::shared_ptr<Node> from, std::shared_ptr<Node> to);

  // Merges the nodes, edges and parent lists of `other` into this graph; `other`'s id and start and
  // end roles are not carried over. `other` stays unchanged.
  void AddGraph(const Graph& other);

  // Validates the current content and builds a compiled graph from copies of it. Returns
  // InvalidArgument with the failed check's message. The builder is not changed.
  absl::StatusOr<std::unique_ptr<CompiledGraph>> Compile();

 private:
  // Shared with the edge builders only through weak references, so that a builder that outlives the
  // graph can tell.
  std::shared_ptr<Impl> impl_;
};

class Graph::EdgeBuilder {
 public:
  // A pending edge of `graph` from `from` to `to`, with no condition, required and not a loop edge.
  // Null nodes stop the process.
  EdgeBuilder(Graph* graph, std::shared_ptr<Node> from, std::shared_ptr<Node> to);
  EdgeBuilder(const EdgeBuilder&) = delete;
  EdgeBuilder& operator=(const EdgeBuilder&) = delete;
  // Commits the edge to the graph, unless the graph is gone already (then logs an error).
  ~EdgeBuilder();

  // Sets the condition; a second call replaces the first.
  EdgeBuilder& WithCondition(std::function<bool(const BaseData&)> condition);
  // Marks the edge as optional.
  EdgeBuilder& AsOptional();
  // Marks the edge as a loop edge.
  EdgeBuilder& AsLoop();

 private:
  struct State;
  const std::unique_ptr<State> state_;
};

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_GRAPH_H_
