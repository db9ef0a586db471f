// The callback bridges through the C interface: custom nodes, edge conditions, custom data and the
// host text filter, on the host's thread, on executor workers and nested in one another.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "bindings/graph_host_for_testing.h"
#include "bindings/velkara.h"
#include "gmock/gmock.h"
#include "graphs/edge.h"
#include "graphs/schema/data_schema.h"
#include "graphs/telemetry/span_recorder_for_testing.h"
#include "gtest/gtest.h"
#include "tests/support/log_capture.h"

namespace velkara::bindings {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using velkara::testing::LogCapture;

// One kind of custom node: how it is made and how its callback answers.
struct NodeKind {
  // Used only as the suffix of each instantiated test's name.
  const char* name;
  // Builds a node of this kind around the host's callbacks, named by the first argument; Make
  // passes "n".
  void* (*make)(const char*, HostNode&);
  // Executor name that the bridge writes into its error messages, as in "Output on <bridge>
  // callback is not set".
  const char* bridge;
  // Expected "CODE: message" when the callback returns without setting anything. The plain bridge
  // gives "UNKNOWN: " with an empty message. The threaded bridge gives an INVALID_ARGUMENT that
  // names itself.
  std::string nothing_set;
};

// Run once for each NodeKind, plain and threaded; each test builds nodes of GetParam()'s kind
// around the member host_.
class CustomNodeTest : public ::testing::TestWithParam<NodeKind> {
 protected:
  // Makes a node whose callback calls `answer(set)`, `set` storing a box as this kind's output.
  void* Make(std::function<void(const std::function<void(void*)>&)> answer) {
    // Both bodies are filled, so the same answer works whichever kind GetParam() makes. The plain
    // body stores through SetPlain; the threaded one stores through SetOutput with the execution
    // id the bridge passed in.
    host_.body = [answer] { answer(SetPlain); };
    host_.threaded_body = [answer](std::int32_t id) {
      // The id is captured, so a set made anywhere in the answer still reaches this execution's
      // slot.
      answer([id](void* box) { velkara_CustomNodeThreadedProcessExecutor_SetOutput(id, box); });
    };
    // host_ is shared by every node made here, and each Make overwrites both bodies, so only the
    // newest node's answer is current.
    return GetParam().make("n", host_);
  }
  HostNode host_;
};

TEST_P(CustomNodeTest, EveryOutcomeOfTheCallback) {
  const std::string bridge = GetParam().bridge;
  // One callback behaviour, and the text or "CODE: message" that Process is expected to return for
  // it.
  struct Case {
    const char* name;
    std::function<void(const std::function<void(void*)>&)> answer;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"nothing set", [](auto&) {}, GetParam().nothing_set},
      {"success without value",
       [](auto& set) {
         // An OK StatusOr holding a null pointer is counted as no output, not as a value.
         void* empty =
             velkara_StatusOr_SharedPtr_BaseData_new_rcstd_shared_ptr_Sl_velkara_graphs_BaseData_Sg_(
                 nullptr);
         set(empty);
         velkara_StatusOr_SharedPtr_BaseData_delete(empty);
       },
       "INVALID_ARGUMENT: Output on " + bridge + " callback is not set"},
      {"failure passed",
       [](auto& set) {
         void* status = velkara_Status_createStatus(5, "missing");
         void* box = velkara_StatusOr_SharedPtr_BaseData_new_rcabsl_Status(status);
         set(box);
         // The box and the status are both freed before Process returns, yet the failure still
         // comes out, so set keeps its own copy.
         velkara_StatusOr_SharedPtr_BaseData_delete(box);
         velkara_Status_delete(status);
       },
       "NOT_FOUND: missing"},
      {"set twice",
       [](auto& set) {
         // Each box is freed right after it is set; the later set replaces the earlier one, giving
         // "second".
         for (const char* text : {"first", "second"}) {
           void* box = TextBox(text);
           set(box);
           velkara_StatusOr_SharedPtr_BaseData_delete(box);
         }
       },
       "second"},
      {"standard throw", [](auto&) { throw std::runtime_error("boom"); }, "INTERNAL: boom"},
      {"other throw", [](auto&) { throw 42; }, "INTERNAL: Unknown exception in " + bridge},
  };
  // Each case gets a fresh node, deleted before the next Make rewrites host_'s bodies.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    void* node = Make(test.answer);
    // Process gives either the output text or the failure as "CODE: message", as the cases'
    // expected strings show.
    EXPECT_EQ(Process(node, "x"), test.outcome);
    velkara_CustomNodeWrapper_delete(node);
  }
}

// Covers a null user pointer (missing 0) and a null callback (missing 1). In both cases Process
// returns the bridge's own INVALID_ARGUMENT naming the pointer that is missing.
TEST_P(CustomNodeTest, NullPointersFailWithoutACall) {
  const std::string bridge = GetParam().bridge;
  // The executor kind follows the parameter's bridge name; only the threaded bridge name contains
  // "Threaded".
  const bool threaded = bridge.find("Threaded") != std::string::npos;
  for (int missing = 0; missing < 2; ++missing) {
    // missing 0: no user pointer, callback present; missing 1: user pointer is host_, callback
    // null.
    void* user = missing == 0 ? nullptr : &host_;
    const bool with_callback = missing != 1;
    void* record = threaded ? velkara_CustomNodeThreadedProcessExecutor_new(
                                  user, with_callback ? &HostNode::CallThreaded : nullptr)
                            : velkara_CustomNodeProcessExecutor_new(
                                  user, with_callback ? &HostNode::Call : nullptr);
    void* node =
        threaded
            ? velkara_CustomNodeWrapper_new_rcstd_string_rcvelkara_graphs_swig_helpers_CustomNodeThreadedProcessExecutor(
                  nullptr, record)
            : velkara_CustomNodeWrapper_new_rcstd_string_rcvelkara_graphs_swig_helpers_CustomNodeProcessExecutor(
                  nullptr, record);
    // Only the deleter matching the record's kind gets it; the other gets nullptr. The record is
    // freed before Process, so the wrapper holds its own copy.
    velkara_CustomNodeProcessExecutor_delete(threaded ? nullptr : record);
    velkara_CustomNodeThreadedProcessExecutor_delete(threaded ? record : nullptr);
    // The node was made with a null name, and its id reads back empty.
    EXPECT_EQ(TakeText(velkara_CustomNodeWrapper_id(node)), "");
    EXPECT_EQ(Process(node, "x"),
              std::string("INVALID_ARGUMENT: ") +
                  (missing == 0 ? "Custom node pointer in " : "Callback pointer in ") + bridge +
                  " is not set");
    velkara_CustomNodeWrapper_delete(node);
  }
}

