/*
 * Tests of `ExecutionContext`, most of them on one thread. The `MarksTest` fixture drives the
 * by-id node-result and mark operations, taking the context's mutex for each call. Other tests
 * store results by index through a shared `NodeIdTable`, check the order of the output and error
 * queues, and count tasks. In the wait tests, a second thread changes the context while the main
 * thread blocks in `WaitForResults`. The remaining tests check that node stop tokens stay tied to
 * their own execution across `Release` and `Restart`, and when a restart starts a new execution
 * span.
 */
#include "graphs/executors/execution_context.h"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "graphs/node_stop_token.h"
#include "graphs/telemetry/graph_tracer.h"
#include "graphs/telemetry/span_recorder_for_testing.h"
#include "gtest/gtest.h"

namespace velkara::graphs {
namespace {

// A text value paired with a node context built from nulls and an empty id; being non-null, it is
// a real result, not the unreachable marker.
std::shared_ptr<BaseDataWithExecutionContext> Result(const std::string& text) {
  return std::make_shared<BaseDataWithExecutionContext>(
      std::make_shared<Text>(text), std::make_shared<NodeExecutionContext>(nullptr, nullptr, ""));
}

// A context whose node-result and mark operations the test drives under its mutex.
class MarksTest : public ::testing::Test {
 protected:
  void Mark(const std::string& from, const std::string& to) {
    // Each helper holds the mutex for exactly one call, because the node-result and mark
    // operations take no lock; helpers must not call one another while the lock is held.
    std::lock_guard<std::mutex> lock(context_->mutex());
    context_->MarkPathAsUnreachable(from, to);
  }
  bool Marked(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(context_->mutex());
    return context_->IsPathUnreachableFrom(from, to);
  }
  void SetResult(const std::string& id, std::shared_ptr<BaseDataWithExecutionContext> result) {
    std::lock_guard<std::mutex> lock(context_->mutex());
    context_->SetNodeResult(id, std::move(result));
  }
  bool HasResult(const std::string& id) {
    std::lock_guard<std::mutex> lock(context_->mutex());
    return context_->HasNodeResult(id);
  }
  // The predicate ignores the target id: with `follow` true the walk goes down every marked edge,
  // with false it stops after the edges leaving `id`.
  void Clear(const std::string& id, bool follow) {
    std::lock_guard<std::mutex> lock(context_->mutex());
    context_->ClearUnreachablePaths(id, [follow](const std::string&) { return follow; });
  }

