// The spans of executions as the executor leaves them: every execution span ends, and an error or a
// cancellation keeps its Error status.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "glog/logging.h"
#include "gmock/gmock.h"
#include "graphs/executors/execution_id.h"
#include "graphs/executors/executor_for_testing.h"
#include "graphs/executors/graph_executor.h"
#include "graphs/graph.h"
#include "graphs/schema/data_stream.h"
#include "graphs/telemetry/span_recorder_for_testing.h"
#include "gtest/gtest.h"
#include "library/core/blocking_stream.h"

namespace velkara::graphs {
namespace {

using SpanStatus = opentelemetry::trace::StatusCode;
using ::testing::ElementsAre;
using testing::FnNode;
using testing::Inputs;
using testing::MakeText;
using testing::SpanData;
using testing::SpanRecorder;

// An executor of one worker over a graph "g" whose only node "only" runs `fn`.
std::unique_ptr<GraphExecutor> OneNodeSpanExecutor(testing::NodeFn fn) {
  Graph graph("g");
  auto only = std::make_shared<FnNode>("only", std::move(fn));
  graph.SetAsStart(only);
  graph.SetAsEnd(only);
  auto compiled = graph.Compile();
  CHECK(compiled.ok()) << compiled.status();
  return std::make_unique<GraphExecutor>(*std::move(compiled), 1);
}

TEST(ExecutorSpansTest, ExecutionSpanStatusAndEnd) {
  struct Case {
    const char* name;
    testing::NodeFn fn;
    bool cancel;
    SpanStatus status;
    std::string description;
    std::vector<std::string> output;
  };
  const Case kCases[] = {
      {"success", testing::JoinInputs("!"), false, SpanStatus::kOk, "", {"hi!"}},
      {"node error",
       [](const Inputs&) -> absl::StatusOr<std::shared_ptr<BaseData>> {
         return absl::UnavailableError("down");
       },
       false,
       SpanStatus::kError,
       "down",
       {Error(absl::UnavailableError("down")).ToString()}},
      {"cancelled", testing::JoinInputs("!"), true, SpanStatus::kError, "Execution cancelled", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SpanRecorder recorder;
    std::unique_ptr<GraphExecutor> owned = OneNodeSpanExecutor(c.fn);
    GraphExecutor& executor = *owned;
    const std::string id = GenerateExecutionId();
    auto results = executor.Execute(MakeText("hi"), id);
    if (c.cancel) executor.CancelExecution(id);
    executor.Start();
    testing::ReadAll(*results);
    executor.Stop();  // The collector has ended the span once it is joined.

    std::vector<SpanData> spans = recorder.Ended("g");
    ASSERT_EQ(spans.size(), 1u);
    const SpanData& span = spans[0];
    EXPECT_EQ(SpanRecorder::StringAttribute(span, "graph_id"), "g");
    EXPECT_EQ(SpanRecorder::StringAttribute(span, "execution_id"), id);
    EXPECT_EQ(SpanRecorder::StringAttribute(span, "service"), "workflows.Graph");
    EXPECT_EQ(SpanRecorder::StringAttribute(span, "method"), "execute");
    EXPECT_EQ(SpanRecorder::StringAttribute(span, "input"), "hi");
    if (!c.cancel) {
      EXPECT_EQ(SpanRecorder::ArrayAttribute(span, "output"), c.output);
    }
    EXPECT_EQ(span.status, c.status);
    EXPECT_EQ(span.status_description, c.description);
  }
}

TEST(ExecutorSpansTest, NodeSpansAreChildrenOfTheExecutionSpan) {
  SpanRecorder recorder;
  Graph graph("g");
  auto a = std::make_shared<FnNode>("a", testing::JoinInputs(">a"));
  auto b = std::make_shared<FnNode>("b", testing::JoinInputs(">b"));
  graph.SetAsStart(a);
  graph.SetAsEnd(b);
  graph.AddEdge(a, b);
  auto compiled = graph.Compile();
  ASSERT_TRUE(compiled.ok());
  GraphExecutor executor(*std::move(compiled), 2);
  executor.Start();
  testing::ReadAll(*executor.Execute(MakeText("x"), "exec-7"));
  executor.Stop();

  std::vector<SpanData> execution = recorder.Ended("g");
  std::vector<SpanData> first = recorder.Ended("a");
  std::vector<SpanData> second = recorder.Ended("b");
  ASSERT_EQ(execution.size(), 1u);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].parent_span_id, execution[0].context.span_id());
  EXPECT_EQ(second[0].parent_span_id, execution[0].context.span_id());
  EXPECT_EQ(SpanRecorder::StringAttribute(second[0], "execution_id"), "exec-7");
  // b links to the span that produced its input; a links to the execution span.
  ASSERT_EQ(second[0].links.size(), 1u);
  EXPECT_EQ(second[0].links[0].context, first[0].context);
  ASSERT_EQ(first[0].links.size(), 1u);
  EXPECT_EQ(first[0].links[0].context, execution[0].context);
  EXPECT_THAT(SpanRecorder::ArrayAttribute(second[0], "input"), ElementsAre("x>a"));
  EXPECT_THAT(SpanRecorder::ArrayAttribute(execution[0], "output"), ElementsAre("x>a>b"));
}

TEST(ExecutorSpansTest, StreamedInputIsNamedOnceItEnds) {
  SpanRecorder recorder;
  std::unique_ptr<GraphExecutor> owned = OneNodeSpanExecutor(testing::JoinInputs(""));
  GraphExecutor& executor = *owned;
  executor.Start();
  auto input = std::make_shared<library::BlockingStream<std::shared_ptr<BaseData>>>();
  input->Write(MakeText("a"));
  input->Write(MakeText("b"));
  input->Close();
  testing::ReadAll(*executor.ExecuteStream(input, GenerateExecutionId()));
  executor.Stop();
  std::vector<SpanData> spans = recorder.Ended("g");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_THAT(SpanRecorder::ArrayAttribute(spans[0], "input"), ElementsAre("a", "b"));
  EXPECT_THAT(SpanRecorder::ArrayAttribute(spans[0], "output"), ElementsAre("a", "b"));
  EXPECT_EQ(spans[0].status, SpanStatus::kOk);
}

// The span of an execution whose output is a text stream ends with the text once the stream does,
// though the host never reads its copy and every stream thread is held in a host's silent input:
// the span's own reading of the text waits for no stream thread.
TEST(ExecutorSpansTest, TextOutputEndsTheSpanWhileHostInputsHoldEveryStreamThread) {
  SpanRecorder recorder;
  auto text = std::make_shared<library::BlockingStream<std::string>>();
  Graph graph("g");
  auto only = std::make_shared<FnNode>(
      "only", [text](const Inputs&) -> absl::StatusOr<std::shared_ptr<BaseData>> {
        return std::make_shared<DataStream<std::string>>(text);
      });
  graph.SetAsStart(only);
  graph.SetAsEnd(only);
  auto compiled = graph.Compile();
  ASSERT_TRUE(compiled.ok()) << compiled.status();
  GraphExecutor executor(*std::move(compiled), /*worker_count=*/1, /*max_stream_threads=*/1);
  executor.Start();

  auto silent = std::make_shared<library::BlockingStream<std::shared_ptr<BaseData>>>();
  auto entered = std::make_shared<testing::Counter>();
  auto held = executor.ExecuteStream(std::make_shared<testing::HostInput>(silent, entered), "held");
  ASSERT_TRUE(entered->WaitFor(1));  // The only stream thread waits in the host's input.

  auto results = executor.Execute(MakeText("x"), "spoken");
  ASSERT_TRUE(results->HasNext());
  ASSERT_TRUE(results->Read().ok());  // The text stream, which the host leaves unread.
  text->Write("hello");
  text->Close();
  // Bounded, a guard against a hang only: the span ends as soon as the replay has read the end.
  std::vector<SpanData> ended;
  for (int i = 0; i < 6000 && ended.empty(); ++i) {
    for (const SpanData& span : recorder.Ended("g")) {
      if (SpanRecorder::StringAttribute(span, "execution_id") == "spoken") ended.push_back(span);
    }
    if (ended.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  silent->Close();
  testing::ReadAll(*held);
  executor.Stop();
  ASSERT_EQ(ended.size(), 1u) << "the span waits for a stream thread";
  EXPECT_THAT(SpanRecorder::ArrayAttribute(ended[0], "output"), ElementsAre("hello"));
}

// Executions are recycled: one that ran while nothing recorded must not carry that over to an
// execution that starts after a recording tracer was installed, nor the other way round.
TEST(ExecutorSpansTest, RecyclingFollowsTheTracerOfTheMoment) {
  std::unique_ptr<GraphExecutor> owned = OneNodeSpanExecutor(testing::JoinInputs("!"));
  GraphExecutor& executor = *owned;
  executor.Start();
  testing::ReadAll(*executor.Execute(MakeText("before"), "unrecorded"));
  {
    SpanRecorder recorder;
    testing::ReadAll(*executor.Execute(MakeText("during"), "recorded"));
    // The span ends on the thread that closed the stream, right after; wait for it.
    std::vector<SpanData> spans;
    for (int i = 0; i < 2000 && spans.empty(); ++i) {
      spans = recorder.Ended("g");
      if (spans.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(SpanRecorder::StringAttribute(spans[0], "execution_id"), "recorded");
    EXPECT_EQ(SpanRecorder::StringAttribute(spans[0], "input"), "during");
  }
  std::vector<std::string> outputs;
  auto results = executor.Execute(MakeText("after"), "unrecorded-again");
  while (results->HasNext()) {
    absl::StatusOr<std::shared_ptr<BaseData>> item = results->Read();
    ASSERT_TRUE(item.ok());
    outputs.push_back((*item)->ToString());
  }
  EXPECT_THAT(outputs, ElementsAre("after!"));
  executor.Stop();
}

}  // namespace
}  // namespace velkara::graphs
