#include "graphs/executors/graph_executor.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "graphs/executors/execution_id.h"
#include "graphs/executors/executor_for_testing.h"
#include "graphs/executors/graph_executor_factory.h"
#include "graphs/graph.h"
#include "graphs/node_stop_token.h"
#include "graphs/telemetry/span_recorder_for_testing.h"
#include "gtest/gtest.h"
#include "library/core/blocking_stream.h"

namespace velkara::graphs {
namespace {

using testing::Counter;
using ::testing::ElementsAre;
using testing::FnNode;
using testing::HostInput;
using testing::Inputs;
using ::testing::IsEmpty;
using testing::JoinInputs;
using testing::Latch;
using testing::MakeText;
using testing::NodeFn;
using testing::ReadAll;
using testing::Texts;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

using ResultStream = ExecutorInterface::ResultStream;

std::shared_ptr<FnNode> Join(const std::string& id, bool report = false) {
  NodeExecutionConfig config;
  config.report_to_client = report;
  return std::make_shared<FnNode>(id, JoinInputs(">" + id), config);
}

// Adds both nodes and a pending edge between them.
Graph::EdgeBuilder Connect(Graph& graph, const std::shared_ptr<Node>& from,
                           const std::shared_ptr<Node>& to) {
  graph.AddNode(from);
  graph.AddNode(to);
  return graph.AddEdge(from, to);
}

std::unique_ptr<GraphExecutor> MakeExecutor(
    Graph& graph, size_t workers = 4,
    size_t stream_threads = GraphExecutorConfig::kDefaultMaxStreamThreads) {
  absl::StatusOr<std::unique_ptr<CompiledGraph>> compiled = graph.Compile();
  CHECK(compiled.ok()) << compiled.status();
  return std::make_unique<GraphExecutor>(*std::move(compiled), workers, stream_threads);
}

// An executor over one node that is both the start and the end node.
std::unique_ptr<GraphExecutor> SingleNodeExecutor(
    const std::shared_ptr<Node>& node, size_t workers = 4,
    size_t stream_threads = GraphExecutorConfig::kDefaultMaxStreamThreads) {
  Graph graph("one");
  graph.SetAsStart(node);
  graph.SetAsEnd(node);
  return MakeExecutor(graph, workers, stream_threads);
}

// An executor over `first` -> `second`, the start and the end node.
std::unique_ptr<GraphExecutor> PairExecutor(const std::shared_ptr<Node>& first,
                                            const std::shared_ptr<Node>& second) {
  Graph graph("pair");
  graph.SetAsStart(first);
  graph.SetAsEnd(second);
  Connect(graph, first, second);
  return MakeExecutor(graph);
}

// top -> left, top -> right, left -> bottom, right -> bottom, edges created in that order.
std::unique_ptr<GraphExecutor> DiamondExecutor(const std::shared_ptr<Node>& top,
                                               const std::shared_ptr<Node>& left,
                                               const std::shared_ptr<Node>& right,
                                               const std::shared_ptr<Node>& bottom) {
  Graph graph("diamond");
  graph.SetAsStart(top);
  graph.SetAsEnd(bottom);
  Connect(graph, top, left);
  Connect(graph, top, right);
  Connect(graph, left, bottom);
  Connect(graph, right, bottom);
  return MakeExecutor(graph);
}

std::vector<std::string> RunOnce(GraphExecutor& executor, const std::string& input) {
  std::shared_ptr<ResultStream> results = executor.Execute(MakeText(input), GenerateExecutionId());
  return Texts(ReadAll(*results));
}

// Live threads of this process.
int ThreadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// Whether `object` is released within a minute, a guard against a hang only.
template <typename T>
bool Released(const std::weak_ptr<T>& object) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!object.expired()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(GraphExecutorTest, ChainYieldsTheEndNodeOnce) {
  Graph graph("chain");
  auto first = Join("first"), second = Join("second"), third = Join("third");
  graph.SetAsStart(first);
  graph.SetAsEnd(third);
  Connect(graph, first, second);
  Connect(graph, second, third);
  auto executor = MakeExecutor(graph);
  executor->Start();
  EXPECT_THAT(RunOnce(*executor, "in"), ElementsAre("in>first>second>third"));
}

TEST(GraphExecutorTest, DiamondGetsInputsInParentOrder) {
  auto top = Join("top"), left = Join("left"), right = Join("right"), bottom = Join("bottom");
  auto executor = DiamondExecutor(top, left, right, bottom);
  executor->Start();
  for (int i = 0; i < 20; ++i) {
    EXPECT_THAT(RunOnce(*executor, "x"), ElementsAre("x>top>left+x>top>right>bottom"));
  }
  EXPECT_EQ(bottom->calls(), 20);
}

// Six branches between a fork and a join, made to end in a given order (each waits for those
// before it): the join runs once, with its inputs in parent order, whatever that order.
TEST(GraphExecutorTest, WideJoinGetsInputsInParentOrderWhicheverBranchEndsFirst) {
  constexpr int kBranches = 6;
  const std::vector<std::vector<int>> orders = {
      {0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}, {3, 0, 5, 1, 4, 2}};
  for (const std::vector<int>& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    std::mutex mu;
    std::condition_variable cv;
    int ended = 0;
    Graph graph("wide");
    auto fork = Join("fork"), join = Join("join");
    graph.SetAsStart(fork);
    graph.SetAsEnd(join);
    for (int branch = 0; branch < kBranches; ++branch) {
      const int turn =
          static_cast<int>(std::find(order.begin(), order.end(), branch) - order.begin());
      auto node = std::make_shared<FnNode>(
          "b" + std::to_string(branch),
          [&, turn, inner = JoinInputs(">b" + std::to_string(branch))](const Inputs& inputs) {
            std::unique_lock<std::mutex> lock(mu);
            cv.wait(lock, [&] { return ended == turn; });
            ++ended;
            cv.notify_all();
            return inner(inputs);
          });
      Connect(graph, fork, node);
      Connect(graph, node, join);
    }
    auto executor = MakeExecutor(graph, /*workers=*/kBranches);
    executor->Start();
    EXPECT_THAT(RunOnce(*executor, "x"),
                ElementsAre("x>fork>b0+x>fork>b1+x>fork>b2+x>fork>b3+x>fork>b4+x>fork>b5>join"));
    EXPECT_EQ(join->calls(), 1);
  }
}

TEST(GraphExecutorTest, FalseConditionMakesThePathUnreachable) {
  Graph graph("diamond");
  auto top = Join("top"), left = Join("left", /*report=*/true), right = Join("right");
  auto bottom = Join("bottom");
  graph.SetAsStart(top);
  graph.SetAsEnd(bottom);
  Connect(graph, top, left);
  Connect(graph, top, right).WithCondition([](const BaseData&) { return false; });
  Connect(graph, left, bottom);
  Connect(graph, right, bottom);
  auto executor = MakeExecutor(graph);
  executor->Start();
  EXPECT_THAT(RunOnce(*executor, "x"), ElementsAre("x>top>left"));
  EXPECT_EQ(right->calls(), 0);
  EXPECT_EQ(bottom->calls(), 0);
}

// With one worker the tasks run in queue order, so the order of the edges out of `start` decides
// whether the optional parent finishes before or after the required one.
TEST(GraphExecutorTest, OptionalEdgeWithFalseConditionIsSkipped) {
  for (bool gate_first : {false, true}) {
    SCOPED_TRACE(gate_first ? "gate first" : "main first");
    Graph graph("optional");
    auto start = Join("start"), main = Join("main"), gate = Join("gate"), join = Join("join");
    graph.SetAsStart(start);
    graph.SetAsEnd(join);
    if (gate_first) Connect(graph, start, gate);
    Connect(graph, start, main);
    if (!gate_first) Connect(graph, start, gate);
    Connect(graph, main, join);
    Connect(graph, gate, join).AsOptional().WithCondition([](const BaseData&) { return false; });
    auto executor = MakeExecutor(graph, /*workers=*/1);
    executor->Start();
    EXPECT_THAT(RunOnce(*executor, "x"), ElementsAre("x>start>main>join"));
    EXPECT_EQ(join->calls(), 1);
  }
}

TEST(GraphExecutorTest, OptionalEdgeWithTrueConditionDeliversItsInput) {
  Graph graph("optional");
  auto start = Join("start"), main = Join("main"), gate = Join("gate"), join = Join("join");
  graph.SetAsStart(start);
  graph.SetAsEnd(join);
  Connect(graph, start, main);
  Connect(graph, start, gate);
  Connect(graph, main, join);
  Connect(graph, gate, join).AsOptional();
  auto executor = MakeExecutor(graph);
  executor->Start();
  EXPECT_THAT(RunOnce(*executor, "x"), ElementsAre("x>start>main+x>start>gate>join"));
}

// x -> e -> f -> e (loop edge); e -> out once the counter reaches `rounds`. Every pass clears the
// previous pass's results and marks, so `out`, unreachable in the early passes, runs at the end.
int CounterOf(const Inputs& inputs) { return std::stoi(testing::TextOf(inputs.back())); }

TEST(GraphExecutorTest, LoopRunsBoundedIterations) {
  struct Case {
    int rounds;
  };
  for (const Case& c : {Case{1}, Case{3}, Case{10}}) {
    SCOPED_TRACE(c.rounds);
    Graph graph("loop");
    auto x = std::make_shared<FnNode>("x", [](const Inputs&) { return MakeText("0"); });
    std::vector<size_t> entry_inputs;
    std::mutex mu;
    auto e = std::make_shared<FnNode>("e", [&](const Inputs& inputs) {
      {
        std::lock_guard<std::mutex> lock(mu);
        entry_inputs.push_back(inputs.size());
      }
      return MakeText(std::to_string(CounterOf(inputs) + 1));
    });
    auto f = std::make_shared<FnNode>("f", [](const Inputs& inputs) { return inputs.back(); });
    auto out = Join("out");
    graph.SetAsStart(x);
    graph.SetAsEnd(out);
    Connect(graph, x, e);
    Connect(graph, e, f).WithCondition([&c](const BaseData& data) {
      return std::stoi(data.ToString()) < c.rounds;
    });
    Connect(graph, e, out).WithCondition([&c](const BaseData& data) {
      return std::stoi(data.ToString()) >= c.rounds;
    });
    Connect(graph, f, e).AsLoop();
    auto executor = MakeExecutor(graph);
    executor->Start();
    EXPECT_THAT(RunOnce(*executor, "x"), ElementsAre(std::to_string(c.rounds) + ">out"));
    EXPECT_EQ(e->calls(), c.rounds);
    EXPECT_EQ(f->calls(), c.rounds - 1);
    // The first pass runs without waiting for the back edge; later passes get [x, f].
    ASSERT_EQ(entry_inputs.size(), static_cast<size_t>(c.rounds));
    EXPECT_EQ(entry_inputs.front(), 1u);
    for (size_t i = 1; i < entry_inputs.size(); ++i) EXPECT_EQ(entry_inputs[i], 2u);
  }
}

TEST(GraphExecutorTest, CancelEndsAnInfiniteLoop) {
  Graph graph("forever");
  auto x = Join("x");
  std::atomic<int> passes{0};
  Latch looping;
  auto e = std::make_shared<FnNode>("e", [&](const Inputs& inputs) {
    if (passes.fetch_add(1) == 100) looping.Open();
    return inputs.front();
  });
  auto f = std::make_shared<FnNode>("f", [](const Inputs& inputs) { return inputs.back(); });
  auto out = Join("out");
  graph.SetAsStart(x);
  graph.SetAsEnd(out);
  Connect(graph, x, e);
  Connect(graph, e, f);
  Connect(graph, e, out).WithCondition([](const BaseData&) { return false; });
  Connect(graph, f, e).AsLoop();
  auto executor = MakeExecutor(graph);
  executor->Start();
  const std::string id = GenerateExecutionId();
  std::shared_ptr<ResultStream> results = executor->Execute(MakeText("x"), id);
  looping.Wait();
  executor->CancelExecution(id);
  EXPECT_THAT(ReadAll(*results), IsEmpty());
}

TEST(GraphExecutorTest, CancelDuringANodeDropsItsResult) {
  Latch started, release;
  auto slow = std::make_shared<FnNode>("slow", [&](const Inputs&) {
    started.Open();
    release.Wait();
    return MakeText("late");
  });
  auto after = Join("after");
  auto executor = PairExecutor(slow, after);
  executor->Start();
  const std::string id = GenerateExecutionId();
  std::shared_ptr<ResultStream> results = executor->Execute(MakeText("x"), id);
  started.Wait();
  executor->CancelExecution(id);
  EXPECT_THAT(ReadAll(*results), IsEmpty());
  release.Open();
  executor->Stop();
  EXPECT_EQ(after->calls(), 0);
}

TEST(GraphExecutorTest, CancelOfUnknownIdIsIgnored) {
  auto only = Join("only");
  auto executor = SingleNodeExecutor(only);
  executor->CancelExecution("no-such-execution");
  executor->Start();
  EXPECT_THAT(RunOnce(*executor, "x"), ElementsAre("x>only"));
}

TEST(GraphExecutorTest, ReusedIdJoinsALiveExecutionAndStartsFreshAfterRelease) {
  // Ids of every length the registry's hash reads differently, and a fresh one.
  for (const std::string& id :
       {std::string(), std::string("a"), std::string("abc"), std::string("abcd"),
        std::string(8, 'e'), std::string(9, 'e'), std::string(16, 'f'), std::string(17, 'f'),
        std::string(40, 'g'), GenerateExecutionId()}) {
    SCOPED_TRACE(id);
    auto only = Join("only");
    auto executor = SingleNodeExecutor(only);
    // Not started: the first execution's task stays queued, so it is alive when the same id comes
    // again, and the second call joins it, while an id one character longer does not. Cancelling
    // ends both streams of the joined execution.
    std::shared_ptr<ResultStream> first = executor->Execute(MakeText("a"), id);
    std::shared_ptr<ResultStream> second = executor->Execute(MakeText("b"), id);
    std::shared_ptr<ResultStream> other = executor->Execute(MakeText("o"), id + "x");
    executor->CancelExecution(id);
    EXPECT_THAT(ReadAll(*first), IsEmpty());
    EXPECT_THAT(ReadAll(*second), IsEmpty());
    // Both collectors have ended and released the context: the id starts fresh.
    executor->Start();
    EXPECT_THAT(Texts(ReadAll(*other)), ElementsAre("o>only"));
    EXPECT_THAT(Texts(ReadAll(*executor->Execute(MakeText("c"), id))), ElementsAre("c>only"));
  }
}

TEST(GraphExecutorTest, ExecuteBeforeStartRunsOnceStarted) {
  auto only = Join("only");
  auto executor = SingleNodeExecutor(only);
  std::shared_ptr<ResultStream> results = executor->Execute(MakeText("x"), GenerateExecutionId());
  EXPECT_EQ(only->calls(), 0);
  executor->Start();
  EXPECT_THAT(Texts(ReadAll(*results)), ElementsAre("x>only"));
}

TEST(GraphExecutorTest, StopDropsQueuedTasksAndEndsStreams) {
  auto only = Join("only");
  auto executor = SingleNodeExecutor(only);
  std::vector<std::shared_ptr<ResultStream>> streams;
  for (int i = 0; i < 5; ++i) {
    streams.push_back(executor->Execute(MakeText("x"), GenerateExecutionId()));
  }
  executor->Stop();
  for (auto& stream : streams) EXPECT_THAT(ReadAll(*stream), IsEmpty());
  EXPECT_EQ(only->calls(), 0);
  executor->Stop();  // Nothing left to join.

  // A stopped executor refuses executions until it is started again.
  EXPECT_THAT(RunOnce(*executor, "x"), ElementsAre("error:Executor is stopped."));
  executor->Start();
  EXPECT_THAT(RunOnce(*executor, "x"), ElementsAre("x>only"));
}

// Tasks run in the order they were queued, across executions: a chain does not keep its worker
// while another execution's task waits, even though its next node is ready at once.
TEST(GraphExecutorTest, ChainsOfTwoExecutionsTakeTurnsInQueueOrder) {
  std::mutex mu;
  std::vector<std::string> runs;
  Latch second_queued;
  auto logged = [&](const std::string& id) {
    return std::make_shared<FnNode>(id, [&, id](const Inputs& inputs) {
      const std::string text = testing::TextOf(inputs.front());
      // The first execution's start node waits until the second execution is queued behind it.
      if (id == "start" && text == "A") second_queued.Wait();
      std::lock_guard<std::mutex> lock(mu);
      runs.push_back(id + ":" + text.substr(0, 1));
      return absl::StatusOr<std::shared_ptr<BaseData>>(inputs.front());
    });
  };
  Graph graph("chain");
  std::shared_ptr<Node> previous = logged("start");
  graph.SetAsStart(previous);
  for (const char* id : {"c1", "c2", "c3"}) {
    std::shared_ptr<Node> next = logged(id);
    Connect(graph, previous, next);
    previous = next;
  }
  graph.SetAsEnd(previous);
  auto executor = MakeExecutor(graph, /*workers=*/1);
  executor->Start();
  std::shared_ptr<ResultStream> first = executor->Execute(MakeText("A"), GenerateExecutionId());
  std::shared_ptr<ResultStream> second = executor->Execute(MakeText("B"), GenerateExecutionId());
  second_queued.Open();
  EXPECT_THAT(Texts(ReadAll(*first)), ElementsAre("A"));
  EXPECT_THAT(Texts(ReadAll(*second)), ElementsAre("B"));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_THAT(runs,
              ElementsAre("start:A", "start:B", "c1:A", "c1:B", "c2:A", "c2:B", "c3:A", "c3:B"));
}

// A node that is running when the executor stops ends its run, and the successor it made ready
// never runs, even with the queue empty.
TEST(GraphExecutorTest, StopLetsTheRunningNodeEndAndRunsNoSuccessor) {
  Latch started;
  auto first = std::make_shared<FnNode>("first", [&](const Inputs& inputs) {
    started.Open();
    Latch stopped;
    std::stop_callback on_stop(CurrentNodeStopToken(), [&] { stopped.Open(); });
    stopped.Wait();
    return absl::StatusOr<std::shared_ptr<BaseData>>(inputs.front());
  });
  auto second = Join("second");
  Graph graph("pair");
  graph.SetAsStart(first);
  graph.SetAsEnd(second);
  Connect(graph, first, second);
  auto executor = MakeExecutor(graph, /*workers=*/1);
  executor->Start();
  std::shared_ptr<ResultStream> results = executor->Execute(MakeText("x"), GenerateExecutionId());
  started.Wait();
  executor->Stop();
  EXPECT_THAT(ReadAll(*results), IsEmpty());
  EXPECT_EQ(first->calls(), 1);
  EXPECT_EQ(second->calls(), 0);
}

TEST(GraphExecutorTest, DestroyingAStartedExecutorStopsIt) {
  auto only = Join("only");
  auto executor = SingleNodeExecutor(only);
  executor->Start();
  std::shared_ptr<ResultStream> results = executor->Execute(MakeText("x"), GenerateExecutionId());
  executor.reset();
  ReadAll(*results);  // Ends, whether or not the node ran.
}

TEST(GraphExecutorTest, FailuresBecomeErrorsNamingTheNode) {
  struct Case {
    const char* name;
    NodeFn fn;
    std::string expected;
  };
  const Case kCases[] = {
      {"status",
       [](const Inputs&) -> absl::StatusOr<std::shared_ptr<BaseData>> {
         return absl::InternalError("broken");
       },
       "error:broken"},
      {"standard exception",
       [](const Inputs&) -> absl::StatusOr<std::shared_ptr<BaseData>> {
         throw std::runtime_error("boom");
       },
       "error:Error processing node bad: boom"},
      {"other exception",
       [](const Inputs&) -> absl::StatusOr<std::shared_ptr<BaseData>> { throw 42; },
       "error:Error processing node bad: unknown exception"},
      {"null value",
       [](const Inputs&) -> absl::StatusOr<std::shared_ptr<BaseData>> {
         return std::shared_ptr<BaseData>();
       },
       "error:Error processing node bad: no value returned."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Graph graph("failing");
    auto start = Join("start");
    auto bad = std::make_shared<FnNode>("bad", c.fn);
    auto good = Join("good");
    auto end = Join("end");
    graph.SetAsStart(start);
    graph.SetAsEnd(end);
    graph.SetAsEnd(good);
    Connect(graph, start, bad);
    Connect(graph, start, good);
    Connect(graph, bad, end);
    auto executor = MakeExecutor(graph);
    executor->Start();
    EXPECT_THAT(RunOnce(*executor, "x"), UnorderedElementsAre(c.expected, "x>start>good"));
    EXPECT_EQ(end->calls(), 0);
  }
}

TEST(GraphExecutorTest, ThrowingEdgeConditionReportsTheNodeAndStopsItsBranch) {
  struct Case {
    const char* name;
    std::function<bool(const BaseData&)> condition;
    std::string expected;
  };
  const Case kCases[] = {
      {"standard", [](const BaseData&) -> bool { throw std::runtime_error("bad edge"); },
       "error:Error evaluating edge condition for node top: bad edge"},
      {"other", [](const BaseData&) -> bool { throw "text"; },
       "error:Error evaluating edge condition for node top: unknown exception"},
      {"empty function", std::function<bool(const BaseData&)>(),
       "error:Error evaluating edge condition for node top: bad_function_call"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Graph graph("condition");
    auto top = Join("top", /*report=*/true);
    auto next = Join("next");
    graph.SetAsStart(top);
    graph.SetAsEnd(next);
    Connect(graph, top, next).WithCondition(c.condition);
    auto executor = MakeExecutor(graph);
    executor->Start();
    EXPECT_THAT(RunOnce(*executor, "x"), UnorderedElementsAre("x>top", c.expected));
    EXPECT_EQ(next->calls(), 0);
  }
}

TEST(GraphExecutorTest, ReportingNodesReachTheCallerOnce) {
  auto executor = PairExecutor(Join("a", /*report=*/true), Join("b", /*report=*/true));
  executor->Start();
  EXPECT_THAT(RunOnce(*executor, "x"), ElementsAre("x>a", "x>a>b"));
}

// A reader woken by a result may call back into its execution from the wake-up, which runs on the
// thread that delivers the result: cancelling it, or joining it with a second call of its id.
TEST(GraphExecutorTest, AReaderWokenByAResultMayCallBackIntoTheExecution) {
  struct Case {
    std::string name;
    std::function<void(GraphExecutor&, const std::string&)> call_back;
    std::vector<std::string> results;
  };
  const std::vector<Case> cases = {
      {"cancel",
       [](GraphExecutor& executor, const std::string& id) { executor.CancelExecution(id); },
       {"x>a"}},
      {"join",
       [](GraphExecutor& executor, const std::string& id) {
         // The joining call's stream only ends with the execution; it is not waited for here.
         executor.Execute(MakeText("y"), id);
       },
       {"x>a", "x>a>b", "y>a", "y>a>b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Latch gate;
    auto a = std::make_shared<FnNode>(
        "a",
        [&gate](const Inputs& inputs) -> absl::StatusOr<std::shared_ptr<BaseData>> {
          gate.Wait();
          return MakeText(testing::TextOf(inputs.front()) + ">a");
        },
        NodeExecutionConfig{.report_to_client = true});
    auto executor = PairExecutor(a, Join("b"));
    executor->Start();
    const std::string id = GenerateExecutionId();
    std::shared_ptr<ResultStream> results = executor->Execute(MakeText("x"), id);
    // Asked before the node runs, so that the wake-up comes with the delivery of its output.
    auto returned = std::make_shared<Counter>();
    results->NotifyWhenReady([&executor = *executor, &c, id, returned] {
      c.call_back(executor, id);
      returned->Add();
    });
    gate.Open();
    if (!returned->WaitFor(1, std::chrono::seconds(30))) {
      ADD_FAILURE() << "the call from the wake-up never returned";
      // Its worker is blocked for good: the executor cannot be stopped.
      executor.release();
      continue;
    }
    EXPECT_THAT(Texts(ReadAll(*results)), UnorderedElementsAreArray(c.results));
  }
}

TEST(GraphExecutorTest, AnEndNodesOutputReachesTheReaderWhileAnotherBranchStillRuns) {
  Graph graph("branches");
  Latch release;
  auto fast = Join("fast");
  auto slow = std::make_shared<FnNode>("slow", [&release](const Inputs& inputs) {
    release.Wait();
    return JoinInputs(">slow")(inputs);
  });
  graph.SetAsStart(fast);
  graph.SetAsStart(slow);
  graph.SetAsEnd(fast);
  graph.SetAsEnd(slow);
  auto executor = MakeExecutor(graph);
  executor->Start();
  std::shared_ptr<ResultStream> results = executor->Execute(MakeText("x"), GenerateExecutionId());
  // The slow branch runs on only once the fast one's output has been read.
  ASSERT_TRUE(results->HasNext());
  EXPECT_THAT(Texts({*results->Read()}), ElementsAre("x>fast"));
  release.Open();
  EXPECT_THAT(Texts(ReadAll(*results)), ElementsAre("x>slow"));
}

TEST(GraphExecutorTest, TwoStartNodesEachGetTheInput) {
  Graph graph("two");
  auto a = Join("a"), b = Join("b");
  graph.SetAsStart(a);
  graph.SetAsStart(b);
  graph.SetAsEnd(a);
  graph.SetAsEnd(b);
  auto executor = MakeExecutor(graph);
  executor->Start();
  EXPECT_THAT(RunOnce(*executor, "x"), UnorderedElementsAre("x>a", "x>b"));
}

// A producer stream that a test feeds by hand.
using TokenStream = library::BlockingStream<std::string>;

TEST(GraphExecutorTest, TokenStreamFeedsTwoConsumersInOrder) {
  auto tokens = std::make_shared<TokenStream>();
  Graph graph("tokens");
  NodeExecutionConfig report;
  report.report_to_client = true;
  auto llm = std::make_shared<FnNode>(
      "llm",
      [tokens](const Inputs&) -> absl::StatusOr<std::shared_ptr<BaseData>> {
        return std::make_shared<DataStream<std::string>>(tokens);
      },
      report);
  auto sink = Join("sink");
  graph.SetAsStart(llm);
  graph.SetAsEnd(sink);
  Connect(graph, llm, sink);
  auto executor = MakeExecutor(graph);
  executor->Start();
  std::shared_ptr<ResultStream> results = executor->Execute(MakeText("x"), GenerateExecutionId());

  // The producer runs on its own, like an LLM; the host reads the stream while it is produced.
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) expected.push_back("t" + std::to_string(i));
  std::thread producer([&] {
    for (const std::string& token : expected) tokens->Write(std::string(token));
    tokens->Close();
  });
  ASSERT_TRUE(results->HasNext());
  std::shared_ptr<BaseData> streamed = *results->Read();
  auto host_stream = std::dynamic_pointer_cast<DataStream<std::string>>(streamed);
  ASSERT_NE(host_stream, nullptr);
  std::vector<std::string> seen;
  while (host_stream->stream()->HasNext()) seen.push_back(*host_stream->stream()->Read());
  producer.join();
  EXPECT_EQ(seen, expected);

  std::string all;
  for (const auto& token : expected) all += token;
  EXPECT_THAT(Texts(ReadAll(*results)), ElementsAre(all + ">sink"));
  // A consumer attached after the producer has finished still sees every item in order.
  EXPECT_EQ(testing::TextOf(streamed), all);
}

TEST(GraphExecutorTest, StreamedInputRunsTheStartNodesPerItem) {
  auto only = Join("only");
  auto executor = SingleNodeExecutor(only, /*workers=*/1);
  executor->Start();
  auto input = std::make_shared<library::BlockingStream<std::shared_ptr<BaseData>>>();
  std::shared_ptr<ResultStream> results = executor->ExecuteStream(input, GenerateExecutionId());
  for (const char* item : {"a", "b", "c"}) input->Write(MakeText(item));
  input->Close();
  EXPECT_THAT(Texts(ReadAll(*results)), ElementsAre("a>only", "b>only", "c>only"));
}

TEST(GraphExecutorTest, FailingInputReadIsReported) {
  auto only = Join("only");
  auto executor = SingleNodeExecutor(only, /*workers=*/1);
  executor->Start();
  auto input = std::make_shared<library::BlockingStream<std::shared_ptr<BaseData>>>();
  std::shared_ptr<ResultStream> results = executor->ExecuteStream(input, GenerateExecutionId());
  input->Write(MakeText("a"));
  ASSERT_TRUE(results->HasNext());
  EXPECT_EQ(testing::TextOf(*results->Read()), "a>only");
  input->Close(absl::UnavailableError("microphone gone"));
  EXPECT_THAT(Texts(ReadAll(*results)), ElementsAre("error:microphone gone"));
}

TEST(GraphExecutorTest, StopReturnsWhileAnInputStreamNeverEnds) {
  auto only = Join("only");
  auto executor = SingleNodeExecutor(only);
  executor->Start();
  auto input = std::make_shared<library::BlockingStream<std::shared_ptr<BaseData>>>();
  std::shared_ptr<ResultStream> results = executor->ExecuteStream(input, GenerateExecutionId());
  input->Write(MakeText("a"));
  ASSERT_TRUE(results->HasNext());
  EXPECT_EQ(testing::TextOf(*results->Read()), "a>only");
  executor.reset();  // Stops; the reader is blocked in the host's stream.
  EXPECT_THAT(ReadAll(*results), IsEmpty());
  // Once the host ends its stream, the reader lets go of it.
  std::weak_ptr<library::BlockingStream<std::shared_ptr<BaseData>>> weak_input = input;
  input->Write(MakeText("after stop"));
  input->Close();
  input.reset();
  EXPECT_TRUE(Released(weak_input));
}

TEST(GraphExecutorTest, StopReturnsWhileAnOutputStreamNeverEnds) {
  // With a recording tracer the collector reads its own replay of text outputs to end the span.
  testing::SpanRecorder recorder;
  auto tokens = std::make_shared<TokenStream>();
  Graph graph("endless");
  // The node holds the producer weakly, so that only the execution keeps it alive.
  auto llm =
      std::make_shared<FnNode>("llm",
                               [weak = std::weak_ptr<TokenStream>(tokens)](
                                   const Inputs&) -> absl::StatusOr<std::shared_ptr<BaseData>> {
                                 return std::make_shared<DataStream<std::string>>(weak.lock());
                               });
  graph.SetAsStart(llm);
  graph.SetAsEnd(llm);
  auto executor = MakeExecutor(graph);
  executor->Start();
  std::shared_ptr<ResultStream> results = executor->Execute(MakeText("x"), GenerateExecutionId());
  // The result stream closes after the stream value; the collector then reads its own replay.
  EXPECT_EQ(ReadAll(*results).size(), 1u);
  results.reset();
  executor.reset();
  std::weak_ptr<TokenStream> weak_tokens = tokens;
  tokens->Close();
  tokens.reset();
  EXPECT_TRUE(Released(weak_tokens));
}

TEST(GraphExecutorTest, ConcurrentHostThreads) {
  auto top = Join("top"), left = Join("left"), right = Join("right"), bottom = Join("bottom");
  auto executor = DiamondExecutor(top, left, right, bottom);
  executor->Start();
  constexpr int kThreads = 8, kRuns = 25;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; ++t) {
    hosts.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        const std::string in = std::to_string(t) + "." + std::to_string(i);
        std::vector<std::string> out = RunOnce(*executor, in);
        const std::string expected = in + ">top>left+" + in + ">top>right>bottom";
        if (out != std::vector<std::string>{expected}) mismatches.fetch_add(1);
      }
    });
  }
  for (auto& host : hosts) host.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(bottom->calls(), kThreads * kRuns);
}

// Threads of finished executions are joined and their contexts released as the executor goes on, so
// a long-lived executor does not grow with the number of executions.
TEST(GraphExecutorTest, ManyExecutionsKeepThreadsFlat) {
  auto only = Join("only");
  auto executor = SingleNodeExecutor(only, /*workers=*/2);
  executor->Start();
  RunOnce(*executor, "warm-up");
  const int baseline = ThreadCount();
  std::weak_ptr<BaseData> last_input;
  for (int i = 0; i < 500; ++i) {
    auto input = MakeText("x");
    last_input = input;
    if (i % 2 == 0) {
      ReadAll(*executor->Execute(std::move(input), GenerateExecutionId()));
    } else {
      auto stream = std::make_shared<library::BlockingStream<std::shared_ptr<BaseData>>>();
      stream->Write(std::move(input));
      stream->Close();
      ReadAll(*executor->ExecuteStream(stream, GenerateExecutionId()));
    }
    EXPECT_LE(ThreadCount(), baseline + 8);
  }
  executor->Stop();
  EXPECT_TRUE(last_input.expired());
}

// Executions in flight cost no threads of their own: a thousand of them, waiting behind a node that
// holds every worker, leave the executor with its workers and at most its kept stream threads, and
// streamed ones take turns on those threads.
TEST(GraphExecutorTest, ThousandExecutionsInFlightKeepThreadsBounded) {
  constexpr int kInFlight = 1000;
  constexpr size_t kWorkers = 4, kStreamThreads = 3;
  Latch gate;
  auto hold = std::make_shared<FnNode>(
      "hold", [&gate](const Inputs& inputs) -> absl::StatusOr<std::shared_ptr<BaseData>> {
        gate.Wait();
        return inputs.front();
      });
  Graph graph("held");
  graph.SetAsStart(hold);
  graph.SetAsEnd(hold);
  auto executor = MakeExecutor(graph, kWorkers, kStreamThreads);
  const int baseline = ThreadCount();
  executor->Start();

  using InputQueue = library::BlockingStream<std::shared_ptr<BaseData>>;
  std::vector<std::shared_ptr<ResultStream>> results;
  std::vector<std::shared_ptr<InputQueue>> inputs;
  for (int i = 0; i < kInFlight; ++i) {
    if (i % 2 == 0) {
      results.push_back(executor->Execute(MakeText(std::to_string(i)), GenerateExecutionId()));
    } else {
      inputs.push_back(std::make_shared<InputQueue>());
      results.push_back(executor->ExecuteStream(inputs.back(), GenerateExecutionId()));
    }
  }
  EXPECT_LE(ThreadCount(), baseline + static_cast<int>(kWorkers + kStreamThreads));

  gate.Open();
  for (size_t i = 0; i < inputs.size(); ++i) {
    inputs[i]->Write(MakeText(std::to_string(2 * i + 1)));
    inputs[i]->Close();
  }
  for (int i = 0; i < kInFlight; ++i) {
    EXPECT_THAT(Texts(ReadAll(*results[i])), ElementsAre(std::to_string(i)));
  }
  EXPECT_LE(ThreadCount(), baseline + static_cast<int>(kWorkers + kStreamThreads));
  EXPECT_EQ(hold->calls(), kInFlight);
}

// Whether `results` has an item or its end within `bound`: a guard against a hang only, the wait
// ends as soon as the executor delivers. The wake-up may come after the bound, so it holds no
// reference to this frame.
bool ResultArrives(ResultStream& results, std::chrono::seconds bound = std::chrono::seconds(30)) {
  auto arrived = std::make_shared<Counter>();
  results.NotifyWhenReady([arrived] { arrived->Add(); });
  return arrived->WaitFor(1, bound);
}

// `ResultArrives`, and when nothing came, stops `executor`, which ends its result streams: the
// reads that follow a failed expectation then end instead of hanging the test.
bool AnsweredOrStopped(GraphExecutor& executor, ResultStream& results) {
  if (ResultArrives(results)) return true;
  executor.Stop();
  return false;
}

// More host inputs wait than the stream threads may number: those that find no thread wait for
// one, and nothing else waits behind them. An input of the library's own kind that gets an item,
// and a plain execution, are answered, while the stream threads stay at their cap.
TEST(GraphExecutorTest, ReadyWorkNeverWaitsBehindHostReadsAtTheCap) {
  using InputQueue = library::BlockingStream<std::shared_ptr<BaseData>>;
  constexpr size_t kWorkers = 2, kCap = 3;
  constexpr int kHostSilent = static_cast<int>(kCap) + 2;
  auto executor = SingleNodeExecutor(Join("only"), kWorkers, kCap);
  executor->Start();
  auto entered = std::make_shared<Counter>();
  std::vector<std::shared_ptr<InputQueue>> silent;
  std::vector<std::shared_ptr<ResultStream>> silent_results;
  for (int i = 0; i < kHostSilent; ++i) {
    silent.push_back(std::make_shared<InputQueue>());
    silent_results.push_back(executor->ExecuteStream(
        std::make_shared<HostInput>(silent.back(), entered), GenerateExecutionId()));
  }
  // Every stream thread the cap allows is held in a host input; the other host reads wait.
  ASSERT_TRUE(entered->WaitFor(static_cast<int>(kCap)));

  auto ready = std::make_shared<InputQueue>();
  std::shared_ptr<ResultStream> ready_results =
      executor->ExecuteStream(ready, GenerateExecutionId());
  ready->Write(MakeText("ready"));
  std::shared_ptr<ResultStream> plain_results =
      executor->Execute(MakeText("plain"), GenerateExecutionId());
  EXPECT_TRUE(AnsweredOrStopped(*executor, *ready_results))
      << "the ready input waits behind the host reads";
  EXPECT_TRUE(AnsweredOrStopped(*executor, *plain_results));
  // No stream thread was started past the cap: the waiting host reads have not begun.
  EXPECT_EQ(entered->count(), static_cast<int>(kCap));

  ready->Close();
  for (size_t i = 0; i < silent.size(); ++i) {
    silent[i]->Write(MakeText(std::to_string(i)));
    silent[i]->Close();
  }
  EXPECT_THAT(Texts(ReadAll(*ready_results)), ElementsAre("ready>only"));
  EXPECT_THAT(Texts(ReadAll(*plain_results)), ElementsAre("plain>only"));
  for (size_t i = 0; i < silent.size(); ++i) {
    EXPECT_THAT(Texts(ReadAll(*silent_results[i])), ElementsAre(std::to_string(i) + ">only"));
  }
  executor->Stop();
}

// A thousand streamed executions whose inputs stay open and silent hold no thread when their
// inputs are the library's streams (which wake the executor); host streams, which cannot, hold one
// stream thread each. The stream threads are capped at one per silent host input plus one: an
// input that then gets an item is still answered, whether it is the library's or the host's, which
// it could not be if any silent input held a thread beyond its own.
TEST(GraphExecutorTest, SilentInputsHoldNoThreadAndReadyOnesAreAnswered) {
  using InputQueue = library::BlockingStream<std::shared_ptr<BaseData>>;
  struct Case {
    int own_silent;
    int host_silent;
  };
  for (const Case& c : {Case{1000, 0}, Case{0, 40}, Case{1000, 20}}) {
    SCOPED_TRACE(c.own_silent + c.host_silent);
    const size_t stream_threads = static_cast<size_t>(c.host_silent) + 1;
    auto executor = SingleNodeExecutor(Join("only"), /*workers=*/2, stream_threads);
    executor->Start();
    auto entered = std::make_shared<Counter>();
    std::vector<std::shared_ptr<InputQueue>> silent;
    std::vector<std::shared_ptr<ResultStream>> silent_results;
    for (int i = 0; i < c.own_silent + c.host_silent; ++i) {
      silent.push_back(std::make_shared<InputQueue>());
      std::shared_ptr<ResultStream> input = silent.back();
      if (i >= c.own_silent) input = std::make_shared<HostInput>(silent.back(), entered);
      silent_results.push_back(executor->ExecuteStream(input, GenerateExecutionId()));
    }
    // Every silent host input holds its thread now.
    ASSERT_TRUE(entered->WaitFor(c.host_silent));
    for (bool host : {false, true}) {
      SCOPED_TRACE(host ? "host" : "own");
      auto ready = std::make_shared<InputQueue>();
      std::shared_ptr<ResultStream> input = ready;
      if (host) input = std::make_shared<HostInput>(ready);
      std::shared_ptr<ResultStream> results = executor->ExecuteStream(input, GenerateExecutionId());
      ready->Write(MakeText("ready"));
      EXPECT_TRUE(AnsweredOrStopped(*executor, *results)) << "the ready input waits for a thread";
      ready->Close();
      EXPECT_THAT(Texts(ReadAll(*results)), ElementsAre("ready>only"));
    }
    for (size_t i = 0; i < silent.size(); ++i) {
      silent[i]->Write(MakeText(std::to_string(i)));
      silent[i]->Close();
    }
    for (size_t i = 0; i < silent.size(); ++i) {
      EXPECT_THAT(Texts(ReadAll(*silent_results[i])), ElementsAre(std::to_string(i) + ">only"));
    }
    executor->Stop();
  }
}

// An input that transforms another, as the library's text filters do: it tells it has something as
// soon as its source has, then waits in `HasNext` for the rest of its source, here until `source`
// opens. `entered` counts the reads that wait.
class TransformingInput : public InputStream<std::shared_ptr<BaseData>> {
 public:
  TransformingInput(std::shared_ptr<Latch> source, std::shared_ptr<Counter> entered)
      : source_(std::move(source)), entered_(std::move(entered)) {}
  bool HasNext() override {
    entered_->Add();
    // Bounded, so that a failing test ends: the source then ends.
    source_->WaitFor(std::chrono::seconds(60));
    return false;
  }
  absl::StatusOr<std::shared_ptr<BaseData>> Read() override {
    return absl::InternalError("Stream is empty.");
  }
  bool NotifyWhenReady(std::function<void()> ready) override {
    ready();
    return true;
  }