// Instance names come from NodeKind::name, so the instances end in "/plain" and "/threaded".
INSTANTIATE_TEST_SUITE_P(
    Kinds, CustomNodeTest,
    ::testing::Values(NodeKind{"plain", &PlainNode, "CustomNodeProcessExecutor", "UNKNOWN: "},
                      NodeKind{"threaded", &ThreadedNode, "CustomNodeThreadedProcessExecutor",
                               "INVALID_ARGUMENT: Output on CustomNodeThreadedProcessExecutor "
                               "callback is not set"}),
    [](const auto& info) { return std::string(info.param.name); });

// Output and input slots belong to a single callback call. Nothing set outside a call leaks into
// one, and a call nested inside another leaves the outer call's slots as they were.
TEST(CustomNodeSlotsTest, EachCallHasSlotsOfItsOwn) {
  // A value left on this thread outside any call is not a later call's output.
  void* stray = TextBox("stray");
  // Called on the test thread while no callback is running.
  velkara_CustomNodeProcessExecutor_SetLastOutput(stray);
  velkara_StatusOr_SharedPtr_BaseData_delete(stray);
  HostNode silent{[] {}};
  void* quiet = PlainNode("quiet", silent);
  // The quiet node sets nothing, and the result is the plain nothing-set outcome, not "stray".
  EXPECT_EQ(Process(quiet, "x"), "UNKNOWN: ");

  // A nested run neither wipes the outer call's output nor its inputs.
  HostNode inner{[] {
    // The inner call sees its own input "deep", not the outer call's "top".
    std::string text = FirstText(velkara_CustomNodeProcessExecutor_GetLastInputs());
    ReplyText("inner(" + text + ")");
  }};
  void* inner_node = PlainNode("inner", inner);
  std::string nested;
  HostNode outer{[&] {
    // The outer output is set before the nested run, so the final "outer" result shows the inner
    // run did not overwrite it.
    ReplyText("outer");
    nested = Process(inner_node, "deep");
    // After the nested run returns, the outer call's inputs still read "top".
    EXPECT_EQ(FirstText(velkara_CustomNodeProcessExecutor_GetLastInputs()), "top");
  }};
  void* outer_node = PlainNode("outer", outer);
  EXPECT_EQ(Process(outer_node, "top"), "outer");
  EXPECT_EQ(nested, "inner(deep)");
  // Once every call has returned, this thread has no inputs left to read.
  EXPECT_EQ(FirstText(velkara_CustomNodeProcessExecutor_GetLastInputs()), "");
  for (void* node : {quiet, inner_node, outer_node}) velkara_CustomNodeWrapper_delete(node);
}

// After an execution finishes, its id reaches nothing: a later SetOutput or GetInputs with that id
// only logs an error each.
TEST(CustomNodeThreadedTest, ALateOutputIsOnlyLogged) {
  // Stays -1 until the callback records the id the bridge handed it.
  std::int32_t seen = -1;
  HostNode host;
  host.threaded_body = [&](std::int32_t id) {
    seen = id;
    void* box = TextBox("on time");
    velkara_CustomNodeThreadedProcessExecutor_SetOutput(id, box);
    velkara_StatusOr_SharedPtr_BaseData_delete(box);
  };
  void* node = ThreadedNode("t", host);
  EXPECT_EQ(Process(node, "x"), "on time");
  // Capture starts after the run, so only the two stale-id calls below are counted.
  LogCapture logs;
  void* late = TextBox("late");
  velkara_CustomNodeThreadedProcessExecutor_SetOutput(seen, late);
  velkara_StatusOr_SharedPtr_BaseData_delete(late);
  // A stale id yields an empty input vector, which is still a handle the caller frees.
  void* inputs = velkara_CustomNodeThreadedProcessExecutor_GetInputs(seen);
  EXPECT_EQ(velkara_vector_SharedPtr_BaseData_size(inputs), 0u);
  velkara_vector_SharedPtr_BaseData_delete(inputs);
  const std::string line = "Execution context with id " + std::to_string(seen) +
                           " not found in CustomNodeThreadedProcessExecutor";
  // One identical line comes from SetOutput and one from GetInputs, in that order.
  EXPECT_THAT(logs.Messages(google::GLOG_ERROR), ElementsAre(line, line));
  velkara_CustomNodeWrapper_delete(node);
}

// ---- Edge conditions.

// A host condition: `answer` runs in the callback with the value's text and gives the answer.
struct HostCondition {
  // Given a handle to the tested value, returns the condition's answer.
  std::function<bool(void* value)> answer;

  // Entry point for the plain condition bridge. self is the user pointer given to
  // EdgeConditionExecutor_new_pv_pv. It reads this thread's pending input, asks answer, frees the
  // handle, then stores the answer for the bridge.
  static void Plain(void* self) {
    void* value = velkara_EdgeConditionExecutor_GetLastInput();
    bool yes = static_cast<HostCondition*>(self)->answer(value);
    velkara_BaseData_delete(value);
    velkara_EdgeConditionExecutor_SetNextOutput(yes);
  }
  // The threaded callback gets only an execution id and no user pointer, so it reaches its target
  // through this static. A test sets it before any threaded evaluation runs.
  static HostCondition* threaded_target;
  // Reads and answers through the execution id instead of this thread's slots, so any thread
  // holding the id can answer.
  static void Threaded(std::int32_t id) {
    void* value = velkara_EdgeConditionThreadedExecutor_GetInput(id);
    bool yes = threaded_target->answer(value);
    velkara_BaseData_delete(value);
    velkara_EdgeConditionThreadedExecutor_SetOutput(id, yes);
  }
};
HostCondition* HostCondition::threaded_target = nullptr;

