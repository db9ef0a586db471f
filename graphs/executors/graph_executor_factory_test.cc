/*
 * Tests the factory's worker-count rule over a table of configs and hardware counts, checks that a
 * created executor runs a one-node graph, and checks that execution ids are lowercase version 4
 * UUIDs, unique over ten thousand draws and distinct between a forked child and its parent.
 */
#include "graphs/executors/graph_executor_factory.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "absl/container/flat_hash_set.h"
#include "gmock/gmock.h"
#include "graphs/executors/execution_id.h"
#include "graphs/executors/executor_for_testing.h"
#include "graphs/executors/graph_executor.h"
#include "graphs/graph.h"
#include "gtest/gtest.h"

namespace velkara::graphs {
namespace {

// Both ways of getting a default config must agree on strategy 1, no fixed count and a multiplier
// of 0.75.
TEST(GraphExecutorConfigTest, Defaults) {
  for (const GraphExecutorConfig& config :
       {GraphExecutorConfig(), GraphExecutorConfig::Default()}) {
    EXPECT_EQ(config.worker_strategy, 1);
    EXPECT_FALSE(config.worker_count.has_value());
    EXPECT_FLOAT_EQ(config.core_multiplier, 0.75f);
  }
}

TEST(GraphExecutorFactoryTest, WorkerCount) {
  struct Case {
    const char* name;
    GraphExecutorConfig config;
    unsigned hardware_threads;
    size_t expected;
  };
  // Each row traces WorkerCount; for example, strategy 2 with 2.0 on unknown hardware counts one
  // thread and gives 2.
  const Case kCases[] = {
      {"default on 2 threads", GraphExecutorConfig::Default(), 2, 4},
      {"default on 16 threads", GraphExecutorConfig::Default(), 16, 16},
      {"default on unknown hardware", GraphExecutorConfig::Default(), 0, 4},
      {"fixed 3", GraphExecutorConfig::WithFixedWorkers(3), 8, 3},
      {"fixed 1", GraphExecutorConfig::WithFixedWorkers(1), 8, 1},
      {"fixed 0 raised to 1", GraphExecutorConfig::WithFixedWorkers(0), 8, 1},
      {"strategy 0 without count", GraphExecutorConfig{0, std::nullopt, 0.75f}, 8, 8},
      {"unknown strategy", GraphExecutorConfig{5, std::nullopt, 0.75f}, 2, 4},
      {"cores 0.75 of 8", GraphExecutorConfig::WithSystemCores(), 8, 6},
      {"cores 0.75 of 1", GraphExecutorConfig::WithSystemCores(), 1, 1},
      {"cores 0.1 of 4", GraphExecutorConfig::WithSystemCores(0.1f), 4, 1},
      {"cores of unknown hardware", GraphExecutorConfig::WithSystemCores(2.0f), 0, 2},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(GraphExecutorFactory::WorkerCount(c.config, c.hardware_threads), c.expected)
        << c.name;
  }
}

TEST(GraphExecutorFactoryTest, CreatesAWorkingExecutor) {
  Graph graph("one");
  auto only = std::make_shared<testing::FnNode>("only", testing::JoinInputs("!"));
  graph.SetAsStart(only);
  graph.SetAsEnd(only);
  auto compiled = graph.Compile();
  ASSERT_TRUE(compiled.ok());
  // With one fixed worker the single node appends "!" to its input, so the only result is "hi!".
  std::unique_ptr<ExecutorInterface> executor =
      GraphExecutorFactory::Create(*std::move(compiled), GraphExecutorConfig::WithFixedWorkers(1));
  executor->Start();
  auto results = executor->Execute(testing::MakeText("hi"), GenerateExecutionId());
  EXPECT_THAT(testing::Texts(testing::ReadAll(*results)), ::testing::ElementsAre("hi!"));
}

TEST(ExecutionIdTest, IsAVersion4UuidAndUnique) {
  absl::flat_hash_set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    const std::string id = GenerateExecutionId();
    ASSERT_EQ(id.size(), 36u);
    for (size_t j = 0; j < id.size(); ++j) {
      // Positions 8, 13, 18 and 23 hold the dashes of the 8-4-4-4-12 layout; every other character
      // must be a lowercase hex digit.
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        ASSERT_EQ(id[j], '-') << id;
      } else {
        ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(id[j])) && !std::isupper(id[j])) << id;
      }
    }
    // The version digit sits at index 14, and the character at index 19 must be 8, 9, a or b.
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    ASSERT_TRUE(seen.insert(id).second) << "duplicate " << id;
  }
}

// A child made by fork inherits the parent's generators; it must still draw ids of its own.
TEST(ExecutionIdTest, ForkedChildDrawsOtherIds) {
  GenerateExecutionId();  // Seeds this thread's generator before the fork.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child writes its one id to the pipe and leaves with _exit, with status 1 on a short write,
  // so it never returns into the test runner.
  if (child == 0) {
    const std::string id = GenerateExecutionId();
    const ssize_t written = write(fds[1], id.data(), id.size());
    _exit(written == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  // Closing the parent's write end lets read report end of file once the child exits, so the loop
  // below ends even if nothing was written.
  close(fds[1]);
  const std::string parent_id = GenerateExecutionId();
  std::string child_id(36, '\0');
  size_t got = 0;
  // A pipe read may return fewer bytes than asked, so reading repeats until all 36 characters
  // arrive or the pipe ends or fails.
  while (got < child_id.size()) {
    const ssize_t n = read(fds[0], child_id.data() + got, child_id.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(got, child_id.size());
  EXPECT_NE(child_id, parent_id);
}

}  // namespace
}  // namespace velkara::graphs