 private:
  const std::shared_ptr<Latch> source_;
  const std::shared_ptr<Counter> entered_;
};

// `count` streamed executions of `executor` whose `TransformingInput`s share one source.
struct WaitingInputs {
  WaitingInputs(GraphExecutor& executor, int count) {
    for (int i = 0; i < count; ++i) {
      auto input = std::make_shared<TransformingInput>(source, entered);
      inputs.push_back(input);
      results.push_back(executor.ExecuteStream(input, GenerateExecutionId()));
    }
  }

  const std::shared_ptr<Latch> source = std::make_shared<Latch>();
  const std::shared_ptr<Counter> entered = std::make_shared<Counter>();
  std::vector<std::weak_ptr<TransformingInput>> inputs;
  std::vector<std::shared_ptr<ResultStream>> results;
};

// More inputs than workers tell they have something and then wait for their sources: no worker
// waits with them, so a plain execution is answered, and `Stop` returns while they still wait.
TEST(GraphExecutorTest, InputsThatWaitAfterTellingHoldNoWorkerAndDoNotHoldUpStop) {
  constexpr int kInputs = 3;
  auto executor = SingleNodeExecutor(Join("only"), /*workers=*/2);
  executor->Start();
  WaitingInputs waiting(*executor, kInputs);
  auto& [source, entered, inputs, results] = waiting;
  EXPECT_TRUE(entered->WaitFor(kInputs, std::chrono::seconds(30)))
      << "an input's read waits for a thread";
  std::shared_ptr<ResultStream> plain = executor->Execute(MakeText("plain"), GenerateExecutionId());
  EXPECT_TRUE(ResultArrives(*plain)) << "the plain execution waits behind the inputs' reads";

  auto stopped = std::make_shared<Counter>();
  std::thread stopper([&executor, stopped] {
    executor->Stop();
    stopped->Add();
  });
  EXPECT_TRUE(stopped->WaitFor(1, std::chrono::seconds(30))) << "Stop waits for the inputs";
  source->Open();
  stopper.join();
  EXPECT_THAT(Texts(ReadAll(*plain)), ElementsAre("plain>only"));
  for (const auto& result : results) EXPECT_THAT(ReadAll(*result), IsEmpty());
  // The reads let go by the stop end once their sources do.
  for (const auto& input : inputs) EXPECT_TRUE(Released(input));
}

// A read that the stop lets go (still inside its input when the stop's grace ends) holds nothing of
// the executor: the graph's node is destroyed on the thread that destroys the executor, before the
// destructor returns, and not later on the reading thread; the let-go reads end, letting go of
// their inputs, once the inputs' source does.
TEST(GraphExecutorTest, ReadsLetGoByTheStopHoldNothingOfTheExecutor) {
  constexpr int kInputs = 4;
  // Notes the thread that destroys the node, whose function holds the only share of it.
  struct DestroyedOn {
    explicit DestroyedOn(std::atomic<std::thread::id>& id) : id(id) {}
    ~DestroyedOn() { id.store(std::this_thread::get_id()); }
    std::atomic<std::thread::id>& id;
  };
  std::atomic<std::thread::id> destroyed_on{};
  auto noted = std::make_shared<DestroyedOn>(destroyed_on);
  auto node = std::make_shared<FnNode>(
      "only", [noted](const Inputs& inputs) -> absl::StatusOr<std::shared_ptr<BaseData>> {
        return inputs.front();
      });
  noted.reset();
  auto executor = SingleNodeExecutor(node, /*workers=*/2);
  node.reset();
  executor->Start();
  WaitingInputs waiting(*executor, kInputs);
  auto& [source, entered, inputs, results] = waiting;
  ASSERT_TRUE(entered->WaitFor(kInputs));
  executor.reset();
  EXPECT_EQ(destroyed_on.load(), std::this_thread::get_id())
      << "a read let go by the stop still held the graph";
  for (const auto& result : results) EXPECT_THAT(ReadAll(*result), IsEmpty());
  source->Open();
  for (const auto& input : inputs) EXPECT_TRUE(Released(input));
}

// An input of the library's own kind that always has another item, until `enough` many have been
// read everywhere or `done` is set; counts every item read in `read`.
class BurstInput : public InputStream<std::shared_ptr<BaseData>> {
 public:
  BurstInput(std::shared_ptr<std::atomic<bool>> done, std::shared_ptr<std::atomic<int>> read,
             int enough)
      : done_(std::move(done)), read_(std::move(read)), enough_(enough) {}
  bool HasNext() override { return !done_->load() && read_->load() < enough_; }
  absl::StatusOr<std::shared_ptr<BaseData>> Read() override {
    read_->fetch_add(1);
    // Leaves the processor to others now and then, as a real producer would.
    std::this_thread::yield();
    return MakeText("burst");
  }
  bool NotifyWhenReady(std::function<void()> ready) override {
    ready();
    return true;
  }