// a -> b when `condition` says so, a -> c otherwise; both b and c are ends.
std::vector<std::string> RunBranches(void* condition_record, bool threaded) {
  // Every node appends "!" to its first input. With input "in", a yields "in!" and each end that
  // runs yields "in!!", so a true answer gives two results and a false one gives one, from c.
  HostNode relay{
      [] { ReplyText(FirstText(velkara_CustomNodeProcessExecutor_GetLastInputs()) + "!"); }};
  void* a = PlainNode("a", relay);
  void* b = PlainNode("b", relay);
  void* c = PlainNode("c", relay);
  void* graph = velkara_Graph_new("branches");
  velkara_Graph_SetAsStart(graph, a);
  velkara_Graph_SetAsEnd(graph, b);
  velkara_Graph_SetAsEnd(graph, c);
  // Only a -> b gets the condition; a -> c has none.
  void* to_b = velkara_Graph_CreateEdge(graph, a, b);
  if (threaded) {
    velkara_EdgeWrapper_SetCondition_rcvelkara_graphs_swig_helpers_EdgeConditionThreadedExecutor(
        to_b, condition_record);
  } else {
    velkara_EdgeWrapper_SetCondition_rcvelkara_graphs_swig_helpers_EdgeConditionExecutor(
        to_b, condition_record);
  }
  // Built before its handle is deleted; the graph keeps the edge, as the run's results show.
  velkara_EdgeWrapper_Build(to_b);
  velkara_EdgeWrapper_delete(to_b);
  // The unconditioned edge's handle is dropped at once, but the graph still has the edge.
  velkara_EdgeWrapper_delete(velkara_Graph_CreateEdge(graph, a, c));
  // RunOnce gives the output text of every end reached in one execution.
  std::vector<std::string> results = RunOnce(graph, "in");
  velkara_Graph_delete(graph);
  for (void* node : {a, b, c}) velkara_CustomNodeWrapper_delete(node);
  return results;
}

// Each kind is run with both answers. The condition is handed a's output "in!", so a true answer
// also shows it saw the right value.
TEST(EdgeConditionTest, TheHostsAnswerTakesOrSkipsTheBranch) {
  for (bool threaded : {false, true}) {
    for (bool yes : {true, false}) {
      SCOPED_TRACE(std::string(threaded ? "threaded " : "plain ") + (yes ? "yes" : "no"));
      HostCondition host{[yes](void* value) { return TextOf(value) == "in!" && yes; }};
      // Only Threaded reads this; Plain gets &host as its user pointer instead.
      HostCondition::threaded_target = &host;
      void* record = threaded
                         ? velkara_EdgeConditionThreadedExecutor_new_pv(&HostCondition::Threaded)
                         : velkara_EdgeConditionExecutor_new_pv_pv(&HostCondition::Plain, &host);
      std::vector<std::string> results = RunBranches(record, threaded);
      // One deleter gets the record and the other gets nullptr; the graph that held the condition
      // is already gone by now.
      velkara_EdgeConditionExecutor_delete(threaded ? nullptr : record);
      velkara_EdgeConditionThreadedExecutor_delete(threaded ? record : nullptr);
      if (yes) {
        // Both b and c ran, each giving "in!!".
        EXPECT_THAT(results, UnorderedElementsAre("in!!", "in!!"));
      } else {
        // Only c ran.
        EXPECT_THAT(results, ElementsAre("in!!"));
      }
    }
  }
}

// A second SetCondition on the same edge replaces the first. Were the false condition kept, b, the
// only end, would not produce "in!!".
TEST(EdgeConditionTest, TheSecondConditionWins) {
  HostCondition no{[](void*) { return false; }};
  HostCondition yes{[](void*) { return true; }};
  void* first = velkara_EdgeConditionExecutor_new_pv_pv(&HostCondition::Plain, &no);
  void* second = velkara_EdgeConditionExecutor_new_pv_pv(&HostCondition::Plain, &yes);
  HostNode relay{
      [] { ReplyText(FirstText(velkara_CustomNodeProcessExecutor_GetLastInputs()) + "!"); }};
  void* a = PlainNode("a", relay);
  void* b = PlainNode("b", relay);
  void* graph = velkara_Graph_new("g");
  velkara_Graph_SetAsStart(graph, a);
  velkara_Graph_SetAsEnd(graph, b);
  void* edge = velkara_Graph_CreateEdge(graph, a, b);
  velkara_EdgeWrapper_SetCondition_rcvelkara_graphs_swig_helpers_EdgeConditionExecutor(edge, first);
  velkara_EdgeWrapper_SetCondition_rcvelkara_graphs_swig_helpers_EdgeConditionExecutor(edge,
                                                                                       second);
  velkara_EdgeConditionExecutor_delete(first);  // the edge keeps copies
  velkara_EdgeConditionExecutor_delete(second);
  // The edge handle is dropped before the run; the graph keeps the edge and its condition.
  velkara_EdgeWrapper_delete(edge);
  EXPECT_THAT(RunOnce(graph, "in"), ElementsAre("in!!"));
  velkara_Graph_delete(graph);
  velkara_CustomNodeWrapper_delete(a);
  velkara_CustomNodeWrapper_delete(b);
}

// Evaluates a condition built from `record` once, as the executor does, on this thread.
bool EvaluateOnce(void* record, bool threaded) {
  // Builds a one-edge graph a -> b and compiles it. It then calls the compiled edge's condition
  // directly on this thread with Text "tested", with no executor in between.
  void* graph = velkara_Graph_new("g");
  HostNode dummy{[] {}};
  void* a = PlainNode("a", dummy);
  void* b = PlainNode("b", dummy);
  void* edge = velkara_Graph_CreateEdge(graph, a, b);
  if (threaded) {
    velkara_EdgeWrapper_SetCondition_rcvelkara_graphs_swig_helpers_EdgeConditionThreadedExecutor(
        edge, record);
  } else {
    velkara_EdgeWrapper_SetCondition_rcvelkara_graphs_swig_helpers_EdgeConditionExecutor(edge,
                                                                                         record);
  }
  // The handle is freed; the graph keeps the edge and its condition.
  velkara_EdgeWrapper_delete(edge);
  velkara_Graph_SetAsStart(graph, a);
  velkara_Graph_SetAsEnd(graph, b);
  void* compiled = velkara_Graph_CompileAndReturnRaw(graph);
  // Edges leaving node "a"; the only one goes to b, at index 0.
  void* edges = velkara_CompiledGraphInterface_Edges(compiled, "a");
  // The compiled edge stores a callable condition that takes a data value and answers a bool.
  const auto& condition = static_cast<graphs::Edge*>(velkara_vector_Edge_get(edges, 0))->condition;
  graphs::Text value("tested");
  bool answer = (*condition)(value);
  // The compiled graph is torn down through its graph first, then its handle is freed, then the
  // graph and nodes.
  velkara_Graph_DestroyCompiledGraph(graph, compiled);
  velkara_CompiledGraphInterface_delete(compiled);
  velkara_Graph_delete(graph);
  velkara_CustomNodeWrapper_delete(a);
  velkara_CustomNodeWrapper_delete(b);
  return answer;
}

