// Fixed work for an instruction count under callgrind: `count` executions of a chain of `length`
// pass-through nodes, one at a time, on the executor or on the minimal pool. The cost of one
// execution is the difference between two counts divided by the difference in executions; the cost
// of one node is the difference between two chain lengths.
//
//   valgrind --tool=callgrind executor_instructions executor 5 2000
//   valgrind --tool=callgrind executor_instructions executor 5 4000
//   valgrind --tool=callgrind executor_instructions pool 5 2000   (and so on)
//
// Valgrind 3.19 cannot read the DWARF 5 debug information that Clang 14 writes: count a copy
// stripped of it (`strip --strip-debug`; the symbols stay) or one built with `-gdwarf-4`.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "bench/executors/mini_pool.h"
#include "glog/logging.h"
#include "graphs/executors/execution_id.h"
#include "graphs/executors/graph_executor.h"
#include "graphs/graph.h"

namespace velkara::graphs {
namespace {

constexpr size_t kWorkers = 4;

void ReadAll(InputStream<bench::Value>& results) {
  while (results.HasNext()) (void)results.Read();
}

void RunExecutor(int length, int count) {
  Graph graph("chain");
  std::shared_ptr<Node> previous = bench::PassThrough("n0");
  graph.SetAsStart(previous);
  for (int i = 1; i < length; ++i) {
    std::shared_ptr<Node> next = bench::PassThrough("n" + std::to_string(i));
    graph.AddNode(next);
    graph.AddEdge(previous, next);
    previous = next;
  }
  graph.SetAsEnd(previous);
  absl::StatusOr<std::unique_ptr<CompiledGraph>> compiled = graph.Compile();
  CHECK(compiled.ok()) << compiled.status();
  GraphExecutor executor(*std::move(compiled), kWorkers);
  executor.Start();
  for (int i = 0; i < count; ++i) {
    ReadAll(*executor.Execute(testing::MakeText("x"), GenerateExecutionId()));
  }
}

void RunPool(int length, int count) {
  bench::MiniPool pool(kWorkers);
  const auto nodes = bench::PassThroughNodes(length);
  for (int i = 0; i < count; ++i) {
    auto results = std::make_shared<bench::ResultQueue>();
    bench::SubmitPoolChain(pool, nodes, testing::MakeText("x"), results);
    ReadAll(*results);
  }
}

}  // namespace
}  // namespace velkara::graphs

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "executor") != 0 && std::strcmp(argv[1], "pool") != 0)) {
    std::cerr << "Usage: executor_instructions executor|pool <chain length> <executions>\n";
    return 2;
  }
  const int length = std::atoi(argv[2]);
  const int count = std::atoi(argv[3]);
  if (length < 1 || count < 0) {
    std::cerr << "The chain length must be at least 1 and the executions not negative.\n";
    return 2;
  }
  if (std::strcmp(argv[1], "executor") == 0) {
    velkara::graphs::RunExecutor(length, count);
  } else {
    velkara::graphs::RunPool(length, count);
  }
  return 0;
}