 private:
  const std::shared_ptr<std::atomic<bool>> done_;
  const std::shared_ptr<std::atomic<int>> read_;
  const int enough_;
};

// A node task queued before a burst of ready input runs as soon as a worker comes free, not after
// the burst has been read: the inputs are still being read when it runs. Only a bound on the burst
// (which a fair executor never reaches first) keeps an unfair one from reading forever.
TEST(GraphExecutorTest, ABurstOfReadyInputDoesNotOvertakeEarlierWork) {
  constexpr int kBursts = 4;
  constexpr int kEnough = 400000;
  auto hold = std::make_shared<Latch>();
  auto held = std::make_shared<Counter>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto read = std::make_shared<std::atomic<int>>(0);
  auto read_when_first_ran = std::make_shared<std::atomic<int>>(-1);
  auto node = std::make_shared<FnNode>(
      "only", [=](const Inputs& inputs) -> absl::StatusOr<std::shared_ptr<BaseData>> {
        const std::string text = testing::TextOf(inputs.front());
        if (text == "hold") {
          held->Add();
          hold->WaitFor(std::chrono::seconds(60));
        } else if (text == "first") {
          read_when_first_ran->store(read->load());
          done->store(true);
        }
        return MakeText(text);
      });
  auto executor = SingleNodeExecutor(node, /*workers=*/2);
  executor->Start();
  std::vector<std::shared_ptr<ResultStream>> holding;
  for (int i = 0; i < 2; ++i) {
    holding.push_back(executor->Execute(MakeText("hold"), GenerateExecutionId()));
  }
  ASSERT_TRUE(held->WaitFor(2));
  std::shared_ptr<ResultStream> first = executor->Execute(MakeText("first"), GenerateExecutionId());
  std::vector<std::shared_ptr<ResultStream>> bursts;
  for (int i = 0; i < kBursts; ++i) {
    bursts.push_back(executor->ExecuteStream(std::make_shared<BurstInput>(done, read, kEnough),
                                             GenerateExecutionId()));
  }
  hold->Open();
  EXPECT_THAT(Texts(ReadAll(*first)), ElementsAre("first"));
  EXPECT_GE(read_when_first_ran->load(), 0);
  EXPECT_LT(read_when_first_ran->load(), kEnough) << "the burst was read before the earlier task";
  for (const auto& results : holding) EXPECT_THAT(Texts(ReadAll(*results)), ElementsAre("hold"));
  for (const auto& results : bursts) ReadAll(*results);
}

// Executions whose silent inputs are let go end without a trace: cancelling them, or stopping the
// executor, frees their inputs even though the inputs never speak again.
TEST(GraphExecutorTest, EndedExecutionsLetGoOfSilentInputs) {
  using InputQueue = library::BlockingStream<std::shared_ptr<BaseData>>;
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop);
    auto executor = SingleNodeExecutor(Join("only"), /*workers=*/2);
    executor->Start();
    std::vector<std::weak_ptr<InputQueue>> inputs;
    std::vector<std::string> ids;
    std::vector<std::shared_ptr<ResultStream>> results;
    for (int i = 0; i < 100; ++i) {
      auto input = std::make_shared<InputQueue>();
      inputs.push_back(input);
      ids.push_back(GenerateExecutionId());
      results.push_back(executor->ExecuteStream(input, ids.back()));
    }
    if (stop) {
      executor->Stop();
    } else {
      for (const std::string& id : ids) executor->CancelExecution(id);
    }
    for (const auto& result : results) ReadAll(*result);
    for (const auto& input : inputs) EXPECT_TRUE(input.expired());
  }
}