// Each fault in either bridge answers false. A missing callback or a throw logs exactly one error;
// a callback that stores nothing logs none.
TEST(EdgeConditionTest, EveryFaultAnswersFalseWithOneError) {
  struct Case {
    const char* name;
    bool threaded;
    bool with_callback;
    std::string error;  // "" for no log line
  };
  // Static so the captureless lambdas below, which must convert to C function pointers, can reach
  // the current case's behaviour.
  static std::function<void()> body;
  // Each case pairs an expectation with the body its callback runs; the no-callback cases have no
  // body because nothing is called.
  const std::vector<std::pair<Case, std::function<void()>>> cases = {
      {{"plain without callback", false, false,
        "Callback pointer in EdgeConditionExecutor is not set"},
       nullptr},
      {{"threaded without callback", true, false,
        "Callback pointer in EdgeConditionThreadedExecutor is not set"},
       nullptr},
      {{"plain stores nothing", false, true, ""}, [] {}},
      {{"threaded stores nothing", true, true, ""}, [] {}},
      {{"plain standard throw", false, true, "Exception in EdgeConditionExecutor: no"},
       [] { throw std::runtime_error("no"); }},
      {{"threaded standard throw", true, true, "Exception in EdgeConditionThreadedExecutor: no"},
       [] { throw std::runtime_error("no"); }},
      {{"plain other throw", false, true, "Unknown exception in EdgeConditionExecutor"},
       [] { throw 7; }},
      {{"threaded other throw", true, true, "Unknown exception in EdgeConditionThreadedExecutor"},
       [] { throw 7; }},
  };
  // A true answer left on this thread outside any evaluation is not an evaluation's answer.
  velkara_EdgeConditionExecutor_SetNextOutput(true);
  for (const auto& [test, behaviour] : cases) {
    SCOPED_TRACE(test.name);
    body = behaviour;
    // Captureless so they convert to the C callback types; each one runs whatever body is current.
    velkara_edge_condition_callback plain = [](void*) { body(); };
    velkara_edge_condition_threaded_callback threaded = [](std::int32_t) { body(); };
    // Plain records get a null user pointer. The stores-nothing case still logs nothing, so the
    // plain condition bridge does not require a user pointer.
    void* record =
        test.threaded
            ? velkara_EdgeConditionThreadedExecutor_new_pv(test.with_callback ? threaded : nullptr)
            : velkara_EdgeConditionExecutor_new_pv_pv(test.with_callback ? plain : nullptr,
                                                      nullptr);
    // A new capture for each case, so each case checks only its own single line or none.
    LogCapture logs;
    // The answer is false even in the stores-nothing cases, despite the true left outside, so that
    // stray value is never used.
    EXPECT_FALSE(EvaluateOnce(record, test.threaded));
    if (test.error.empty()) {
      EXPECT_THAT(logs.Messages(google::GLOG_ERROR), IsEmpty());
    } else {
      EXPECT_THAT(logs.Messages(google::GLOG_ERROR), ElementsAre(test.error));
    }
    velkara_EdgeConditionExecutor_delete(test.threaded ? nullptr : record);
    velkara_EdgeConditionThreadedExecutor_delete(test.threaded ? record : nullptr);
  }
  // After all evaluations this thread's input slot is empty: the value's type name reads
  // "nullptr".
  void* outside = velkara_EdgeConditionExecutor_GetLastInput();
  EXPECT_EQ(TakeText(velkara_type_id(outside)), "nullptr");
  velkara_BaseData_delete(outside);
}

// A threaded condition may be answered from a thread other than the one the bridge called, using
// only the execution id.
TEST(EdgeConditionTest, AnotherThreadMayAnswer) {
  // Cleared so nothing here goes through HostCondition.
  HostCondition::threaded_target = nullptr;
  // Static so the captureless callback and its helper thread can write it.
  static std::string seen;
  auto callback = [](std::int32_t id) {
    // The helper reads the input and sets the output by id. The callback joins it, so the answer
    // is stored before the callback returns.
    std::thread helper([id] {
      void* value = velkara_EdgeConditionThreadedExecutor_GetInput(id);
      seen = TextOf(value);
      velkara_BaseData_delete(value);
      velkara_EdgeConditionThreadedExecutor_SetOutput(id, true);
    });
    helper.join();
  };
  void* record =
      velkara_EdgeConditionThreadedExecutor_new_pv(static_cast<void (*)(std::int32_t)>(callback));
  EXPECT_TRUE(EvaluateOnce(record, true));
  // The helper thread saw the value EvaluateOnce passed in.
  EXPECT_EQ(seen, "tested");
  velkara_EdgeConditionThreadedExecutor_delete(record);
}

// An input handle a condition takes during a run stays valid after the run, the graph and the
// executor are gone, because the handle holds a share of the value.
TEST(EdgeConditionTest, AKeptInputOutlivesTheExecution) {
  static void* kept = nullptr;
  auto callback = [](void*) {
    // The handle is kept instead of freed; it is freed at the end of the test.
    kept = velkara_EdgeConditionExecutor_GetLastInput();
    velkara_EdgeConditionExecutor_SetNextOutput(true);
  };
  void* record =
      velkara_EdgeConditionExecutor_new_pv_pv(static_cast<void (*)(void*)>(callback), nullptr);
  // The answer is true, so both branches run.
  EXPECT_THAT(RunBranches(record, false), UnorderedElementsAre("in!!", "in!!"));
  velkara_EdgeConditionExecutor_delete(record);
  // The executor is gone; the host's share keeps the tested value.
  ASSERT_NE(kept, nullptr);
  // This is a's output, the value the condition was given.
  EXPECT_EQ(TextOf(kept), "in!");
  velkara_BaseData_delete(kept);
}

