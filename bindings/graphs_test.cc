// Graph building, compiled graphs and executors through the C interface.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bindings/graph_host_for_testing.h"
#include "bindings/velkara.h"
#include "gmock/gmock.h"
#include "graphs/compiled_graph.h"
#include "gtest/gtest.h"
#include "tests/support/log_capture.h"

namespace velkara::bindings {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using velkara::testing::LogCapture;

// A host node that passes its first input on, prefixed with its id.
struct Relay {
  // The host member is declared before node, so it is built first and PlainNode can take its
  // address; the body is filled in afterwards, which works because the callback only runs when the
  // node is processed.
  explicit Relay(const char* id) : node(PlainNode(id, host)) {
    // Each call takes its first input's text and answers it with ">" and the id appended; for
    // example, "in" through a then b gives "in>a>b". The id is copied into a string so the lambda
    // keeps its own text.
    host.body = [id = std::string(id)] {
      std::string text = FirstText(velkara_CustomNodeProcessExecutor_GetLastInputs());
      void* box = TextBox(text + ">" + id);
      velkara_CustomNodeProcessExecutor_SetLastOutput(box);
      velkara_StatusOr_SharedPtr_BaseData_delete(box);
    };
  }
  // The node wrapper is freed in the destructor body, before the host member it calls into is
  // destroyed.
  ~Relay() { velkara_CustomNodeWrapper_delete(node); }
  HostNode host;
  void* node;
};

// Takes and frees the graph's last compile error; after a successful compile it is the empty
// string.
std::string CompileError(void* graph) { return TakeText(velkara_Graph_GetLastCompileError(graph)); }

TEST(GraphExportsTest, BrokenGraphsCompileToNullWithTheirErrorText) {
  // twin shares the id "a" so that the duplicate-ids case can put two nodes with one id into a
  // graph.
  Relay a("a"), b("b"), c("c"), twin("a");
  struct Case {
    const char* name;
    std::function<void(void*)> build;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", [](void*) {}, "INVALID_ARGUMENT: Graph must have at least one start node"},
      {"no end", [&](void* g) { velkara_Graph_SetAsStart(g, a.node); },
       "INVALID_ARGUMENT: Graph must have at least one end node"},
      {"duplicate ids",
       [&](void* g) {
         velkara_Graph_SetAsStart(g, a.node);
         velkara_Graph_SetAsEnd(g, twin.node);
       },
       "INVALID_ARGUMENT: Graph cannot have duplicate node IDs"},
      {"edge to a node not added",
       [&](void* g) {
         velkara_Graph_SetAsStart(g, a.node);
         velkara_Graph_SetAsEnd(g, b.node);
         // Deleting the edge wrapper at once leaves the edge in the graph. Node c is never set as
         // start or end, so the edge points outside the graph.
         velkara_EdgeWrapper_delete(velkara_Graph_CreateEdge(g, a.node, c.node));
       },
       "INVALID_ARGUMENT: Found edge to node 'c' that is not added to the graph. Please use "
       "AddNode to add node to graph"},
      {"start with an incoming edge",
       [&](void* g) {
         // Both a and b are starts, but the edge from b into a gives start a an incoming edge.
         velkara_Graph_SetAsStart(g, a.node);
         velkara_Graph_SetAsStart(g, b.node);
         velkara_Graph_SetAsEnd(g, c.node);
         velkara_EdgeWrapper_delete(velkara_Graph_CreateEdge(g, a.node, c.node));
         velkara_EdgeWrapper_delete(velkara_Graph_CreateEdge(g, b.node, a.node));
       },
       "INVALID_ARGUMENT: Start node 'a' cannot have incoming edges"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A fresh graph for each case keeps one case's nodes and edges out of the next.
    void* graph = velkara_Graph_new("broken");
    test.build(graph);
    // The capture begins after the build, so exactly one ERROR line, the one from compiling, is
    // expected.
    LogCapture logs;
    EXPECT_EQ(velkara_Graph_CompileAndReturnRaw(graph), nullptr);
    EXPECT_THAT(logs.Messages(google::GLOG_ERROR),
                ElementsAre("Failed to compile graphs: " + test.error));
    // The stored error is the same text without the "Failed to compile graphs: " prefix that the
    // log adds.
    EXPECT_EQ(CompileError(graph), test.error);
    velkara_Graph_delete(graph);
  }
}

TEST(GraphExportsTest, AnEdgeIsStoredOnceWhenItsLastWrapperGoes) {
  Relay a("a"), b("b");
  void* graph = velkara_Graph_new(nullptr);
  velkara_Graph_SetAsStart(graph, a.node);
  velkara_Graph_SetAsEnd(graph, b.node);
  void* first = velkara_Graph_CreateEdge(graph, a.node, b.node);
  // The copy is a second wrapper of the same pending edge. The edge is counted only after wrappers
  // go, never while both are alive.
  void* second = velkara_EdgeWrapper_copy(first);
  // Compiles a fresh graph each time and checks that a's outgoing edges match b's parents, so the
  // edge is seen consistently from both ends. It then destroys the compiled object and frees its
  // handle.
  auto edges_of_a = [&] {
    void* compiled = velkara_Graph_CompileAndReturnRaw(graph);
    std::uint64_t count =
        velkara_vector_Edge_size(velkara_CompiledGraphInterface_Edges(compiled, "a"));
    std::uint64_t parents =
        velkara_vector_string_size(velkara_CompiledGraphInterface_ParentNodeIds(compiled, "b"));
    EXPECT_EQ(count, parents);
    velkara_Graph_DestroyCompiledGraph(graph, compiled);
    velkara_CompiledGraphInterface_delete(compiled);
    return count;
  };
  EXPECT_EQ(edges_of_a(), 0u);  // built by neither wrapper yet
  velkara_EdgeWrapper_Build(first);
  // Building through one wrapper alone adds nothing while the copy still exists.
  EXPECT_EQ(edges_of_a(), 0u);
  {
    LogCapture logs;
    // Once an edge has been built, changing it only logs an ERROR containing "built already".
    velkara_EdgeWrapper_SetToOptional(first);  // built: refused, not a crash
    EXPECT_THAT(logs.Messages(google::GLOG_ERROR), ElementsAre(HasSubstr("built already")));
  }
  velkara_EdgeWrapper_delete(second);
  // With the copy gone, the edge appears once even though first is still held.
  EXPECT_EQ(edges_of_a(), 1u);
  velkara_EdgeWrapper_delete(first);
  // Freeing the last wrapper does not add the edge a second time.
  EXPECT_EQ(edges_of_a(), 1u);
  EXPECT_EQ(CompileError(graph), "");
  velkara_Graph_delete(graph);
}

TEST(GraphExportsTest, AWrapperDeletedAfterItsGraphOnlyLogs) {
  Relay a("a"), b("b");
  void* graph = velkara_Graph_new("g");
  void* wrapper = velkara_Graph_CreateEdge(graph, a.node, b.node);
  velkara_Graph_delete(graph);
  LogCapture logs;
  // The graph is already gone, so this delete only writes one ERROR line.
  velkara_EdgeWrapper_delete(wrapper);
  EXPECT_EQ(logs.Messages(google::GLOG_ERROR).size(), 1u);
}

class CompiledGraphTest : public ::testing::Test {
 protected:
  CompiledGraphTest() {
    velkara_Graph_SetAsStart(graph_, a_.node);
    velkara_Graph_SetAsEnd(graph_, b_.node);
    velkara_EdgeWrapper_delete(velkara_Graph_CreateEdge(graph_, a_.node, b_.node));
    compiled_ = velkara_Graph_CompileAndReturnRaw(graph_);
  }
  ~CompiledGraphTest() override {
    // The compiled graph is destroyed without a graph handle, then its handle is freed. Members a_
    // and b_ are destroyed after the graph, when the destructor body ends.
    velkara_Graph_DestroyCompiledGraph(nullptr, compiled_);
    velkara_CompiledGraphInterface_delete(compiled_);
    velkara_Graph_delete(graph_);
  }

  // The compiled graph's own containers, which the executor reads.
  const graphs::CompiledGraphInterface& Own() {
    // The handle points to a shared_ptr that owns the compiled graph; dereferencing it twice
    // reaches the object the executor reads.
    return **static_cast<std::shared_ptr<graphs::CompiledGraphInterface>*>(compiled_);
  }

  Relay a_{"a"}, b_{"b"};
  void* graph_ = velkara_Graph_new("g");
  void* compiled_;
};

TEST_F(CompiledGraphTest, ViewsAreTheHostsOwnCopies) {
  void* nodes = velkara_CompiledGraphInterface_Nodes(compiled_);
  EXPECT_EQ(velkara_CompiledGraphInterface_Nodes(compiled_), nodes);
  // Reading a missing id through the map's __getitem__ inserts it, into the copy only.
  velkara_HashMap_StringToNode___getitem__(nodes, "ghost");
  // The copy now holds a, b and "ghost", while the compiled graph's own map still holds 2.
  EXPECT_EQ(velkara_HashMap_StringToNode_size(nodes), 3u);
  EXPECT_EQ(Own().Nodes().size(), 2u);

  // An unknown id gets an empty vector, and asking again returns the same handle.
  void* unknown = velkara_CompiledGraphInterface_Edges(compiled_, "zz");
  EXPECT_EQ(velkara_CompiledGraphInterface_Edges(compiled_, "zz"), unknown);
  EXPECT_EQ(velkara_CompiledGraphInterface_ParentNodeIds(compiled_, "zz"),
            velkara_CompiledGraphInterface_ParentNodeIds(compiled_, "zz"));
  void* edge = velkara_Edge_new();
  velkara_vector_Edge_push_back(unknown, edge);
  velkara_Edge_delete(edge);
  // Pushing into the copy for "zz" leaves the graph's own edges empty, and the id "other" gets a
  // separate empty copy.
  EXPECT_THAT(Own().Edges("zz"), IsEmpty());
  EXPECT_THAT(Own().Edges("other"), IsEmpty());
  EXPECT_EQ(velkara_vector_Edge_size(velkara_CompiledGraphInterface_Edges(compiled_, "other")), 0u);

  void* edges = velkara_CompiledGraphInterface_Edges(compiled_, "a");
  ASSERT_EQ(velkara_vector_Edge_size(edges), 1u);
  void* to = velkara_Edge_to_node_get(velkara_vector_Edge_get(edges, 0));
  EXPECT_EQ(TakeText(velkara_CustomNodeWrapper_id(to)), "b");
  EXPECT_EQ(velkara_HashSet_Node_size(velkara_CompiledGraphInterface_StartNodes(compiled_)), 1u);
  EXPECT_EQ(velkara_HashSet_Node_size(velkara_CompiledGraphInterface_EndNodes(compiled_)), 1u);
  EXPECT_EQ(velkara_HashMap_StringToLoop_size(velkara_CompiledGraphInterface_Loops(compiled_)), 0u);
}

TEST_F(CompiledGraphTest, ViewsSurviveTheGraph) {
  void* parents = velkara_CompiledGraphInterface_ParentNodeIds(compiled_, "b");
  velkara_Graph_delete(graph_);
  graph_ = nullptr;
  // Set to null so that the fixture destructor does not delete the graph a second time. The
  // parents and id views are still readable after it.
  ASSERT_EQ(velkara_vector_string_size(parents), 1u);
  EXPECT_EQ(TakeText(velkara_vector_string_get(parents, 0)), "a");
  EXPECT_EQ(TakeText(velkara_CompiledGraphInterface_id(compiled_)), "g");
}

TEST_F(CompiledGraphTest, VisualizeTakesThePathAsAFileName) {
  const std::string dir = ::testing::TempDir() + "/visualize";
  // The file name contains shell command syntax. The checks below show that the whole string is
  // written as a single file, and that no file named injected is created either in the working
  // directory or beside the image.
  const std::string path = dir + "/g$(touch injected).png";
  void* status = velkara_CompiledGraphInterface_Visualize(compiled_, path.c_str());
  EXPECT_TRUE(velkara_Status_ok(status)) << TakeText(velkara_Status_ToString(status));
  velkara_Status_delete(status);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists("injected"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/injected"));
}

TEST_F(CompiledGraphTest, ACompiledGraphIsDestroyedOnce) {
  void* executor =
      velkara_GraphExecutorFactoryHelper_Create_pvelkara_graphs_CompiledGraphInterface(compiled_);
  ASSERT_NE(executor, nullptr);
  {
    LogCapture logs;
    // Creating the executor handed the compiled graph to it. After that, both this destroy and a
    // second create are refused, each with one ERROR line.
    velkara_Graph_DestroyCompiledGraph(graph_, compiled_);  // the executor owns it
    EXPECT_EQ(
        velkara_GraphExecutorFactoryHelper_Create_pvelkara_graphs_CompiledGraphInterface(compiled_),
        nullptr);
    EXPECT_EQ(logs.Messages(google::GLOG_ERROR).size(), 2u);
  }
  velkara_ExecutorInterface_Start(executor);
  void* input = velkara_Text_new_std_string("in");
  EXPECT_THAT(DrainResults(velkara_ExecutorInterface_Execute(executor, input, "x")),
              ElementsAre("in>a>b"));
  velkara_Text_delete(input);
  velkara_GraphExecutorFactoryHelper_Destroy(executor);
  // The first destroy emptied the executor, so calling destroy again does nothing.
  velkara_GraphExecutorFactoryHelper_Destroy(executor);  // emptied: nothing happens
  velkara_ExecutorInterface_delete(executor);
  // The object went with the executor: the handle is not queried again, only freed.
  velkara_CompiledGraphInterface_delete(compiled_);
  // Recompiling gives the fixture destructor a live compiled graph to destroy.
  compiled_ = velkara_Graph_CompileAndReturnRaw(graph_);
}

TEST_F(CompiledGraphTest, DestroyingTwiceFreesOnce) {
  velkara_Graph_DestroyCompiledGraph(graph_, compiled_);
  velkara_Graph_DestroyCompiledGraph(graph_, compiled_);
  LogCapture logs;
  // Both creates return null, and together they log one ERROR line.
  EXPECT_EQ(
      velkara_GraphExecutorFactoryHelper_Create_pvelkara_graphs_CompiledGraphInterface(compiled_),
      nullptr);
  EXPECT_EQ(
      velkara_GraphExecutorFactoryHelper_Create_pvelkara_graphs_CompiledGraphInterface(nullptr),
      nullptr);
  EXPECT_EQ(logs.Messages(google::GLOG_ERROR).size(), 1u);
}

TEST_F(CompiledGraphTest, AnEmptyInputExecutesNothing) {
  void* executor =
      velkara_GraphExecutorFactoryHelper_Create_pvelkara_graphs_CompiledGraphInterface(compiled_);
  velkara_ExecutorInterface_Start(executor);
  void* holder = velkara_ExecutorInterface_GetNextResult(nullptr, -5);  // a holder holding nothing
  LogCapture logs;
  // An input holder that holds nothing gives an empty stream. Simplified execution returns 0, and
  // a null input returns null: three ERROR lines in all.
  void* results = velkara_ExecutorInterface_Execute(executor, holder, "x");
  ASSERT_NE(results, nullptr);
  EXPECT_FALSE(velkara_InputStream_SharedPtr_BaseData_HasNext(results));
  velkara_InputStream_SharedPtr_BaseData_delete(results);
  EXPECT_EQ(velkara_ExecutorInterface_ExecuteSimplified(executor, holder, "x"), 0);
  EXPECT_EQ(velkara_ExecutorInterface_Execute(executor, nullptr, "x"), nullptr);
  EXPECT_EQ(logs.Messages(google::GLOG_ERROR).size(), 3u);
  velkara_BaseData_delete(holder);
  velkara_GraphExecutorFactoryHelper_Destroy(executor);
  velkara_ExecutorInterface_delete(executor);
  velkara_CompiledGraphInterface_delete(compiled_);
  // The executor took the compiled graph, so only the handle is freed before a new graph is
  // compiled for the destructor.
  compiled_ = velkara_Graph_CompileAndReturnRaw(graph_);
}

TEST(DestroyOrderTest, EveryOrderOfReleasingTheHandlesIsSafe) {
  // Each step releases one of the handles a host holds after an execution has started; every
  // order of the steps must end without a fault, and the compiled graph handle must refuse to be
  // destroyed or handed over again once its executor took it.
  enum Step { kGraph, kCompiled, kExecutor, kResults, kSimplified };
  // The steps start in ascending order, so next_permutation visits all 5! = 120 orders before it
  // returns false.
  std::vector<Step> order = {kGraph, kCompiled, kExecutor, kResults, kSimplified};
  int orders = 0;
  do {
    std::string name;
    // Each step indexes one letter, so the starting order is named "GCERS" and its reverse "SREC
    // G" without the space, that is "SRECG".
    for (Step step : order) name += "GCERS"[step];
    SCOPED_TRACE(name);
    // The relays are declared inside the loop, so their nodes are deleted at the end of each
    // order, after every handle has been released.
    Relay a("a"), b("b");
    void* graph = velkara_Graph_new("g");
    velkara_Graph_SetAsStart(graph, a.node);
    velkara_Graph_SetAsEnd(graph, b.node);
    velkara_EdgeWrapper_delete(velkara_Graph_CreateEdge(graph, a.node, b.node));
    void* compiled = velkara_Graph_CompileAndReturnRaw(graph);
    ASSERT_NE(compiled, nullptr);
    void* executor =
        velkara_GraphExecutorFactoryHelper_Create_pvelkara_graphs_CompiledGraphInterface(compiled);
    velkara_ExecutorInterface_Start(executor);
    void* input = velkara_Text_new_std_string("in");
    void* results = velkara_ExecutorInterface_Execute(executor, input, "plain");
    const std::int32_t simplified =
        velkara_ExecutorInterface_ExecuteSimplified(executor, input, "simplified");
    velkara_Text_delete(input);
    for (Step step : order) {
      switch (step) {
        case kGraph:
          velkara_Graph_delete(graph);
          break;
        case kCompiled: {
          LogCapture logs;
          EXPECT_EQ(
              velkara_GraphExecutorFactoryHelper_Create_pvelkara_graphs_CompiledGraphInterface(
                  compiled),
              nullptr);
          velkara_Graph_DestroyCompiledGraph(nullptr, compiled);
          // After the handover, create and destroy each log one ERROR, and the handle itself is
          // then freed.
          EXPECT_EQ(logs.Messages(google::GLOG_ERROR).size(), 2u);
          velkara_CompiledGraphInterface_delete(compiled);
          break;
        }
        case kExecutor:
          velkara_GraphExecutorFactoryHelper_Destroy(executor);
          velkara_ExecutorInterface_delete(executor);
          break;
        case kResults:
          // Whatever was produced before the executor went, then the end of the stream.
          DrainResults(results);
          break;
        case kSimplified:
          // Reads by the execution handle alone with a null executor pointer, then closes the
          // execution.
          ReadSimplified(simplified);
          break;
      }
    }
    ++orders;
  } while (std::next_permutation(order.begin(), order.end()));
  // 120 is 5!, the number of orders of the five steps.
  EXPECT_EQ(orders, 120);
}

}  // namespace
}  // namespace velkara::bindings
