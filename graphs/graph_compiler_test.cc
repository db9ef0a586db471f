/*
 * Checks graph compilation through what it produces: the loop map of each spec, the
 * InvalidArgument message for each failed check, the warnings captured from the log, and that each
 * compiled graph holds its own copy of the builder's content. CompileSpec adds every node named in
 * a spec once, so most cases differ only in their edge lists. ToLoopTable turns each loop path
 * into a sorted set, so the order in which the search reaches members does not matter. The loop
 * search is also checked against a recursive reference on random graphs and on 10000-node chains,
 * whether closed or open.
 */
#include "graphs/graph_compiler.h"

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "graphs/graph.h"
#include "graphs/internal/graphs_for_testing.h"
#include "graphs/internal/loop_search.h"
#include "gtest/gtest.h"
#include "tests/support/log_capture.h"

namespace velkara::graphs {
namespace {

using test_graphs::CompileSpec;
using test_graphs::EdgeSpec;
using test_graphs::GraphSpec;
using test_graphs::LoopTable;
using test_graphs::MakeNode;
using test_graphs::ToLoopTable;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(GraphCompilerTest, LoopMaps) {
  struct Case {
    std::string name;
    GraphSpec spec;
    LoopTable loops;
  };
  // In the nested case W's loop also lists X and Y, so members of an inner loop appear in the
  // outer one too. In the unreachable case the loop edge B->A is marked, but no route leads from A
  // back to B, so no loop is recorded. In the united case the routes through B and through C both
  // end at D and merge into one member set.
  const Case kCases[] = {
      {"triangle closed by a loop edge",
       {.starts = {"X"}, .ends = {"Z"}, .edges = {{"X", "Y"}, {"Y", "Z"}, {"Z", "X", true}}},
       {{"X", {{"Z", {"X", "Y", "Z"}}}}}},
      {"self loop",
       {.starts = {"S"}, .ends = {"E"}, .edges = {{"S", "A"}, {"A", "A", true}, {"A", "E"}}},
       {{"A", {{"A", {"A"}}}}}},
      {"nested loops",
       {.starts = {"W"},
        .ends = {"Z"},
        .edges = {{"W", "X"}, {"X", "Y"}, {"Y", "Z"}, {"Y", "X", true}, {"Z", "W", true}}},
       {{"W", {{"Z", {"W", "X", "Y", "Z"}}}}, {"X", {{"Y", {"X", "Y"}}}}}},
      {"cycle without loop edges, searched from the start node",
       {.starts = {"S"}, .ends = {"B"}, .edges = {{"S", "A"}, {"A", "B"}, {"B", "A"}}},
       {{"A", {{"B", {"A", "B"}}}}}},
      {"loop edge whose source is unreachable from its target",
       {.starts = {"S"}, .ends = {"A"}, .edges = {{"S", "A"}, {"B", "A", true}}},
       {}},
      {"two routes to the closing node are united",
       {.starts = {"S"},
        .ends = {"E"},
        .edges = {{"S", "A"},
                  {"A", "B"},
                  {"A", "C"},
                  {"B", "D"},
                  {"C", "D"},
                  {"D", "A", true},
                  {"D", "E"}}},
       {{"A", {{"D", {"A", "B", "C", "D"}}}}}},
      {"acyclic", {.starts = {"S"}, .ends = {"E"}, .edges = {{"S", "E"}}}, {}},
  };
  for (const auto& c : kCases) {
    auto compiled = CompileSpec(c.spec);
    ASSERT_TRUE(compiled.ok()) << c.name << ": " << compiled.status();
    EXPECT_EQ(ToLoopTable((*compiled)->Loops()), c.loops) << c.name;
    // Loops() is keyed by entry node id, and each Loop repeats that key in entry_node_id; this
    // checks that the two agree.
    for (const auto& [entry_id, loop] : (*compiled)->Loops()) {
      EXPECT_EQ(loop.entry_node_id, entry_id) << c.name;
    }
  }
}

TEST(GraphCompilerTest, FailedChecks) {
  struct Case {
    std::string name;
    GraphSpec spec;
    std::string message;
  };
  // Each case compares the whole status, so the message text is part of the check. With neither
  // role set, the start-node message is the one reported, so that check runs first. In the
  // self-loop case a loop edge exists, so only loop edges close loops: S->S makes S a loop, the
  // plain edge B->A closes nothing, and end node B is left on no loop with an outgoing edge.
  const Case kCases[] = {
      {"no start or end node", {.nodes = {"A"}}, "Graph must have at least one start node"},
      {"no end node", {.starts = {"A"}}, "Graph must have at least one end node"},
      {"self loop on the start node turns off the plain cycle search",
       {.starts = {"S"},
        .ends = {"B"},
        .edges = {{"S", "A"}, {"A", "B"}, {"B", "A"}, {"S", "S", true}}},
       "End node 'B' cannot have outgoing edges"},
      {"start node with an incoming edge on no loop",
       {.starts = {"S"}, .ends = {"E"}, .edges = {{"S", "A"}, {"A", "E"}, {"B", "S"}}},
       "Start node 'S' cannot have incoming edges"},
      {"end node with an outgoing edge on no loop",
       {.starts = {"S"}, .ends = {"E"}, .edges = {{"S", "E"}, {"E", "F"}}},
       "End node 'E' cannot have outgoing edges"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(CompileSpec(c.spec).status(), absl::InvalidArgumentError(c.message)) << c.name;
  }
}

// A->S is a loop edge, so S lies on the loop {S, A} and its incoming edge is allowed. Compare the
// FailedChecks case where B->S is a plain edge from a node on no loop.
TEST(GraphCompilerTest, LoopEdgeIntoStartNodePasses) {
  EXPECT_TRUE(
      CompileSpec(
          {.starts = {"S"}, .ends = {"E"}, .edges = {{"S", "A"}, {"A", "E"}, {"A", "S", true}}})
          .ok());
}

TEST(GraphCompilerTest, DuplicateIdsAndUnaddedNodes) {
  auto a = MakeNode("A");
  auto a_twin = MakeNode("A");
  auto b = MakeNode("B");
  auto stranger = MakeNode("Q");
  // a and a_twin are distinct objects with the same id, so the set keeps both of them.
  absl::flat_hash_set<std::shared_ptr<Node>> nodes = {a, a_twin, b};
  absl::flat_hash_set<std::shared_ptr<Node>> starts = {a};
  absl::flat_hash_set<std::shared_ptr<Node>> ends = {b};
  // Duplicate ids are present here as well, yet the end-node message is reported, so the role
  // checks run before the duplicate-id check.
  EXPECT_EQ(CompileGraph("g", nodes, {}, starts, {}, {}).status(),
            absl::InvalidArgumentError("Graph must have at least one end node"));
  EXPECT_EQ(CompileGraph("g", nodes, {}, starts, ends, {}).status(),
            absl::InvalidArgumentError("Graph cannot have duplicate node IDs"));

  nodes = {a, b};
  // An entry for a source that was never added fails even with no edges in it.
  EXPECT_EQ(CompileGraph("g", nodes, {{"Q", {}}}, starts, ends, {}).status(),
            absl::InvalidArgumentError("Found edges for node 'Q' that is not added to the graph. "
                                       "Please use AddNode to add node to graph"));
  // The key A names an added node, but the edge's target does not, so the target is checked apart
  // from the map key.
  absl::flat_hash_map<std::string, std::vector<Edge>> edges = {{"A", {Edge{.to_node = stranger}}}};
  EXPECT_EQ(CompileGraph("g", nodes, edges, starts, ends, {}).status(),
            absl::InvalidArgumentError("Found edge to node 'Q' that is not added to the graph. "
                                       "Please use AddNode to add node to graph"));
}

TEST(GraphCompilerTest, FaultsAreReportedInTheSameOrderInEveryRun) {
  // Several sources fail; the reported one must not depend on hash order.
  for (int run = 0; run < 20; ++run) {
    // Three plain edges enter S, each from a node on no loop; repeating the compilation lets a
    // result that hangs on container iteration order show up as a failing run.
    EXPECT_EQ(CompileSpec({.starts = {"S"},
                           .ends = {"E"},
                           .edges = {{"S", "E"}, {"Y", "S"}, {"X", "S"}, {"Z", "S"}}})
                  .status(),
              absl::InvalidArgumentError("Start node 'S' cannot have incoming edges"));
  }
}

TEST(GraphCompilerTest, WarningsForSuspiciousNodes) {
  velkara::testing::LogCapture logs;
  // S and E hold the start and end roles, so they draw no warning even though each has edges on
  // one side only. sink has only the incoming edge from S, and source has only its edge into E.
  auto compiled = CompileSpec({.nodes = {"lonely"},
                               .starts = {"S"},
                               .ends = {"E"},
                               .edges = {{"S", "E"}, {"S", "sink"}, {"source", "E"}}});
  ASSERT_TRUE(compiled.ok()) << compiled.status();
  // ElementsAre fixes the order of the three warnings as well as their text.
  EXPECT_THAT(logs.Messages(google::GLOG_WARNING),
              ElementsAre("Node 'lonely' is isolated (no incoming or outgoing edges) and is not a "
                          "start or end node",
                          "Node 'sink' has only incoming edges but is not marked as an end node",
                          "Node 'source' has no incoming edges but is not marked as a start node"));
}

TEST(GraphCompilerTest, LoopNodesAreNotWarnedAbout) {
  velkara::testing::LogCapture logs;
  // B only feeds the loop back into A, and A is entered from B only besides the start.
  auto compiled = CompileSpec({.starts = {"S"},
                               .ends = {"E"},
                               .edges = {{"S", "A"}, {"A", "B"}, {"B", "A", true}, {"A", "E"}}});
  ASSERT_TRUE(compiled.ok()) << compiled.status();
  EXPECT_THAT(logs.Messages(google::GLOG_WARNING), IsEmpty());
}

TEST(GraphCompilerTest, CycleReachableFromOneOfTwoStartNodesCompilesInEveryRun) {
  // The cycle B <-> C is reachable from S2 only; C is an end node with an outgoing edge, which is
  // allowed only once the cycle is known as a loop.
  const GraphSpec spec{.starts = {"S1", "S2"},
                       .ends = {"E", "C"},
                       .edges = {{"S1", "A"}, {"A", "E"}, {"S2", "B"}, {"B", "C"}, {"C", "B"}}};
  // The route S2, B, C meets B again through C's edge, so B is the entry and C the closing node.
  // The component S1, A, E has no cycle and adds nothing.
  const LoopTable expected = {{"B", {{"C", {"B", "C"}}}}};
  // The start nodes sit in a hash set, so the search may begin from either S1 or S2; every run
  // must still find the loop and let end node C keep its outgoing edge.
  for (int run = 0; run < 100; ++run) {
    auto compiled = CompileSpec(spec);
    ASSERT_TRUE(compiled.ok()) << "run " << run << ": " << compiled.status();
    EXPECT_EQ(ToLoopTable((*compiled)->Loops()), expected) << "run " << run;
  }
}

TEST(GraphCompilerTest, CompiledGraphHoldsCopiesOfTheContent) {
  Graph graph("copies");
  auto s = MakeNode("S");
  auto e = MakeNode("E");
  graph.SetAsStart(s);
  graph.SetAsEnd(e);
  graph.AddEdge(s, e).AsOptional();
  auto first = graph.Compile();
  auto second = graph.Compile();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  // Each call to Compile returns a new object, not a cached one.
  EXPECT_NE(first->get(), second->get());
  for (const auto* compiled : {first->get(), second->get()}) {
    EXPECT_EQ(compiled->id(), "copies");
    EXPECT_EQ(compiled->Nodes().size(), 2u);
    EXPECT_TRUE(compiled->StartNodes().contains(s));
    EXPECT_TRUE(compiled->EndNodes().contains(e));
    ASSERT_EQ(compiled->Edges("S").size(), 1u);
    EXPECT_FALSE(compiled->Edges("S")[0].is_required);
    EXPECT_THAT(compiled->ParentNodeIds("E"), ElementsAre("S"));
  }
  // Each compiled graph has its own edge vector rather than a shared one.
  EXPECT_NE(&(*first)->Edges("S"), &(*second)->Edges("S"));
  // Later changes to the builder leave compiled graphs alone.
  graph.AddEdge(s, MakeNode("late"));
  EXPECT_EQ((*first)->Edges("S").size(), 1u);
}

// Long routes must not exhaust the thread's stack.
TEST(GraphCompilerTest, TenThousandNodeChains) {
  constexpr int kLength = 10000;
  // The open chain must yield no loops. The closed chain's loop edge n9999->n0 gives one loop
  // entered at n0, whose single path, closed at n9999, holds all 10000 nodes.
  for (bool closed : {false, true}) {
    Graph graph("chain");
    std::vector<std::shared_ptr<Node>> nodes;
    for (int i = 0; i < kLength; ++i) {
      nodes.push_back(MakeNode(absl::StrCat("n", i)));
      graph.AddNode(nodes.back());
    }
    graph.SetAsStart(nodes.front());
    graph.SetAsEnd(nodes.back());
    for (int i = 0; i + 1 < kLength; ++i) graph.AddEdge(nodes[i], nodes[i + 1]);
    if (closed) graph.AddEdge(nodes.back(), nodes.front()).AsLoop();
    auto compiled = graph.Compile();
    ASSERT_TRUE(compiled.ok()) << compiled.status();
    if (!closed) {
      EXPECT_TRUE((*compiled)->Loops().empty());
      continue;
    }
    ASSERT_EQ((*compiled)->Loops().size(), 1u);
    const Loop& loop = (*compiled)->Loops().at("n0");
    ASSERT_EQ(loop.loop_paths.size(), 1u);
    EXPECT_EQ(loop.loop_paths.at(absl::StrCat("n", kLength - 1)).size(), size_t{kLength});
  }
}

TEST(LoopSearchTest, MatchesTheRecursiveReferenceOnRandomGraphs) {
  // A fixed seed makes every run test the same sequence of graphs.
  std::mt19937 random(20261213);
  for (int round = 0; round < 1000; ++round) {
    // node_count ranges from 2 to 9, and edge_count from 0 to 3 * node_count. Duplicate edges and
    // self edges are allowed.
    const int node_count = 2 + static_cast<int>(random() % 8);
    std::vector<std::shared_ptr<Node>> nodes;
    for (int i = 0; i < node_count; ++i) nodes.push_back(MakeNode(absl::StrCat("n", i)));
    absl::flat_hash_map<std::string, std::vector<Edge>> edges;
    const int edge_count = static_cast<int>(random() % (3 * node_count + 1));
    // Even rounds mark each edge as a loop edge with a chance of one in three. Odd rounds mark
    // none, which exercises the plain cycle search.
    const bool with_loop_edges = round % 2 == 0;
    for (int i = 0; i < edge_count; ++i) {
      const auto& from = nodes[random() % node_count];
      const auto& to = nodes[random() % node_count];
      edges[from->id()].push_back(
          Edge{.to_node = to, .is_loop_edge = with_loop_edges && random() % 3 == 0});
    }
    // The set holds n0 and a random node, which is a single element when the random pick is n0
    // itself.
    absl::flat_hash_set<std::shared_ptr<Node>> starts = {nodes[0], nodes[random() % node_count]};

    LoopTable expected;
    std::set<std::string> roots;
    for (const auto& [from, out] : edges) {
      for (const Edge& edge : out) {
        if (edge.is_loop_edge) roots.insert(edge.to_node->id());
      }
    }
    // This encodes the rule the compiler's search is held to. If any edge is a loop edge, searches
    // start at the loop-edge targets and only loop edges close a loop. Otherwise searches start at
    // each start node and any edge back onto the route closes one. An even round that draws no
    // loop edge falls into the second branch.
    const bool only_loop_edges = !roots.empty();
    if (!only_loop_edges) {
      for (const auto& start : starts) roots.insert(start->id());
    }
    // roots is a std::set, so each root is searched once and in a fixed order.
    for (const auto& root : roots) {
      test_graphs::RecursiveLoopSearch(edges, root, only_loop_edges, &expected);
    }
    EXPECT_EQ(ToLoopTable(loop_search_internal::FindLoops(edges, starts)), expected)
        << "round " << round;
  }
}

TEST(LoopSearchTest, LoopNodeIdsUniteEntriesClosingNodesAndMembers) {
  absl::flat_hash_map<std::string, Loop> loops;
  loops["A"] = Loop{.entry_node_id = "A", .loop_paths = {{"C", {"A", "B"}}}};
  // C appears only as the closing id and is absent from the member list, yet it is in the result.
  auto ids = loop_search_internal::ExtractLoopNodeIds(loops);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"A", "B", "C"}));
}

}  // namespace
}  // namespace velkara::graphs