// ---- Custom data.

// A host value: counts destructor calls and records the thread that ran the last one.
struct HostValue {
  explicit HostValue(std::string text) : text(std::move(text)) {}

  std::string text;
  // Atomic because the destructor callback may run on another thread than the one reading the
  // count.
  std::atomic<int> destroyed{0};
  // Written only by Destroy, and read only after the dropping thread is joined.
  std::thread::id destroyed_on;

  // To-string callback: stores a pointer into text as this call's output; the expected strings
  // show the wrapper returns that text.
  static void ToText(void* self) {
    velkara_CustomDataToStringExecutor_SetNextOutput(static_cast<HostValue*>(self)->text.c_str());
  }
  // Destructor callback: runs on whichever thread frees the last share of the wrapped value, and
  // records that thread.
  static void Destroy(void* self) {
    auto* value = static_cast<HostValue*>(self);
    value->destroyed_on = std::this_thread::get_id();
    ++value->destroyed;
  }
};

// Wraps a host value under the type name "Order" with the given number. A to-string callback other
// than HostValue::ToText may be passed, but the destructor is always HostValue::Destroy.
void* NewCustom(HostValue& host, std::uint64_t value = 7,
                velkara_custom_data_callback to_string_callback = nullptr) {
  void* to_string = velkara_CustomDataToStringExecutor_new(
      &host, to_string_callback != nullptr ? to_string_callback : &HostValue::ToText);
  void* destructor = velkara_CustomDataDestructorExecutor_new(&host, &HostValue::Destroy);
  void* data = velkara_CustomDataWrapper_new("Order", value, to_string, destructor);
  // Both records are freed right after the wrapper is made; later ToString and delete calls still
  // reach host, so the wrapper keeps copies.
  velkara_CustomDataToStringExecutor_delete(to_string);
  velkara_CustomDataDestructorExecutor_delete(destructor);
  return data;
}

