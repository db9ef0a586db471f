// Compile time of typical graph shapes, with and without a closing loop edge, against the plainest
// baseline that does the same container work (copying the content into a compiled graph without
// checks or loop search); and the compiler's iterative loop search against the plain recursive
// search on chained diamonds, where the number of routes doubles with every diamond.

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "glog/logging.h"
#include "graphs/compiled_graph.h"
#include "graphs/graph_compiler.h"
#include "graphs/internal/graphs_for_testing.h"
#include "graphs/internal/loop_search.h"

namespace velkara::graphs {
namespace {

// Holds one graph in the containers that CompileGraph and the CompiledGraph constructor take: a
// node set, outgoing edges keyed by the source id, start and end sets, and parent ids keyed by the
// child id. Add, Connect and Roles keep edges and parents in step.
struct Content {
  absl::flat_hash_set<std::shared_ptr<Node>> nodes;
  absl::flat_hash_map<std::string, std::vector<Edge>> edges;
  absl::flat_hash_set<std::shared_ptr<Node>> starts;
  absl::flat_hash_set<std::shared_ptr<Node>> ends;
  absl::flat_hash_map<std::string, std::vector<std::string>> parents;

  // The set is keyed by pointer, so two calls with the same id give two distinct entries.
  std::shared_ptr<Node> Add(const std::string& id) {
    auto node = test_graphs::MakeNode(id);
    nodes.insert(node);
    return node;
  }
  // Each call appends one edge and one parent entry, so connecting the same pair twice records the
  // pair twice.
  void Connect(const std::shared_ptr<Node>& from, const std::shared_ptr<Node>& to, bool loop) {
    edges[from->id()].push_back(Edge{.to_node = to, .is_loop_edge = loop});
    parents[to->id()].push_back(from->id());
  }
  // With `loop` set, this adds one extra edge from end back to start, flagged as a loop edge. That
  // edge is the only difference between the loop 0 and loop 1 rows.
  void Roles(const std::shared_ptr<Node>& start, const std::shared_ptr<Node>& end, bool loop) {
    starts.insert(start);
    ends.insert(end);
    if (loop) Connect(end, start, true);
  }
};

// These values travel as the first benchmark argument and are cast back in MakeContent, so they
// must keep matching the numbers used in Args.
enum Shape { kChain = 0, kFan = 1, kDiamonds = 2 };

// kChain: `size` nodes in a row; kFan: a start, `size` middle nodes and an end; kDiamonds: `size`
// diamonds joined end to start.
Content MakeContent(Shape shape, int size, bool loop) {
  // Sizes per shape: a chain has `size` nodes and size-1 edges; a fan has size+2 nodes and 2*size
  // edges; diamonds have 3*size+1 nodes and 4*size edges. For example, 10 diamonds give 31 nodes,
  // 40 edges and 2^10 = 1024 routes from d0 to d10.
  Content content;
  if (shape == kChain) {
    std::vector<std::shared_ptr<Node>> chain;
    for (int i = 0; i < size; ++i) chain.push_back(content.Add(absl::StrCat("n", i)));
    for (int i = 0; i + 1 < size; ++i) content.Connect(chain[i], chain[i + 1], false);
    content.Roles(chain.front(), chain.back(), loop);
  } else if (shape == kFan) {
    auto start = content.Add("start");
    auto end = content.Add("end");
    for (int i = 0; i < size; ++i) {
      auto middle = content.Add(absl::StrCat("m", i));
      content.Connect(start, middle, false);
      content.Connect(middle, end, false);
    }
    content.Roles(start, end, loop);
  } else {
    auto first = content.Add("d0");
    // `join` is the node shared by two diamonds: each diamond forks from it to l<i> and r<i>, and
    // both meet again at d<i+1>.
    auto join = first;
    for (int i = 0; i < size; ++i) {
      auto left = content.Add(absl::StrCat("l", i));
      auto right = content.Add(absl::StrCat("r", i));
      auto next = content.Add(absl::StrCat("d", i + 1));
      content.Connect(join, left, false);
      content.Connect(join, right, false);
      content.Connect(left, next, false);
      content.Connect(right, next, false);
      join = next;
    }
    content.Roles(first, join, loop);
  }
  return content;
}

// Six rows, each shape with and without the loop edge: a 1000-node chain, a 102-node fan, and 10
// diamonds of 31 nodes.
void Args(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"shape", "size", "loop"});
  for (int loop : {0, 1}) {
    bench->Args({kChain, 1000, loop});
    bench->Args({kFan, 100, loop});
    bench->Args({kDiamonds, 10, loop});
  }
}

void BM_Compile(benchmark::State& state) {
  // Only errors reach stderr, so log output from the compiler does not land inside the timed loop.
  google::SetStderrLogging(google::GLOG_ERROR);
  // The content is built once, outside the timed loop, so each iteration measures CompileGraph
  // alone.
  Content c = MakeContent(static_cast<Shape>(state.range(0)), state.range(1), state.range(2) != 0);
  for (auto _ : state) {
    auto compiled = CompileGraph("bench", c.nodes, c.edges, c.starts, c.ends, c.parents);
    // Aborting on failure keeps a rejected graph from reporting the time of a quick refusal.
    CHECK(compiled.ok()) << compiled.status();
    benchmark::DoNotOptimize(compiled);
  }
}
BENCHMARK(BM_Compile)->Apply(Args);

// Runs on the same rows as BM_Compile and does the same container work with an empty loop table,
// so the gap between the two rows is the cost of the checks and the loop search.
void BM_CopyBaseline(benchmark::State& state) {
  Content c = MakeContent(static_cast<Shape>(state.range(0)), state.range(1), state.range(2) != 0);
  for (auto _ : state) {
    // The map is rebuilt on every iteration because it is moved into the constructor.
    absl::flat_hash_map<std::string, std::shared_ptr<Node>> node_map;
    for (const auto& node : c.nodes) node_map.emplace(node->id(), node);
    auto compiled =
        std::make_unique<CompiledGraph>("bench", std::move(node_map), c.starts, c.ends, c.edges,
                                        c.parents, absl::flat_hash_map<std::string, Loop>{});
    benchmark::DoNotOptimize(compiled);
  }
}
BENCHMARK(BM_CopyBaseline)->Apply(Args);

void DiamondArgs(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"diamonds"});
  // 5, 10 and 14 diamonds give 32, 1024 and 16384 routes from d0 to the last join node.
  for (int diamonds : {5, 10, 14}) bench->Arg(diamonds);
}

void BM_LoopSearchIterative(benchmark::State& state) {
  // The loop edge from the last join node back to d0 gives both searches a loop to find.
  Content c = MakeContent(kDiamonds, state.range(0), /*loop=*/true);
  for (auto _ : state) {
    auto loops = loop_search_internal::FindLoops(c.edges, c.starts);
    benchmark::DoNotOptimize(loops);
  }
}
BENCHMARK(BM_LoopSearchIterative)->Apply(DiamondArgs);

void BM_LoopSearchRecursiveBaseline(benchmark::State& state) {
  Content c = MakeContent(kDiamonds, state.range(0), /*loop=*/true);
  for (auto _ : state) {
    // A fresh table on each iteration keeps results from building up across iterations.
    test_graphs::LoopTable loops;
    // Starts from "d0", the name MakeContent gives the first diamond node.
    test_graphs::RecursiveLoopSearch(c.edges, "d0", /*only_loop_edges=*/true, &loops);
    benchmark::DoNotOptimize(loops);
  }
}
BENCHMARK(BM_LoopSearchRecursiveBaseline)->Apply(DiamondArgs);

}  // namespace
}  // namespace velkara::graphs