// Executions follow one another on the same executor, each beginning as if it were the first:
// neither a cancellation, nor marks of unreachable paths, nor results, nor the stop of a node's
// token carry over from one that has finished.
TEST(GraphExecutorTest, FinishedExecutionsLeaveNothingToTheNext) {
  Latch started;
  Latch cancelled;
  std::mutex mu;
  std::vector<std::stop_token> tokens;
  auto first = std::make_shared<FnNode>("first", [&](const Inputs& inputs) {
    {
      std::lock_guard<std::mutex> lock(mu);
      tokens.push_back(CurrentNodeStopToken());
    }
    if (testing::TextOf(inputs.front()) == "hold") {
      started.Open();
      cancelled.Wait();
    }
    return absl::StatusOr<std::shared_ptr<BaseData>>(inputs.front());
  });
  auto second = std::make_shared<FnNode>("second", JoinInputs("!"));
  Graph graph("g");
  graph.SetAsStart(first);
  graph.SetAsEnd(second);
  graph.AddEdge(first, second).WithCondition([](const BaseData& data) {
    return data.ToString() != "skip";
  });
  GraphExecutor executor(graph.Compile().value(), /*worker_count=*/2);
  executor.Start();

  // A cancelled one whose node keeps running until after the cancellation.
  const std::string held = GenerateExecutionId();
  std::shared_ptr<ResultStream> held_results = executor.Execute(MakeText("hold"), held);
  started.Wait();
  executor.CancelExecution(held);
  cancelled.Open();
  EXPECT_THAT(ReadAll(*held_results), IsEmpty());
  // One that marks its only path unreachable.
  EXPECT_THAT(ReadAll(*executor.Execute(MakeText("skip"), GenerateExecutionId())), IsEmpty());

  for (int i = 0; i < 20; ++i) {
    const std::string input = "go" + std::to_string(i);
    EXPECT_THAT(Texts(ReadAll(*executor.Execute(MakeText(input), GenerateExecutionId()))),
                ElementsAre(input + "!"));
  }
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(tokens.size(), 22u);
  EXPECT_TRUE(tokens[0].stop_requested());
  for (size_t i = 1; i < tokens.size(); ++i) EXPECT_FALSE(tokens[i].stop_requested()) << i;
}

}  // namespace
}  // namespace velkara::graphs