TEST(CustomDataTest, KindValueAndText) {
  HostValue host{"order #7"};
  void* data = NewCustom(host, std::numeric_limits<std::uint64_t>::max());
  // velkara_type_id names the wrapper's own C++ class, not the host's type name "Order".
  EXPECT_EQ(TakeText(velkara_type_id(data)), "N7velkara6graphs12swig_helpers17CustomDataWrapperE");
  const char* type = velkara_CustomDataWrapper_type_id(data);
  EXPECT_STREQ(type, "Order");
  // A second call returns the same pointer, so the name is stored with the wrapper rather than
  // copied on each call.
  EXPECT_EQ(velkara_CustomDataWrapper_type_id(data), type);
  // The largest uint64 comes back unchanged.
  EXPECT_EQ(velkara_CustomDataWrapper_value(data), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(TakeText(velkara_CustomDataWrapper_ToString(data)), "order #7");
  // The BaseData export reaches the same host callback.
  EXPECT_EQ(TakeText(velkara_BaseData_ToString(data)), "order #7");
  // A second handle that shares the same value; it is freed separately below.
  void* as_custom = velkara_BaseDataAs_CustomDataWrapper(data);
  ASSERT_NE(as_custom, nullptr);
  EXPECT_EQ(velkara_CustomDataWrapper_value(as_custom), std::numeric_limits<std::uint64_t>::max());
  // A cast to the wrong kind gives null, in both directions.
  EXPECT_EQ(velkara_BaseDataAs_Text(data), nullptr);
  void* text = velkara_Text_new_std_string("t");
  EXPECT_EQ(velkara_BaseDataAs_CustomDataWrapper(text), nullptr);
  velkara_Text_delete(text);
  // Dropping one share does not destroy the value; only dropping the last one runs Destroy.
  velkara_CustomDataWrapper_delete(as_custom);
  EXPECT_EQ(host.destroyed, 0);
  velkara_CustomDataWrapper_delete(data);
  EXPECT_EQ(host.destroyed, 1);
}

// A null type name makes Create throw std::logic_error, so the test frees the two records itself.
TEST(CustomDataTest, ANullTypeNameIsRefused) {
  void* to_string = velkara_CustomDataToStringExecutor_new(nullptr, nullptr);
  void* destructor = velkara_CustomDataDestructorExecutor_new(nullptr, nullptr);
  EXPECT_THROW(velkara_CustomDataWrapper_new(nullptr, 1, to_string, destructor), std::logic_error);
  velkara_CustomDataToStringExecutor_delete(to_string);
  velkara_CustomDataDestructorExecutor_delete(destructor);
}

// Each null pointer in the to-string record logs one error per call. The destructor record with
// null data logs its own error when the value is freed.
TEST(CustomDataTest, NullPointersLogOnceEach) {
  // A non-null user pointer that is never read, since the callback in that case is null.
  int marker = 0;
  struct Case {
    void* data;
    velkara_custom_data_callback callback;
    std::string error;
  };
  const std::vector<Case> cases = {
      {nullptr, &HostValue::ToText, "Custom data in CustomDataToStringExecutor is not set"},
      {&marker, nullptr, "Callback in CustomDataToStringExecutor is not set"},
  };
  for (const Case& test : cases) {
    void* to_string = velkara_CustomDataToStringExecutor_new(test.data, test.callback);
    void* destructor = velkara_CustomDataDestructorExecutor_new(nullptr, nullptr);
    void* data = velkara_CustomDataWrapper_new("T", 1, to_string, destructor);
    LogCapture logs;
    // A failed to-string call gives empty text.
    EXPECT_EQ(TakeText(velkara_CustomDataWrapper_ToString(data)), "");
    velkara_CustomDataWrapper_delete(data);
    // Exactly two lines: the to-string error first, then the destructor's error at delete.
    EXPECT_THAT(logs.Messages(google::GLOG_ERROR),
                ElementsAre(test.error, "Custom data in CustomDataDestructorExecutor is not set"));
    velkara_CustomDataToStringExecutor_delete(to_string);
    velkara_CustomDataDestructorExecutor_delete(destructor);
  }
}

TEST(CustomDataTest, TheDestructorRunsOnceOnTheThreadThatDropsTheLastShare) {
  // Returns its first input unchanged, so the custom value itself becomes the result.
  HostNode pass{[] {
    void* inputs = velkara_CustomNodeProcessExecutor_GetLastInputs();
    // A new handle to element 0, freed once the box holds its own share.
    void* first = velkara_vector_SharedPtr_BaseData_safe_get(inputs, 0);
    void* box =
        velkara_StatusOr_SharedPtr_BaseData_new_rcstd_shared_ptr_Sl_velkara_graphs_BaseData_Sg_(
            first);
    velkara_BaseData_delete(first);
    SetPlain(box);
    velkara_StatusOr_SharedPtr_BaseData_delete(box);
    velkara_vector_SharedPtr_BaseData_delete(inputs);
  }};
  // Held in a unique_ptr so the executor can be torn down before the result is dropped.
  auto run = std::make_unique<OneNodeExecutor>(PlainNode("pass", pass));
  HostValue host{"custom"};
  void* data = NewCustom(host);
  // Set up before Execute so the execution's spans are recorded.
  graphs::testing::SpanRecorder recorder;
  void* results = velkara_ExecutorInterface_Execute(run->executor(), data, "custom-run");
  // The test's handle is dropped at once; the execution holds its own share.
  velkara_CustomDataWrapper_delete(data);
  ASSERT_TRUE(velkara_InputStream_SharedPtr_BaseData_HasNext(results));
  void* box = velkara_InputStream_SharedPtr_BaseData_Read(results);
  // The value handle is taken from the box before the box is freed.
  void* result = velkara_StatusOr_SharedPtr_BaseData_value(box);
  velkara_StatusOr_SharedPtr_BaseData_delete(box);
  // There is a single result: the stream ends after one read.
  EXPECT_FALSE(velkara_InputStream_SharedPtr_BaseData_HasNext(results));
  velkara_InputStream_SharedPtr_BaseData_delete(results);
  run.reset();
  // The executor and stream are gone, but result still holds a share, so Destroy has not run yet.
  EXPECT_EQ(host.destroyed, 0);
  EXPECT_EQ(velkara_CustomDataWrapper_value(result), 7u);

  // The last share is dropped on a new thread, and Destroy records that thread.
  std::thread dropper([&] { velkara_BaseData_delete(result); });
  const std::thread::id dropper_id = dropper.get_id();
  dropper.join();
  EXPECT_EQ(host.destroyed, 1);
  EXPECT_EQ(host.destroyed_on, dropper_id);
  // The executor recorded the input's text, from the host's callback, on the execution span.
  bool recorded = false;
  for (const auto& span : recorder.Ended()) {
    // The "input" attribute carries the text HostValue::ToText gave, "custom".
    recorded |= graphs::testing::SpanRecorder::StringAttribute(span, "input") == "custom";
  }
  EXPECT_TRUE(recorded);
}

// Same rule as the node slots. A stray text set outside a call is not used, and a ToString nested
// inside a to-string callback leaves the outer call's text in place.
TEST(CustomDataTest, EachToStringCallHasATextSlotOfItsOwn) {
  velkara_CustomDataToStringExecutor_SetNextOutput("stray");
  HostValue silent{""};
  auto store_nothing = [](void*) {};
  // The callback stores nothing, and the result is empty, not "stray".
  void* quiet = NewCustom(silent, 1, static_cast<void (*)(void*)>(store_nothing));
  EXPECT_EQ(TakeText(velkara_CustomDataWrapper_ToString(quiet)), "");

  // Static so the captureless outer_text can reach it.
  static void* inner = nullptr;
  HostValue inner_host{"inner"};
  inner = NewCustom(inner_host);
  auto outer_text = [](void*) {
    // Outer's text is stored first, then inner's ToString runs; the final "outer" shows the nested
    // call left outer's text alone.
    velkara_CustomDataToStringExecutor_SetNextOutput("outer");
    EXPECT_EQ(TakeText(velkara_CustomDataWrapper_ToString(inner)), "inner");
  };
  HostValue outer_host{""};
  void* outer = NewCustom(outer_host, 2, static_cast<void (*)(void*)>(outer_text));
  EXPECT_EQ(TakeText(velkara_CustomDataWrapper_ToString(outer)), "outer");
  // Deleting each wrapper runs its HostValue's Destroy; the HostValues outlive them.
  for (void* value : {quiet, inner, outer}) velkara_CustomDataWrapper_delete(value);
}

// ---- The host text filter.

struct FilterCalls {
  // Capacity of each buffer the filter passed, in call order.
  std::vector<std::uint64_t> capacities;
  // When set, Copy fills the whole buffer and writes no NUL.
  bool fill_without_nul = false;

  // Copies as much of the chunk as fits, then a NUL; or fills the whole buffer without one.
  static void Copy(void* self, const char* chunk, std::uint64_t length, char* out,
                   std::uint64_t capacity) {
    // self is the user pointer given to CustomStringStreamReadThruExecutor_new.
    auto* calls = static_cast<FilterCalls*>(self);
    calls->capacities.push_back(capacity);
    if (calls->fill_without_nul) {
      std::memset(out, 'x', capacity);
      return;
    }
    // Leaves room for the NUL. With capacity 64 and "short", n = 5 and out[5] is the NUL. With the
    // 100-byte chunk and capacity 401, n = 100.
    std::uint64_t n = std::min(length, capacity - 1);
    std::memcpy(out, chunk, n);
    out[n] = '\0';
  }
};

// Reads every chunk of a filter holder: texts, or "CODE: message" of failures.
std::vector<std::string> ReadFilter(void* filter) {
  std::vector<std::string> chunks;
  // Reads until HasNext is false; each box gives either its text or its status as "CODE: message".
  while (velkara_CustomStringStreamReadThruWrapper_HasNext(filter)) {
    void* box = velkara_CustomStringStreamReadThruWrapper_Read(filter);
    chunks.push_back(velkara_StatusOr_string_ok(box)
                         ? TakeText(velkara_StatusOr_string_value(box))
                         : TakeText(velkara_Status_ToString(velkara_StatusOr_string_status(box))));
    velkara_StatusOr_string_delete(box);
  }
  return chunks;
}

// A new filter holder over `items` with `calls` as the callback's user pointer (or no callback).
void* NewFilter(std::vector<absl::StatusOr<std::string>> items, FilterCalls* calls,
                bool with_callback = true) {
  TextHolder* inner = TextStream(std::move(items));
  void* record = velkara_CustomStringStreamReadThruExecutor_new(
      calls, with_callback ? &FilterCalls::Copy : nullptr);
  // Create gives a StatusOr whose value is the filter handle.
  void* box = velkara_CustomStringStreamReadThruWrapper_Create(inner, record);
  // The filter keeps copies of both.
  velkara_CustomStringStreamReadThruExecutor_delete(record);
  delete inner;  // made by the test, not by an export: the library never owned it
  // A record without a callback still gives an ok filter here; the missing callback shows up on
  // each chunk when it is read.
  EXPECT_TRUE(velkara_StatusOr_CustomStringStreamReadThruWrapper_ok(box));
  // The filter handle is taken out before the box is freed.
  void* filter = velkara_StatusOr_CustomStringStreamReadThruWrapper_value(box);
  velkara_StatusOr_CustomStringStreamReadThruWrapper_delete(box);
  return filter;
}

// Short chunks get a 64-byte buffer; the 100-byte chunk got 401 bytes, so it is copied whole.
// "a\0b" is 3 bytes and is copied whole with a NUL after it, but it reads back as "a", the text up
// to the first NUL.
TEST(HostFilterTest, LongChunksGetRoomAndShortOnesTheUsualBuffer) {
  FilterCalls calls;
  const std::string long_chunk(100, 'l');
  void* filter = NewFilter({std::string("short"), long_chunk, std::string("a\0b", 3)}, &calls);
  EXPECT_THAT(ReadFilter(filter), ElementsAre("short", long_chunk, "a"));
  EXPECT_THAT(calls.capacities, ElementsAre(64u, 401u, 64u));
  velkara_CustomStringStreamReadThruWrapper_delete(filter);
}

TEST(HostFilterTest, AFullBufferWithoutNulIsReadToItsEndOnly) {
  FilterCalls calls;
  calls.fill_without_nul = true;
  void* filter = NewFilter({std::string("hi")}, &calls);
  // With no NUL in the buffer, the result is the full 64 bytes and nothing past them.
  EXPECT_THAT(ReadFilter(filter), ElementsAre(std::string(64, 'x')));
  velkara_CustomStringStreamReadThruWrapper_delete(filter);
}

TEST(HostFilterTest, FailuresAndAMissingCallback) {
  FilterCalls calls;
  void* passing = NewFilter({std::string("a"), absl::NotFoundError("gone")}, &calls);
  // A failed item comes out as its status.
  EXPECT_THAT(ReadFilter(passing), ElementsAre("a", "NOT_FOUND: gone"));
  velkara_CustomStringStreamReadThruWrapper_delete(passing);

  // No callback: each of the two items yields the same INVALID_ARGUMENT instead of its text.
  void* no_callback = NewFilter({std::string("a"), std::string("b")}, nullptr, false);
  const std::string unset =
      "INVALID_ARGUMENT: Callback pointer in CustomStringStreamReadThruExecutor is not set";
  EXPECT_THAT(ReadFilter(no_callback), ElementsAre(unset, unset));
  velkara_CustomStringStreamReadThruWrapper_delete(no_callback);

  TextHolder* inner = TextStream({std::string("a")});
  // A null executor record. With a real stream, Create fails the same way as a record without a
  // callback; with a null stream, it reports the stream instead.
  for (void* stream : {static_cast<void*>(inner), static_cast<void*>(nullptr)}) {
    void* box = velkara_CustomStringStreamReadThruWrapper_Create(stream, nullptr);
    EXPECT_EQ(TakeText(velkara_Status_ToString(
                  velkara_StatusOr_CustomStringStreamReadThruWrapper_status(box))),
              stream != nullptr ? unset : "INVALID_ARGUMENT: Input stream is invalid");
    velkara_StatusOr_CustomStringStreamReadThruWrapper_delete(box);
  }
  delete inner;  // made by the test, not by an export: the library never owned it
}

// ---- Re-entrancy and threads.

TEST(ReentrancyTest, CallbacksMayUseSimplifiedExecutionsWhileTheHostWaits) {
  HostNode echo{
      [] { ReplyText(FirstText(velkara_CustomNodeProcessExecutor_GetLastInputs()) + "+"); }};
  OneNodeExecutor inner(PlainNode("echo", echo));
  // The outer node runs the inner graph through the simplified exports and tries to stop and
  // destroy its own executor, which is refused.
  void* outer_executor = nullptr;
  // Runs on an executor worker inside outer's execution, while the host thread waits on outer's
  // simplified result.
  HostNode caller{[&] {
    std::string text = ReadSimplified(inner.Simplified("inside"));
    // Both calls target the executor whose execution is still running this callback. Each is
    // refused with one logged error, and the run goes on.
    velkara_GraphExecutorFactoryHelper_Destroy(outer_executor);
    velkara_ExecutorInterface_Stop(outer_executor);
    ReplyText(text);
  }};
  OneNodeExecutor outer(PlainNode("caller", caller));
  // Set before the run; the callback reads it through its reference capture.
  outer_executor = outer.executor();
  LogCapture logs;
  // The outer output is the inner run's result: "inside" plus "+".
  EXPECT_EQ(ReadSimplified(outer.Simplified("go")), "inside+");
  EXPECT_EQ(logs.Messages(google::GLOG_ERROR).size(), 2u);  // Destroy and Stop refused
}

TEST(ReentrancyTest, TwoHostThreadsReadTwoSimplifiedExecutions) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  // The "slow" execution blocks in its node until release is set; any other input replies at once.
  HostNode gate{[&] {
    std::string text = FirstText(velkara_CustomNodeProcessExecutor_GetLastInputs());
    if (text == "slow") {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return release; });
    }
    ReplyText(text);
  }};
  // The two executions must be able to run at once: while the slow one blocks in its node, the
  // fast one must still finish for the release to come.
  OneNodeExecutor run(PlainNode("gate", gate), 2);
  std::string slow;
  // This thread waits on the slow result while the main thread reads the fast one.
  std::thread waiting([&] { slow = ReadSimplified(run.Simplified("slow")); });
  // The fast execution completes while the other thread waits for the slow one's result.
  EXPECT_EQ(ReadSimplified(run.Simplified("fast")), "fast");
  {
    // release is changed under the mutex, so the waiting node cannot miss the notify.
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  waiting.join();
  EXPECT_EQ(slow, "slow");
}

