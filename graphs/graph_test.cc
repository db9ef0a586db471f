/*
 * Checks how the Graph builder records nodes, roles and edges, and what of that reaches a compiled
 * graph. Nodes are held by object, so adding the same object again has no effect, while a second
 * object with the same id is caught only at Compile. Edges are committed by Graph::EdgeBuilder
 * when its last owner destroys it, in that order, so a builder still alive is invisible to
 * Compile, and a builder that outlives its graph only logs an error. AddGraph appends edges and
 * parents but no start or end roles; null nodes stop the process.
 */
#include "graphs/graph.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "graphs/internal/graphs_for_testing.h"
#include "gtest/gtest.h"
#include "tests/support/log_capture.h"

namespace velkara::graphs {
namespace {

using test_graphs::MakeNode;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class GraphTest : public ::testing::Test {
 protected:
  // Reports a failure through EXPECT so the test goes on, and returns null then; callers ASSERT_NE
  // on the result before use.
  std::unique_ptr<CompiledGraph> CompileOk(Graph& graph) {
    auto compiled = graph.Compile();
    EXPECT_TRUE(compiled.ok()) << compiled.status();
    return compiled.ok() ? *std::move(compiled) : nullptr;
  }

  std::shared_ptr<Node> x_ = MakeNode("X");
  std::shared_ptr<Node> y_ = MakeNode("Y");
  std::shared_ptr<Node> z_ = MakeNode("Z");
};

TEST_F(GraphTest, SameNodeObjectIsHeldOnceInEveryRole) {
  Graph graph("g");
  // Adding x_ twice and marking it as end twice leave one entry each; the same object may be start
  // and end at once.
  graph.AddNode(x_);
  graph.AddNode(x_);
  graph.SetAsStart(x_);
  graph.SetAsEnd(x_);
  graph.SetAsEnd(x_);
  auto compiled = CompileOk(graph);
  ASSERT_NE(compiled, nullptr);
  EXPECT_EQ(compiled->Nodes().size(), 1u);
  EXPECT_EQ(compiled->StartNodes().size(), 1u);
  EXPECT_TRUE(compiled->StartNodes().contains(x_));
  EXPECT_EQ(compiled->EndNodes().size(), 1u);
  EXPECT_TRUE(compiled->EndNodes().contains(x_));
}

TEST_F(GraphTest, DistinctObjectsWithOneIdAreBothKept) {
  Graph graph("g");
  // The role setters also add the node, so these two X objects collide at Compile.
  graph.SetAsStart(x_);
  graph.SetAsEnd(MakeNode("X"));
  EXPECT_EQ(graph.Compile().status(),
            absl::InvalidArgumentError("Graph cannot have duplicate node IDs"));
}

TEST_F(GraphTest, EdgesBetweenUnaddedNodesAreStoredAndReportedAtCompileTime) {
  Graph graph("g");
  graph.SetAsStart(x_);
  graph.SetAsEnd(y_);
  // AddEdge accepts Z although it was never added; the error appears only when Compile runs.
  graph.AddEdge(x_, y_);
  graph.AddEdge(x_, z_);
  EXPECT_EQ(graph.Compile().status(),
            absl::InvalidArgumentError("Found edge to node 'Z' that is not added to the graph. "
                                       "Please use AddNode to add node to graph"));
}

TEST_F(GraphTest, ParentsAreListedInTheOrderTheBuildersWereDestroyed) {
  Graph graph("g");
  graph.SetAsStart(x_);
  graph.SetAsStart(y_);
  graph.SetAsEnd(z_);
  {
    // Each builder adds its edge and Z's parent entry in its destructor, so resetting from_y first
    // puts Y ahead of X.
    auto from_x = std::make_unique<Graph::EdgeBuilder>(&graph, x_, z_);
    auto from_y = std::make_unique<Graph::EdgeBuilder>(&graph, y_, z_);
    from_y.reset();
    from_x.reset();
  }
  auto compiled = CompileOk(graph);
  ASSERT_NE(compiled, nullptr);
  EXPECT_THAT(compiled->ParentNodeIds("Z"), ElementsAre("Y", "X"));
}

TEST_F(GraphTest, DuplicateAndSelfEdgesAreStoredAsGiven) {
  Graph graph("g");
  graph.SetAsStart(x_);
  graph.SetAsEnd(y_);
  // Edges are not merged: Y gets X as a parent once per edge, and the self edge makes X its own
  // parent. By default is_required is true and is_loop_edge is false.
  graph.AddEdge(x_, y_);
  graph.AddEdge(x_, y_).AsOptional();
  graph.AddEdge(x_, x_).AsLoop();
  auto compiled = CompileOk(graph);
  ASSERT_NE(compiled, nullptr);
  const auto& edges = compiled->Edges("X");
  ASSERT_EQ(edges.size(), 3u);
  EXPECT_TRUE(edges[0].is_required);
  EXPECT_FALSE(edges[1].is_required);
  EXPECT_EQ(edges[2].to_node, x_);
  EXPECT_TRUE(edges[2].is_loop_edge);
  EXPECT_THAT(compiled->ParentNodeIds("Y"), ElementsAre("X", "X"));
  EXPECT_THAT(compiled->ParentNodeIds("X"), ElementsAre("X"));
}

TEST_F(GraphTest, EdgeAttributes) {
  Graph graph("g");
  graph.SetAsStart(x_);
  graph.SetAsEnd(y_);
  graph.SetAsEnd(z_);
  // The later WithCondition replaces the earlier one, which is why the stored condition returns
  // true. The calls chain on the temporary builder, which commits when the statement ends.
  graph.AddEdge(x_, y_)
      .WithCondition([](const BaseData&) { return false; })
      .WithCondition([](const BaseData&) { return true; })
      .AsOptional()
      .AsLoop();
  graph.AddEdge(x_, z_).WithCondition(std::function<bool(const BaseData&)>());
  auto compiled = CompileOk(graph);
  ASSERT_NE(compiled, nullptr);
  const auto& edges = compiled->Edges("X");
  ASSERT_EQ(edges.size(), 2u);
  ASSERT_TRUE(edges[0].condition.has_value());
  EXPECT_TRUE((*edges[0].condition)(Text("any")));
  EXPECT_FALSE(edges[0].is_required);
  EXPECT_TRUE(edges[0].is_loop_edge);
  // An empty function is stored as a present but empty condition.
  ASSERT_TRUE(edges[1].condition.has_value());
  EXPECT_FALSE(static_cast<bool>(*edges[1].condition));
  EXPECT_TRUE(edges[1].is_required);
  EXPECT_FALSE(edges[1].is_loop_edge);
}

TEST_F(GraphTest, PendingBuilderIsNotSeenByCompile) {
  Graph graph("g");
  graph.SetAsStart(x_);
  graph.SetAsEnd(y_);
  {
    // pending keeps the edge out of the graph until it is destroyed at the closing brace.
    Graph::EdgeBuilder pending = graph.AddEdge(x_, y_);
    auto compiled = CompileOk(graph);
    ASSERT_NE(compiled, nullptr);
    EXPECT_THAT(compiled->Edges("X"), IsEmpty());
  }
  auto compiled = CompileOk(graph);
  ASSERT_NE(compiled, nullptr);
  EXPECT_EQ(compiled->Edges("X").size(), 1u);
}

TEST_F(GraphTest, SharedBuilderCommitsWhenTheLastOwnerReleasesIt) {
  Graph graph("g");
  graph.SetAsStart(x_);
  graph.SetAsEnd(y_);
  // With shared ownership the destructor runs only at the last reset, so AsOptional, called after
  // the first owner let go, still reaches the edge.
  auto builder = std::make_shared<Graph::EdgeBuilder>(&graph, x_, y_);
  auto other_owner = builder;
  builder.reset();
  EXPECT_THAT((*graph.Compile())->Edges("X"), IsEmpty());
  other_owner->AsOptional();
  other_owner.reset();
  auto compiled = CompileOk(graph);
  ASSERT_NE(compiled, nullptr);
  ASSERT_EQ(compiled->Edges("X").size(), 1u);
  EXPECT_FALSE(compiled->Edges("X")[0].is_required);
}

TEST_F(GraphTest, BuilderThatOutlivesItsGraphDropsTheEdge) {
  velkara::testing::LogCapture logs;
  auto graph = std::make_unique<Graph>("g");
  auto builder = std::make_unique<Graph::EdgeBuilder>(graph.get(), x_, y_);
  // The graph is destroyed first, leaving the builder with a pointer to a graph that no longer
  // exists. Both later calls must go through without touching it.
  graph.reset();
  builder->AsLoop();
  builder.reset();  // Must not touch the freed graph.
  EXPECT_THAT(logs.Messages(google::GLOG_ERROR),
              ElementsAre("Dropped edge from node 'X' to node 'Y': its graph was destroyed before "
                          "the edge was added."));
  // A use count of 1 shows that nothing besides the fixture still holds X or Y once the edge is
  // dropped.
  EXPECT_EQ(x_.use_count(), 1);
  EXPECT_EQ(y_.use_count(), 1);
}

TEST_F(GraphTest, AddGraphAppendsEdgesAndParentsButNoRoles) {
  Graph first("first");
  Graph second("second");
  first.AddEdge(x_, y_);
  first.AddEdge(x_, z_);
  second.AddEdge(x_, z_).AsOptional();
  second.AddEdge(y_, z_);
  second.AddNode(y_);
  second.SetAsStart(x_);
  second.SetAsEnd(z_);
  // first never adds Y itself, so its edge X->Y compiles only because Y comes over from second.
  // second's edges follow first's own, which gives Z the parents X, X, Y.
  first.AddGraph(second);
  EXPECT_EQ(first.Compile().status(),
            absl::InvalidArgumentError("Graph must have at least one start node"));

  first.SetAsStart(x_);
  first.SetAsEnd(z_);
  auto compiled = CompileOk(first);
  ASSERT_NE(compiled, nullptr);
  EXPECT_EQ(compiled->id(), "first");
  EXPECT_EQ(compiled->Nodes().size(), 3u);
  const auto& edges = compiled->Edges("X");
  ASSERT_EQ(edges.size(), 3u);
  EXPECT_EQ(edges[0].to_node, y_);
  EXPECT_EQ(edges[1].to_node, z_);
  EXPECT_TRUE(edges[1].is_required);
  EXPECT_FALSE(edges[2].is_required);
  EXPECT_THAT(compiled->ParentNodeIds("Z"), ElementsAre("X", "X", "Y"));
  // The merged graph stays usable and unchanged.
  EXPECT_THAT((*second.Compile())->ParentNodeIds("Z"), ElementsAre("X", "Y"));
}

TEST_F(GraphTest, MergingAGraphIntoItselfChangesNothing) {
  Graph graph("g");
  graph.SetAsStart(x_);
  graph.SetAsEnd(y_);
  graph.AddEdge(x_, y_);
  // Merging a graph into itself appends nothing, so the edge and the parent stay single.
  graph.AddGraph(graph);
  auto compiled = CompileOk(graph);
  ASSERT_NE(compiled, nullptr);
  EXPECT_EQ(compiled->Edges("X").size(), 1u);
  EXPECT_THAT(compiled->ParentNodeIds("Y"), ElementsAre("X"));
}

TEST_F(GraphTest, NodesOutliveTheGraphInItsCompiledGraphs) {
  auto graph = std::make_unique<Graph>("g");
  auto node = MakeNode("solo");
  std::weak_ptr<Node> watch = node;
  graph->SetAsStart(node);
  graph->SetAsEnd(node);
  // After this reset the graph holds the only reference, and after compiling, the compiled graph
  // alone keeps the node alive.
  node.reset();
  auto compiled = CompileOk(*graph);
  graph.reset();
  EXPECT_FALSE(watch.expired());
  compiled.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(GraphDeathTest, NullNodesStopTheProcess) {
  // The threadsafe style runs each death check in a freshly started copy of the test binary
  // instead of a plain fork of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto node = MakeNode("A");
  Graph graph("g");
  EXPECT_DEATH(graph.AddNode(nullptr), "node != nullptr.*Node cannot be null");
  EXPECT_DEATH(graph.SetAsStart(nullptr), "node != nullptr.*Node cannot be null");
  EXPECT_DEATH(graph.SetAsEnd(nullptr), "node != nullptr.*Node cannot be null");
  EXPECT_DEATH(graph.AddEdge(nullptr, node), "Node cannot be null");
  EXPECT_DEATH(graph.AddEdge(node, nullptr), "Node cannot be null");
}

}  // namespace
}  // namespace velkara::graphs
