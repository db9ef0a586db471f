/*
 * Tests `LinearGraph` by reading its `Impl` through a friend peer, comparing edges and parents as
 * sorted tables. The cases cover empty and linear chains, repeated ids, the release of nodes on
 * destruction and the null-node check.
 */
#include "graphs/linear_graph.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "graphs/internal/graphs_for_testing.h"
#include "graphs/internal/linear_graph_impl.h"
#include "gtest/gtest.h"

namespace velkara::graphs {

// `LinearGraph` declares this class a friend, so it can hand out the private `impl_` for
// inspection.
class LinearGraphTestPeer {
 public:
  static const LinearGraph::Impl& Impl(const LinearGraph& chain) { return *chain.impl_; }
};

namespace {

using test_graphs::MakeNode;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The chain's edges as "from->to" strings by source id, and parents by target id.
std::map<std::string, std::vector<std::string>> EdgeTable(const LinearGraph& chain) {
  // A `std::map` orders the rows by source id, so comparisons do not depend on hash order; each
  // edge must also be unconditional, required and not a loop edge.
  std::map<std::string, std::vector<std::string>> table;
  for (const auto& [from_id, edges] : LinearGraphTestPeer::Impl(chain).edges()) {
    auto& row = table[from_id];
    for (const Edge& edge : edges) {
      EXPECT_FALSE(edge.condition.has_value());
      EXPECT_TRUE(edge.is_required);
      EXPECT_FALSE(edge.is_loop_edge);
      row.push_back(from_id + "->" + edge.to_node->id());
    }
  }
  return table;
}

std::map<std::string, std::vector<std::string>> ParentTable(const LinearGraph& chain) {
  const auto& parents = LinearGraphTestPeer::Impl(chain).parent_ids();
  // Copying into a `std::map` sorts the rows by target id for comparison.
  return {parents.begin(), parents.end()};
}

using Table = std::map<std::string, std::vector<std::string>>;

TEST(LinearGraphTest, EmptyChain) {
  LinearGraph chain("empty", {});
  EXPECT_EQ(LinearGraphTestPeer::Impl(chain).id(), "empty");
  EXPECT_THAT(LinearGraphTestPeer::Impl(chain).ordered_nodes(), IsEmpty());
  EXPECT_THAT(LinearGraphTestPeer::Impl(chain).nodes(), IsEmpty());
  EXPECT_THAT(LinearGraphTestPeer::Impl(chain).start_nodes(), IsEmpty());
  EXPECT_THAT(LinearGraphTestPeer::Impl(chain).end_nodes(), IsEmpty());
  EXPECT_THAT(LinearGraphTestPeer::Impl(chain).edges(), IsEmpty());
  EXPECT_THAT(LinearGraphTestPeer::Impl(chain).parent_ids(), IsEmpty());
}

TEST(LinearGraphTest, Chains) {
  auto a = MakeNode("A"), b = MakeNode("B"), c = MakeNode("C");
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<Node>> nodes;
    std::shared_ptr<Node> start;
    std::shared_ptr<Node> end;
    Table edges;
    Table parents;
  };
  // Trace of the last case: the second A clears A->B and A's parents, then gets edge B->A and
  // parent B; B keeps its parent A, and A is both the start and the end.
  const Case kCases[] = {
      {"one node", {a}, a, a, {{"A", {}}}, {{"A", {}}}},
      {"three nodes",
       {a, b, c},
       a,
       c,
       {{"A", {"A->B"}}, {"B", {"B->C"}}, {"C", {}}},
       {{"A", {}}, {"B", {"A"}}, {"C", {"B"}}}},
      {"same node twice in a row", {a, a}, a, a, {{"A", {"A->A"}}}, {{"A", {"A"}}}},
      {"node added again after another",
       {a, b, a},
       a,
       a,
       {{"A", {}}, {"B", {"B->A"}}},
       {{"A", {"B"}}, {"B", {"A"}}}},
  };
  for (const auto& c : kCases) {
    LinearGraph chain("chain", c.nodes);
    // `ordered_nodes` keeps every addition in order, repeats included.
    EXPECT_EQ(LinearGraphTestPeer::Impl(chain).ordered_nodes(), c.nodes) << c.name;
    EXPECT_THAT(LinearGraphTestPeer::Impl(chain).start_nodes(), UnorderedElementsAre(c.start))
        << c.name;
    EXPECT_THAT(LinearGraphTestPeer::Impl(chain).end_nodes(), UnorderedElementsAre(c.end))
        << c.name;
    EXPECT_EQ(EdgeTable(chain), c.edges) << c.name;
    EXPECT_EQ(ParentTable(chain), c.parents) << c.name;
  }
}

TEST(LinearGraphTest, AddNodeExtendsTheChain) {
  auto a = MakeNode("A"), b = MakeNode("B");
  LinearGraph chain("chain", {a});
  chain.AddNode(b);
  EXPECT_THAT(LinearGraphTestPeer::Impl(chain).start_nodes(), UnorderedElementsAre(a));
  EXPECT_THAT(LinearGraphTestPeer::Impl(chain).end_nodes(), UnorderedElementsAre(b));
  // B's empty row comes from the clearing in `AddNode`.
  EXPECT_EQ(EdgeTable(chain), (Table{{"A", {"A->B"}}, {"B", {}}}));
}

TEST(LinearGraphTest, DistinctObjectsWithOneIdShareTheirLists) {
  auto a = MakeNode("A"), b = MakeNode("B"), twin = MakeNode("B"), c = MakeNode("C");
  // `nodes()` holds objects by pointer while the tables key by id, so `twin` is a fourth member
  // yet shares B's rows.
  LinearGraph chain("chain", {a, b, c, twin});
  EXPECT_THAT(LinearGraphTestPeer::Impl(chain).nodes(), UnorderedElementsAre(a, b, c, twin));
  // Adding the twin cleared what B had (B->C and parent A), then linked C -> twin.
  EXPECT_EQ(EdgeTable(chain), (Table{{"A", {"A->B"}}, {"B", {}}, {"C", {"C->B"}}}));
  EXPECT_EQ(ParentTable(chain), (Table{{"A", {}}, {"B", {"C"}}, {"C", {"B"}}}));
  EXPECT_THAT(LinearGraphTestPeer::Impl(chain).end_nodes(), UnorderedElementsAre(twin));
}

TEST(LinearGraphTest, ReleasesItsNodes) {
  auto a = MakeNode("A");
  std::weak_ptr<Node> watch = a;
  {
    LinearGraph chain("chain", {a, MakeNode("B")});
    a.reset();
    // After the local handle is dropped, only the chain keeps A alive.
    EXPECT_FALSE(watch.expired());
  }
  // Leaving the scope destroys the chain and with it the last reference.
  EXPECT_TRUE(watch.expired());
}

TEST(LinearGraphDeathTest, NullNodeStopsTheProcess) {
  // The threadsafe style re-runs the test binary for each death check instead of forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern matches the CHECK message, which shows the failed condition before the streamed
  // text.
  EXPECT_DEATH(LinearGraph("chain", {MakeNode("A"), nullptr}),
               "node != nullptr.*Node cannot be null");
  LinearGraph chain("chain", {});
  EXPECT_DEATH(chain.AddNode(nullptr), "node != nullptr.*Node cannot be null");
}

}  // namespace
}  // namespace velkara::graphs