// A host whose threaded callbacks hand their work to one thread of its own and wait for it.
class HostLoop {
 public:
  // thread_ is declared last, so the mutex, queue and flags exist before Serve starts.
  HostLoop() : thread_([this] { Serve(); }) {}
  // Serve returns only when stopping_ is set and the queue is empty, so calls queued before
  // destruction are still answered.
  ~HostLoop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Called on an executor worker: queues the call and waits until the loop has answered it.
  void Defer(std::int32_t id) {
    std::unique_lock<std::mutex> lock(mutex_);
    pending_.push_back(id);
    // One condition variable serves Serve and every waiting Defer, so notify_all wakes each of
    // them to check its own predicate.
    changed_.notify_all();
    changed_.wait(lock, [&] { return answered_.count(id) > 0; });
    // Erased once seen, so the set holds only ids whose waiters have not yet woken.
    answered_.erase(id);
  }

 private:
  void Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      // Reached only with stopping_ set and nothing queued.
      if (pending_.empty()) return;
      std::int32_t id = pending_.front();
      pending_.pop_front();
      // Unlocked around the library calls so other workers can queue their ids meanwhile.
      lock.unlock();
      std::string text = FirstText(velkara_CustomNodeThreadedProcessExecutor_GetInputs(id));
      void* box = TextBox(text + "|host");
      velkara_CustomNodeThreadedProcessExecutor_SetOutput(id, box);
      velkara_StatusOr_SharedPtr_BaseData_delete(box);
      lock.lock();
      // Recorded only after SetOutput, so a woken Defer returns with its output already in place.
      answered_.insert(id);
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::int32_t> pending_;
  std::set<std::int32_t> answered_;
  bool stopping_ = false;
  std::thread thread_;
};