  // Built without a node table, so every id in these tests gets an index of its own through the
  // by-id forms.
  std::unique_ptr<ExecutionContext> context_ = std::make_unique<ExecutionContext>("graph", "exec");
};

TEST_F(MarksTest, MarksAreDirected) {
  Mark("a", "b");
  // The test expects a second mark of the same edge to leave it marked.
  Mark("a", "b");
  EXPECT_TRUE(Marked("a", "b"));
  EXPECT_FALSE(Marked("b", "a"));
}

TEST_F(MarksTest, NullResultIsAnEntry) {
  // A null result still counts as an entry (the unreachable marker). `GetNodeResult` returns null
  // for it, and removing an id that was never set must do nothing.
  SetResult("a", nullptr);
  EXPECT_TRUE(HasResult("a"));
  {
    std::lock_guard<std::mutex> lock(context_->mutex());
    EXPECT_EQ(context_->GetNodeResult("a"), nullptr);
    context_->RemoveNodeResult("a");
    context_->RemoveNodeResult("never-set");
  }
  EXPECT_FALSE(HasResult("a"));
}

TEST_F(MarksTest, ClearingFollowsThePredicate) {
  struct Case {
    const char* name;
    bool follow;
    bool b_to_c_marked;
    bool b_marker_kept;
  };
  // In "stop", `Clear("a", false)` removes a→b and a's marker, then the predicate refuses b, so
  // b→c and the markers of b and c stay. In "follow", the walk enters b and then c, clearing b→c
  // and both markers.
  for (const Case& c : {Case{"stop", false, true, true}, Case{"follow", true, false, false}}) {
    SCOPED_TRACE(c.name);
    context_ = std::make_unique<ExecutionContext>("graph", "exec");
    Mark("a", "b");
    Mark("b", "c");
    SetResult("a", nullptr);
    SetResult("b", nullptr);
    SetResult("c", nullptr);
    Clear("a", c.follow);
    EXPECT_FALSE(Marked("a", "b"));
    EXPECT_FALSE(HasResult("a"));
    EXPECT_EQ(Marked("b", "c"), c.b_to_c_marked);
    EXPECT_EQ(HasResult("b"), c.b_marker_kept);
    EXPECT_EQ(HasResult("c"), c.b_marker_kept);
  }
}

TEST_F(MarksTest, ClearingKeepsRealResults) {
  // A non-null result is not an unreachable marker, so clearing keeps it while its outgoing mark
  // goes.
  SetResult("a", Result("kept"));
  Mark("a", "b");
  Clear("a", true);
  EXPECT_TRUE(HasResult("a"));
  EXPECT_FALSE(Marked("a", "b"));
}

// A value stored without a context of its own reads back paired with the execution's plain context;
// one stored with a context keeps it.
TEST(ExecutionContextTest, ResultsReadBackAsPairs) {
  // The table gives "plain" index 0 and "traced" index 1, so `SetResultAt(0, ...)` and
  // `GetNodeResult("plain")` reach the same slot.
  ExecutionContext context(
      "graph", "exec", std::make_shared<NodeIdTable>(std::vector<std::string>{"plain", "traced"}),
      telemetry::GraphTracer());
  auto value = std::make_shared<Text>("v");
  auto traced = std::make_shared<NodeExecutionContext>(nullptr, nullptr, "exec");
  std::lock_guard<std::mutex> lock(context.mutex());
  // With a null context stored, the read-back pairs the value with a plain context: its own span
  // is null and its root span is the execution span.
  context.SetResultAt(0, {value, nullptr});
  context.SetResultAt(1, {value, traced});

  std::shared_ptr<BaseDataWithExecutionContext> plain = context.GetNodeResult("plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->GetData(), value);
  ASSERT_NE(plain->GetContext(), nullptr);
  EXPECT_EQ(plain->GetContext()->GetSpan(), nullptr);
  EXPECT_EQ(plain->GetContext()->GetRootSpan(), context.ExecutionSpan());
  EXPECT_EQ(context.GetNodeResult("traced")->GetContext(), traced);
}

// A value without a context stored over one with a context lets that context go: it reads back
// with the plain context, never the stale one.
TEST(ExecutionContextTest, ValueWithoutContextReplacesTracedOne) {
  ExecutionContext context("graph", "exec",
                           std::make_shared<NodeIdTable>(std::vector<std::string>{"node"}),
                           telemetry::GraphTracer());
  auto traced = std::make_shared<NodeExecutionContext>(nullptr, nullptr, "exec");
  auto later = std::make_shared<Text>("later");
  std::lock_guard<std::mutex> lock(context.mutex());
  context.SetResultAt(0, {std::make_shared<Text>("first"), traced});
  // The `nullptr_t` overload resets the stored context rather than keeping the old one.
  context.SetResultAt(0, std::shared_ptr<BaseData>(later), nullptr);

  // A count of one means only the local `traced` still holds that context; the slot let it go.
  EXPECT_EQ(traced.use_count(), 1);
  std::shared_ptr<BaseDataWithExecutionContext> stored = context.GetNodeResult("node");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->GetData(), later);
  ASSERT_NE(stored->GetContext(), nullptr);
  EXPECT_EQ(stored->GetContext()->GetRootSpan(), context.ExecutionSpan());
  EXPECT_NE(stored->GetContext(), traced);
}

TEST_F(MarksTest, ClearingEndsOnSelfEdgesAndCycles) {
  // A self edge and the cycle a→b→a must not keep the walk going: the test expects it to end with
  // all three marks gone.
  Mark("a", "a");
  Mark("a", "b");
  Mark("b", "a");
  Clear("a", true);
  EXPECT_FALSE(Marked("a", "a"));
  EXPECT_FALSE(Marked("a", "b"));
  EXPECT_FALSE(Marked("b", "a"));
}

TEST(ExecutionContextTest, QueuesKeepPushOrder) {
  ExecutionContext context("graph", "exec");
  // Empty queues pop empty optionals rather than blocking.
  EXPECT_FALSE(context.PopOutputResult().has_value());
  EXPECT_FALSE(context.PopError().has_value());
  context.PushOutputResult(std::make_shared<Text>("1"));
  context.PushOutputResult(std::make_shared<Text>("2"));
  context.PushError(std::make_shared<Error>(absl::InternalError("x")));
  context.PushError(std::make_shared<Error>(absl::InternalError("y")));
  EXPECT_EQ((*context.PopOutputResult())->ToString(), "1");
  EXPECT_EQ((*context.PopOutputResult())->ToString(), "2");
  EXPECT_EQ((*context.PopError())->status().message(), "x");
  EXPECT_EQ((*context.PopError())->status().message(), "y");
}

TEST(ExecutionContextTest, RunningUntilCancelled) {
  ExecutionContext context("graph", "exec");
  EXPECT_FALSE(context.IsRunning());
  // No task is pending, so the wait condition already holds and the call must not block.
  context.WaitForResults();  // Nothing pending: returns at once.
  context.IncrementTasks();
  EXPECT_TRUE(context.IsRunning());
  context.PushOutputResult(std::make_shared<Text>("queued"));
  // After `Cancel`, neither the pending task nor the queued output keeps the execution running.
  context.Cancel();
  EXPECT_TRUE(context.IsCancelled());
  EXPECT_FALSE(context.IsRunning());
}

TEST(ExecutionContextTest, WaitWakesOnEachChange) {
  struct Case {
    const char* name;
    std::function<void(ExecutionContext&)> change;
  };
  // With one task pending and nothing queued, each change on its own must wake the waiter. For
  // "decrement", the count drops from 1 to 0.
  const Case kCases[] = {
      {"decrement", [](ExecutionContext& c) { c.DecrementTasks(); }},
      {"output", [](ExecutionContext& c) { c.PushOutputResult(std::make_shared<Text>("o")); }},
      {"error",
       [](ExecutionContext& c) { c.PushError(std::make_shared<Error>(absl::InternalError(""))); }},
      {"cancel", [](ExecutionContext& c) { c.Cancel(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ExecutionContext context("graph", "exec");
    context.IncrementTasks();
    // The change may land before or after the wait begins; the test hangs if a wait misses a
    // change made before it.
    std::thread changer([&] { c.change(context); });
    context.WaitForResults();
    changer.join();
  }
}

// What a node sees through `CurrentNodeStopToken` while the executor has the context's source
// installed.
std::stop_token NodeToken(ExecutionContext& context) {
  // The scope installs the context's source only while this function runs; the token it returns
  // stays tied to that source's state.
  NodeStopTokenScope scope(context.NodeStopToken());
  return CurrentNodeStopToken();
}

// A node's token is stopped by its own execution's stop, whether it asked before or after the
// stop, and never by the stop of the execution that reuses the context after it.
TEST(ExecutionContextTest, NodeTokensStopWithTheirOwnExecution) {
  struct Case {
    const char* name;
    bool stop_before_asking;
  };
  for (const Case& c : {Case{"asked before the stop", false}, Case{"asked after it", true}}) {
    SCOPED_TRACE(c.name);
    ExecutionContext context("graph", "exec-1");
    // In this case the token is asked for after the stop, and it must already report the stop.
    if (c.stop_before_asking) context.StopNodes();
    const std::stop_token first = NodeToken(context);
    if (!c.stop_before_asking) {
      EXPECT_FALSE(first.stop_requested());
      context.StopNodes();
    }
    EXPECT_TRUE(first.stop_requested());
    EXPECT_TRUE(NodeToken(context).stop_requested());

    context.Release();
    // A released and restarted context serves a new execution, whose fresh token is not stopped by
    // the earlier `StopNodes`.
    context.Restart("graph", "exec-2", telemetry::GraphTracer());
    const std::stop_token second = NodeToken(context);
    EXPECT_FALSE(second.stop_requested());
    context.StopNodes();
    EXPECT_TRUE(second.stop_requested());

    context.Release();
    context.Restart("graph", "exec-3", telemetry::GraphTracer());
    // This token is taken in exec-3. Stopping exec-4 must not reach it, while a token asked for in
    // exec-4 is stopped.
    const std::stop_token held = NodeToken(context);
    context.Release();
    context.Restart("graph", "exec-4", telemetry::GraphTracer());
    context.StopNodes();
    EXPECT_FALSE(held.stop_requested());
    EXPECT_TRUE(NodeToken(context).stop_requested());
  }
}

// A restarted context keeps its execution span only when the same tracer records nothing again:
// every other restart starts a span of the new tracer, and says so. A context that looks the
// graph tracer up itself, and kept it from the restart before, sees every change of it.
TEST(ExecutionContextTest, RestartStartsASpanUnlessTheSameTracerRecordsNothing) {
  struct Case {
    const char* name;
    bool recording_before;
    bool recording_after;
    bool same_tracer;
    bool started;
  };
  // Only a repeat of the same no-op tracer keeps the old span; every other case starts one.
  const Case kCases[] = {
      {"no-op, then the same no-op", false, false, true, false},
      {"no-op, then recording", false, true, false, true},
      {"recording, then the same recording", true, true, true, true},
      {"recording, then no-op", true, false, false, true},
  };
  for (const bool looked_up : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (looked_up ? ", looked up" : ", handed in"));
      std::optional<testing::SpanRecorder> recorder;
      // The cases treat a live `SpanRecorder` as a recording graph tracer and its absence as a
      // no-op one, as `IsRecording` is checked below.
      if (c.recording_before) recorder.emplace();
      ExecutionContext context("graph", "exec-1");
      if (looked_up) {
        // Once before, so that the restart below may use the tracer kept from this one.
        context.EndExecutionSpan({});
        context.Release();
        context.RestartWithGraphTracer("graph", "exec-1");
      }
      const std::shared_ptr<opentelemetry::trace::Span> first = context.ExecutionSpan();
      context.EndExecutionSpan({});
      context.Release();
      // Only a change of tracer replaces or drops the recorder; "the same" cases keep the one from
      // before.
      if (!c.same_tracer) {
        if (c.recording_after) {
          recorder.emplace();
        } else {
          recorder.reset();
        }
      }
      // Both paths must end with the graph tracer itself, whichever way it was obtained.
      const bool started = looked_up ? context.RestartWithGraphTracer("graph", "exec-2")
                                     : context.Restart("graph", "exec-2", telemetry::GraphTracer());
      EXPECT_EQ(started, c.started);
      EXPECT_EQ(context.tracer(), telemetry::GraphTracer());
      EXPECT_EQ(context.IsRecording(), c.recording_after);
      EXPECT_EQ(context.ExecutionSpan() != first, c.started);
      context.EndExecutionSpan({});
      if (c.recording_after) {
        // Spans named "graph" that the recorder has seen end. For the same recording tracer looked
        // up: the constructor's span, the first restart's span and the exec-2 span make 2 + 1 = 3;
        // handed in, 1 + 1 = 2. A new recorder sees only exec-2: 0 + 1.
        const size_t before = c.same_tracer ? (looked_up ? 2u : 1u) : 0u;
        EXPECT_EQ(recorder->Ended("graph").size(), before + 1);
      }
    }
  }
}

// Outside every scope, and once a scope has ended, a node sees the token that was there before.
TEST(ExecutionContextTest, NodeTokenScopesRestoreTheOuterToken) {
  ExecutionContext context("graph", "exec");
  // Outside every scope, the current token cannot be stopped at all.
  EXPECT_FALSE(CurrentNodeStopToken().stop_possible());
  std::stop_source outer;
  {
    NodeStopTokenScope outer_scope(outer.get_token());
    {
      NodeStopTokenScope inner_scope(context.NodeStopToken());
      context.StopNodes();
      EXPECT_TRUE(CurrentNodeStopToken().stop_requested());
    }
    // Once the inner scope ends, the outer token is current again; the context's `StopNodes` did
    // not reach it, but its own source does.
    const std::stop_token restored = CurrentNodeStopToken();
    EXPECT_FALSE(restored.stop_requested());
    outer.request_stop();
    EXPECT_TRUE(restored.stop_requested());
  }
  EXPECT_FALSE(CurrentNodeStopToken().stop_possible());
}

TEST(ExecutionContextTest, WaitWakesOnStop) {
  ExecutionContext context("graph", "exec");
  context.IncrementTasks();
  std::atomic<bool> stop{false};
  // The stopper sets `stop` before `Interrupt`, as `WaitForResults(stop)` requires. Since a task
  // stays pending, only `stop` can end the wait.
  std::thread stopper([&] {
    stop.store(true);
    context.Interrupt();
  });
  context.WaitForResults(stop);
  stopper.join();
}

}  // namespace
}  // namespace velkara::graphs
