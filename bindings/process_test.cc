// What a process sees first: simplified execution handles from 1, threaded call ids from 0. This
// binary is that process; its tests run in the order written.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "bindings/graph_host_for_testing.h"
#include "bindings/runtime/executor_ops_for_testing.h"
#include "bindings/velkara.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "library/core/blocking_stream.h"
#include "tests/support/log_capture.h"

namespace velkara::bindings {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using velkara::testing::LogCapture;

// Checks the numbers a fresh process gives its first threaded call ids and simplified execution
// handles, so the expected values depend on running in this binary, in file order. The first test
// runs a two-node graph whose nodes and edge condition record the ids they are called with. The
// second drives ExecuteSimplified, result reading, unknown handles, a stream closed with an error,
// and the top of the handle range.
TEST(ProcessTest, ThreadedIdsStartAtZeroForNodesAndConditionsAlike) {
  // Static so the captureless lambdas, which must convert to plain function pointers, can still
  // record into it.
  static std::vector<std::int32_t> ids;
  HostNode node_host;
  node_host.threaded_body = [](std::int32_t id) {
    ids.push_back(id);
    void* box = TextBox("n");
    velkara_CustomNodeThreadedProcessExecutor_SetOutput(id, box);
    velkara_StatusOr_SharedPtr_BaseData_delete(box);
  };
  auto condition = [](std::int32_t id) {
    ids.push_back(id);
    velkara_EdgeConditionThreadedExecutor_SetOutput(id, true);
  };
  void* a = ThreadedNode("a", node_host);
  void* b = ThreadedNode("b", node_host);
  void* graph = velkara_Graph_new("g");
  velkara_Graph_SetAsStart(graph, a);
  velkara_Graph_SetAsEnd(graph, b);
  void* edge = velkara_Graph_CreateEdge(graph, a, b);
  void* record =
      velkara_EdgeConditionThreadedExecutor_new_pv(static_cast<void (*)(std::int32_t)>(condition));
  velkara_EdgeWrapper_SetCondition_rcvelkara_graphs_swig_helpers_EdgeConditionThreadedExecutor(
      edge, record);
  // Both handles are released before the run, yet the condition still gets called, as the recorded
  // ids show.
  velkara_EdgeConditionThreadedExecutor_delete(record);
  velkara_EdgeWrapper_delete(edge);
  EXPECT_THAT(RunOnce(graph, "x"), ElementsAre("n"));
  // Node a (0), its condition (0), node b (1).
  EXPECT_THAT(ids, ElementsAre(0, 0, 1));
  velkara_Graph_delete(graph);
  velkara_CustomNodeWrapper_delete(a);
  velkara_CustomNodeWrapper_delete(b);
}

TEST(ProcessTest, SimplifiedHandlesCountFromOneAndAreNeverReused) {
  HostNode echo{[] { ReplyText(FirstText(velkara_CustomNodeProcessExecutor_GetLastInputs())); }};
  OneNodeExecutor run(PlainNode("echo", echo));
  void* executor = run.executor();
  void* value = velkara_Text_new_std_string("v");

  // The first handle in this process is 1, and its single result is the input text.
  EXPECT_EQ(velkara_ExecutorInterface_ExecuteSimplified(executor, value, "one"), 1);
  ASSERT_TRUE(velkara_ExecutorInterface_HasMoreResults(executor, 1));
  void* result = velkara_ExecutorInterface_GetNextResult(executor, 1);
  EXPECT_EQ(TextOf(result), "v");
  velkara_BaseData_delete(result);
  EXPECT_FALSE(velkara_ExecutorInterface_HasMoreResults(executor, 1));
  // Reading past the end yields data whose type id is "nullptr" instead of failing.
  result = velkara_ExecutorInterface_GetNextResult(executor, 1);  // past the end
  EXPECT_EQ(TakeText(velkara_type_id(result)), "nullptr");
  velkara_BaseData_delete(result);
  velkara_ExecutorInterface_CloseExecution(executor, 1);
  EXPECT_EQ(velkara_ExecutorInterface_ExecuteSimplified(executor, value, "two"), 2);
  // CleanupAllExecutions does not reset the counter: the next handle is 3.
  velkara_ExecutorInterface_CleanupAllExecutions(nullptr);
  EXPECT_EQ(velkara_ExecutorInterface_ExecuteSimplified(executor, value, "three"), 3);

  {
    LogCapture logs;
    EXPECT_FALSE(velkara_ExecutorInterface_HasMoreResults(executor, 7));
    result = velkara_ExecutorInterface_GetNextResult(executor, 7);
    EXPECT_EQ(TakeText(velkara_type_id(result)), "nullptr");
    velkara_BaseData_delete(result);
    // An unknown handle gives the "nullptr" result plus one error line naming it.
    EXPECT_THAT(logs.Messages(google::GLOG_ERROR), ElementsAre("Execution handle not found 7"));
  }

  // A failed read keeps the empty result and says why.
  auto failing = std::make_shared<library::BlockingStream<std::shared_ptr<graphs::BaseData>>>();
  failing->Close(absl::UnavailableError("gone"));
  // A stream closed with an error is registered under a new handle for the failed-read case.
  const std::int32_t broken = AddSimplifiedForTesting(failing);
  {
    LogCapture logs;
    result = velkara_ExecutorInterface_GetNextResult(executor, broken);
    EXPECT_EQ(TakeText(velkara_type_id(result)), "nullptr");
    velkara_BaseData_delete(result);
    EXPECT_THAT(logs.Messages(google::GLOG_ERROR),
                ElementsAre("Reading a result of execution " + std::to_string(broken) +
                            " failed: UNAVAILABLE: gone"));
  }

  // Past INT32_MAX nothing is executed.
  SetNextSimplifiedHandleForTesting(std::numeric_limits<std::int32_t>::max());
  // INT32_MAX itself is still handed out; the next call returns 0 and logs exactly one error
  // instead of wrapping around.
  EXPECT_EQ(velkara_ExecutorInterface_ExecuteSimplified(executor, value, "last"),
            std::numeric_limits<std::int32_t>::max());
  {
    LogCapture logs;
    EXPECT_EQ(velkara_ExecutorInterface_ExecuteSimplified(executor, value, "none"), 0);
    EXPECT_EQ(logs.Messages(google::GLOG_ERROR).size(), 1u);
  }
  velkara_ExecutorInterface_CleanupAllExecutions(nullptr);
  velkara_Text_delete(value);
}

}  // namespace
}  // namespace velkara::bindings