// Two hundred executions on four workers pass through a plain node, a plain edge condition and a
// threaded node whose callback is answered on the HostLoop thread. Each must come out as
// "<i>|plain|host".
TEST(ThreadsTest, ManyParallelExecutionsThroughBothKinds) {
  HostLoop loop;
  HostNode plain{
      [] { ReplyText(FirstText(velkara_CustomNodeProcessExecutor_GetLastInputs()) + "|plain"); }};
  HostNode threaded;
  // Blocks the worker until the loop thread has set this id's output.
  threaded.threaded_body = [&](std::int32_t id) { loop.Defer(id); };
  // Static so the captureless lambda, cast below to a C function pointer, can be used. It answers
  // true only for values carrying "|plain".
  static auto answer = [](void*) {
    void* value = velkara_EdgeConditionExecutor_GetLastInput();
    velkara_EdgeConditionExecutor_SetNextOutput(TextOf(value).find("|plain") != std::string::npos);
    velkara_BaseData_delete(value);
  };
  void* first = PlainNode("plain", plain);
  void* second = ThreadedNode("threaded", threaded);
  void* graph = velkara_Graph_new("parallel");
  velkara_Graph_SetAsStart(graph, first);
  velkara_Graph_SetAsEnd(graph, second);
  void* edge = velkara_Graph_CreateEdge(graph, first, second);
  void* condition =
      velkara_EdgeConditionExecutor_new_pv_pv(static_cast<void (*)(void*)>(answer), nullptr);
  velkara_EdgeWrapper_SetCondition_rcvelkara_graphs_swig_helpers_EdgeConditionExecutor(edge,
                                                                                       condition);
  // The edge keeps a copy of the record, as in the other tests.
  velkara_EdgeConditionExecutor_delete(condition);
  velkara_EdgeWrapper_delete(edge);
  void* compiled = velkara_Graph_CompileAndReturnRaw(graph);
  // Four workers; the config handle is freed once the executor is created.
  void* config = velkara_GraphExecutorConfig_WithFixedWorkers(4);
  void* executor =
      velkara_GraphExecutorFactoryHelper_Create_pvelkara_graphs_CompiledGraphInterface_rcvelkara_graphs_GraphExecutorConfig(
          compiled, config);
  velkara_GraphExecutorConfig_delete(config);
  // Started before any Execute call.
  velkara_ExecutorInterface_Start(executor);

  constexpr int kExecutions = 200;
  std::vector<void*> streams;
  // Every execution is submitted before any stream is read.
  for (int i = 0; i < kExecutions; ++i) {
    void* value = velkara_Text_new_std_string(std::to_string(i).c_str());
    // The generated id is released with std::free after Execute.
    char* id = velkara_GenerateExecutionId();
    streams.push_back(velkara_ExecutorInterface_Execute(executor, value, id));
    std::free(id);
    velkara_Text_delete(value);
  }
  std::vector<std::thread> readers;
  std::vector<std::vector<std::string>> results(kExecutions);
  // Four reader threads; reader r drains streams r, r+4, r+8 and so on. Each writes only its own
  // slots of results, so no lock is needed.
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      for (int i = r; i < kExecutions; i += 4) results[i] = DrainResults(streams[i]);
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (int i = 0; i < kExecutions; ++i) {
    // For example, input "7" becomes "7|plain" at the plain node, passes the condition, and
    // becomes "7|plain|host" on the loop thread.
    EXPECT_THAT(results[i], ElementsAre(std::to_string(i) + "|plain|host"));
  }
  // The executor is destroyed and freed before the compiled graph, the graph and the nodes it ran.
  velkara_GraphExecutorFactoryHelper_Destroy(executor);
  velkara_ExecutorInterface_delete(executor);
  velkara_CompiledGraphInterface_delete(compiled);
  velkara_Graph_delete(graph);
  velkara_CustomNodeWrapper_delete(first);
  velkara_CustomNodeWrapper_delete(second);
}

}  // namespace
}  // namespace velkara::bindings
