// Nodes that leave their run pending: the worker is freed while the node waits, and the run's end
// goes on exactly as a run that ended at once (results, retries, fallbacks, errors, cancellation,
// spans, stopping).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "graphs/executors/execution_id.h"
#include "graphs/executors/executor_for_testing.h"
#include "graphs/executors/graph_executor.h"
#include "graphs/graph.h"
#include "graphs/node_stop_token.h"
#include "graphs/telemetry/span_recorder_for_testing.h"
#include "gtest/gtest.h"
#include "library/core/blocking_stream.h"

namespace velkara::graphs {
namespace {

using ::testing::ElementsAre;
using testing::FnNode;
using testing::Inputs;
using testing::MakeText;
using testing::NodeFn;
using testing::ReadAll;
using testing::Texts;
using ::testing::UnorderedElementsAreArray;

// One run that a `PendingNode` left pending.
struct PendingRun {
  // The executor's continuation for this run; calling it with a NodeFinish ends the run, and the
  // tests call it from threads that are not executor workers.
  NodeDone done;
  std::string input;
  // Taken inside ProcessAsync on the worker, so it is the stop token of this very run; the cancel
  // and shutdown tests watch it after the worker has moved on.
  std::stop_token stop;
};

// The runs that `PendingNode`s left pending, for the test to end from its own thread.
class PendingRuns {
 public:
  // Moves the run in under the lock and wakes every waiter after releasing it.
  void Add(PendingRun run) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      runs_.push_back(std::move(run));
      ++started_;
    }
    cv_.notify_all();
  }

  // Waits until `count` runs have started in all; false after a minute.
  bool WaitForStarted(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is rechecked on each wakeup, so spurious wakeups and runs added before the
    // wait are both handled; callers pass a running total, for example 2 for a second run even
    // after the first was taken.
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return started_ >= count; });
  }

  // The oldest pending run; call after `WaitForStarted`.
  PendingRun Take() {
    std::lock_guard<std::mutex> lock(mu_);
    // Runs leave in the order they were added; the deque must not be empty here, since front on an
    // empty deque is undefined.
    PendingRun run = std::move(runs_.front());
    runs_.pop_front();
    return run;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PendingRun> runs_;
  // Counts every Add ever made; Take does not lower it.
  size_t started_ = 0;
};

// A node that leaves every run pending in `runs`; its synchronous `Process` fails.
class PendingNode : public Node {
 public:
  PendingNode(const std::string& id, std::shared_ptr<PendingRuns> runs,
              std::optional<NodeExecutionConfig> config = std::nullopt)
      : Node(id, std::move(config)), runs_(std::move(runs)) {}

  absl::StatusOr<std::shared_ptr<BaseData>> Process(const Inputs&) const override {
    return absl::InternalError("Process is not used.");
  }

  // Returning nullopt leaves the run pending; done is moved out of the caller's reference, so only
  // the queued PendingRun can end it. An empty input list is recorded as an empty text.
  std::optional<NodeResult> ProcessAsync(const Inputs& inputs, NodeDone& done) const override {
    runs_->Add({std::move(done), inputs.empty() ? "" : testing::TextOf(inputs.front()),
                CurrentNodeStopToken()});
    return std::nullopt;
  }

 private:
  // Shared with the test, which takes and ends the runs queued here.
  const std::shared_ptr<PendingRuns> runs_;
};

// Ends pending runs from a thread of its own, as a client's transfer thread would.
class Completer {
 public:
  // thread_ is declared last, so the mutex, condition variable, queue and flag are built before
  // the new thread starts Loop.
  Completer() : thread_([this] { Loop(); }) {}
  // Jobs already queued still run before the thread exits, because Loop returns only once the
  // queue is empty; the join makes the destructor wait for them.
  ~Completer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void Complete(NodeDone done, NodeFinish finish) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.emplace_back(std::move(done), std::move(finish));
    }
    cv_.notify_all();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      // Wakes for new work or for shutdown; stopped_ alone does not end the loop while jobs
      // remain.
      cv_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
      // Reached only when stopped_ is set and nothing is queued.
      if (jobs_.empty()) return;
      auto [done, finish] = std::move(jobs_.front());
      jobs_.pop_front();
      // The lock is released while done runs, so Complete calls made meanwhile, from the test or
      // from what done sets off, such as a retry that goes pending again, are not held up by this
      // thread.
      lock.unlock();
      // done is invoked as an rvalue and consumed, so each job ends its run once.
      std::move(done)(std::move(finish));
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<NodeDone, NodeFinish>> jobs_;
  bool stopped_ = false;
  std::thread thread_;
};

// A node that runs `fn`, either at once (`Process`) or left pending and ended by `completer` with
// `fn` run as the end on the executor's worker.
class ScriptedNode : public FnNode {
 public:
  ScriptedNode(const std::string& id, NodeFn fn, std::optional<NodeExecutionConfig> config,
               Completer* completer)
      : FnNode(id, fn, std::move(config)), fn_(std::move(fn)), completer_(completer) {}

  // Without a completer the run ends at once through Process, the path the outcome test compares
  // against.
  std::optional<NodeResult> ProcessAsync(const Inputs& inputs, NodeDone& done) const override {
    if (completer_ == nullptr) return Process(inputs);
    // Counted before the hand-off, so async_calls equals the number of attempts that went pending.
    async_calls_.fetch_add(1);
    // The finish copies fn and the inputs, because the inputs are only borrowed for this call; fn
    // runs later, when the executor invokes the finish.
    completer_->Complete(std::move(done), [fn = fn_, inputs]() { return fn(inputs); });
    return std::nullopt;
  }
  int async_calls() const { return async_calls_.load(); }

 private:
  const NodeFn fn_;
  Completer* const completer_;
  // Atomic and mutable because ProcessAsync is const and may be called from several workers.
  mutable std::atomic<int> async_calls_{0};
};

// Builds an error config; the "retries exhausted" case expects three calls under Errors(2) with an
// empty code list.
NodeErrorConfig Errors(int32_t max_retries, std::vector<absl::StatusCode> retryable = {},
                       std::optional<std::shared_ptr<BaseData>> fallback = std::nullopt) {
  NodeErrorConfig config;
  config.max_retries = max_retries;
  config.retryable_status_codes = std::move(retryable);
  config.fallback_data = std::move(fallback);
  return config;
}

// Wraps a ready result as a NodeFinish; the lambda is mutable so it can move the result out, which
// means only its first call hands over the value.
NodeFinish Finished(NodeResult result) {
  return [result = std::move(result)]() mutable { return std::move(result); };
}

// One start node, optionally followed by a single successor that then is the only end node;
// without it the node is both start and end. A graph that fails to compile stops the test process.
std::unique_ptr<CompiledGraphInterface> OneNodeGraph(std::shared_ptr<Node> node,
                                                     std::shared_ptr<Node> after = nullptr) {
  Graph graph("g");
  graph.SetAsStart(node);
  if (after != nullptr) {
    graph.AddEdge(node, after);
    graph.SetAsEnd(after);
  } else {
    graph.SetAsEnd(node);
  }
  auto compiled = graph.Compile();
  CHECK(compiled.ok()) << compiled.status();
  return *std::move(compiled);
}

TEST(PendingNodeTest, PendingRunsFreeTheWorkers) {
  // Sixteen runs on two workers: if a pending run held its worker, only two would start and
  // WaitForStarted would time out after a minute.
  constexpr size_t kRuns = 16;
  auto runs = std::make_shared<PendingRuns>();
  GraphExecutor executor(OneNodeGraph(std::make_shared<PendingNode>("llm", runs)), 2);
  executor.Start();
  std::vector<std::shared_ptr<ExecutorInterface::ResultStream>> results;
  for (size_t i = 0; i < kRuns; ++i) {
    results.push_back(executor.Execute(MakeText("q" + std::to_string(i)), GenerateExecutionId()));
  }
  // Two workers started all sixteen runs while none had ended.
  ASSERT_TRUE(runs->WaitForStarted(kRuns));

  std::vector<std::string> expected;
  std::vector<std::thread> completers;
  for (size_t i = 0; i < kRuns; ++i) {
    // Runs are taken in the order workers started them, which need not match the order of Execute,
    // so the final check ignores order.
    PendingRun run = runs->Take();
    expected.push_back(run.input + "!");
    // Each run is ended from its own thread with its input plus "!", for example "q3" becomes
    // "q3!".
    completers.emplace_back([run = std::move(run)]() mutable {
      std::move(run.done)(Finished(MakeText(run.input + "!")));
    });
  }
  std::vector<std::string> got;
  // ReadAll blocks until its execution ends, so these reads overlap the completer threads instead
  // of following them.
  for (auto& result : results) {
    std::vector<std::string> texts = Texts(ReadAll(*result));
    ASSERT_EQ(texts.size(), 1u);
    got.push_back(texts[0]);
  }
  for (auto& thread : completers) thread.join();
  EXPECT_THAT(got, UnorderedElementsAreArray(expected));
}

// A node that ends its run inside its own call when the input says "early", and otherwise leaves
// it pending in `runs`.
class EarlyOrLateNode : public Node {
 public:
  EarlyOrLateNode(const std::string& id, std::shared_ptr<PendingRuns> runs)
      : Node(id, std::nullopt), runs_(std::move(runs)) {}

  absl::StatusOr<std::shared_ptr<BaseData>> Process(const Inputs&) const override {
    return absl::InternalError("Process is not used.");
  }

  std::optional<NodeResult> ProcessAsync(const Inputs& inputs, NodeDone& done) const override {
    const std::string input = testing::TextOf(inputs.front());
    // rfind at position 0 is a prefix test, so both "early" and "early2" end at once.
    if (input.rfind("early", 0) == 0) {
      std::move(done)(Finished(MakeText(input + "!")));
    } else {
      runs_->Add({std::move(done), input, CurrentNodeStopToken()});
    }
    return std::nullopt;
  }

 private:
  const std::shared_ptr<PendingRuns> runs_;
};

// The end of a pending run may come before the node's call returns or after the worker has let go
// of the run; either way the run goes on once, to its successor.
TEST(PendingNodeTest, TheEndMayComeBeforeOrAfterTheWorkerLetsGoOfTheRun) {
  auto runs = std::make_shared<PendingRuns>();
  auto after = std::make_shared<FnNode>("after", testing::JoinInputs("."));
  // One worker only, so a second execution can run only after the worker has let go of the pending
  // run.
  GraphExecutor executor(OneNodeGraph(std::make_shared<EarlyOrLateNode>("llm", runs), after), 1);
  executor.Start();
  for (int round = 0; round < 3; ++round) {
    // Before: ended inside the call.
    EXPECT_THAT(Texts(ReadAll(*executor.Execute(MakeText("early"), GenerateExecutionId()))),
                ElementsAre("early!."));

    // After: the only worker has run another execution since, so it let go of the pending run.
    auto late = executor.Execute(MakeText("late"), GenerateExecutionId());
    // started_ counts every late run so far, so rounds 0, 1 and 2 wait for totals of 1, 2 and 3.
    ASSERT_TRUE(runs->WaitForStarted(round + 1));
    // early2 can finish only because the sole worker is free while late is still pending.
    EXPECT_THAT(Texts(ReadAll(*executor.Execute(MakeText("early2"), GenerateExecutionId()))),
                ElementsAre("early2!."));
    PendingRun run = runs->Take();
    // Ended from a fresh thread and joined before reading, so the end arrives strictly after the
    // worker moved on.
    std::thread([&run] { std::move(run.done)(Finished(MakeText(run.input + "!"))); }).join();
    EXPECT_THAT(Texts(ReadAll(*late)), ElementsAre("late!."));
  }
  // Three rounds of three executions each (early, late, early2), every one reaching the successor
  // once: 3 × 3 = 9.
  EXPECT_EQ(after->calls(), 9);
}

TEST(PendingNodeTest, EndedWithAStreamFeedsItsSuccessorsAndTheHost) {
  auto runs = std::make_shared<PendingRuns>();
  auto pending = std::make_shared<PendingNode>(
      "llm", runs, NodeExecutionConfig{.report_to_client = true, .error_config = std::nullopt});
  auto after = std::make_shared<FnNode>("after", testing::JoinInputs("."));
  GraphExecutor executor(OneNodeGraph(pending, after), 2);
  executor.Start();
  auto results = executor.Execute(MakeText("hi"), GenerateExecutionId());
  ASSERT_TRUE(runs->WaitForStarted(1));

  // The test keeps writing to this stream after the run ends, so only "Hel" exists when the
  // executor gets it.
  auto tokens = std::make_shared<library::BlockingStream<std::string>>();
  tokens->Write("Hel");
  std::thread([run = runs->Take(), tokens]() mutable {
    // The run ends with a stream that is still open; the executor has to pass it on without
    // waiting for it to close.
    std::move(run.done)(Finished(std::make_shared<DataStream<std::string>>(tokens)));
  }).join();

  // The reported stream is live: its first piece is read before the rest is written.
  ASSERT_TRUE(results->HasNext());
  absl::StatusOr<std::shared_ptr<BaseData>> first = results->Read();
  ASSERT_TRUE(first.ok());
  // The first reported item is the node's stream itself, not a text.
  auto stream = std::dynamic_pointer_cast<DataStream<std::string>>(*first);
  ASSERT_NE(stream, nullptr);
  auto reader = std::static_pointer_cast<DataStream<std::string>>(stream->Clone())->stream();
  ASSERT_TRUE(reader->HasNext());
  // "Hel" is read while the writer is still open, so the stream reached the client before it
  // ended.
  EXPECT_EQ(*reader->Read(), "Hel");
  tokens->Write("lo");
  tokens->Close();
  // The successor can finish only after Close, and its "Hello." is the last result.
  EXPECT_THAT(Texts(ReadAll(*results)), ElementsAre("Hello."));
}

TEST(PendingNodeTest, AFailedPendingAttemptIsRetriedAndMayBePendingAgain) {
  auto runs = std::make_shared<PendingRuns>();
  NodeExecutionConfig config;
  // Up to two retries, only for UnavailableError.
  config.error_config = Errors(2, {absl::StatusCode::kUnavailable});
  GraphExecutor executor(OneNodeGraph(std::make_shared<PendingNode>("llm", runs, config)), 1);
  executor.Start();
  auto results = executor.Execute(MakeText("hi"), GenerateExecutionId());
  ASSERT_TRUE(runs->WaitForStarted(1));
  // The first attempt ends with a retryable error; the executor starts a second attempt, which
  // goes pending again.
  std::move(runs->Take().done)(Finished(absl::UnavailableError("busy")));
  ASSERT_TRUE(runs->WaitForStarted(2));
  PendingRun second = runs->Take();
  // The retry receives the original input.
  EXPECT_EQ(second.input, "hi");
  std::move(second.done)(Finished(MakeText("second")));
  EXPECT_THAT(Texts(ReadAll(*results)), ElementsAre("second"));
}

// Every outcome of a node's run is the same whether the run ended at once or was left pending.
TEST(PendingNodeTest, OutcomesMatchTheSynchronousPath) {
  struct Case {
    const char* name;
    // The results of successive attempts; an empty text throws.
    std::vector<absl::StatusOr<std::string>> attempts;
    std::optional<NodeErrorConfig> error_config;
    std::string expected;
    int expected_calls;
  };
  // Each case lists what successive calls of fn return; expected is the single text read back,
  // with errors shown as "error:" and the message, and expected_calls is how often fn ran.
  const std::vector<Case> kCases = {
      {"success", {"ok"}, std::nullopt, "ok", 1},
      {"error", {absl::NotFoundError("gone")}, std::nullopt, "error:gone", 1},
      {"retried then ok",
       {absl::UnavailableError("busy"), "ok"},
       Errors(1, {absl::StatusCode::kUnavailable}),
       "ok",
       2},
      {"retries exhausted",
       {absl::UnavailableError("a"), absl::UnavailableError("b"), absl::UnavailableError("c")},
       Errors(2),
       "error:c",
       3},
      {"fallback",
       {absl::InternalError("bad")},
       Errors(0, {}, MakeText("fallback")),
       "fallback",
       1},
      {"not retryable, fallback",
       {absl::InternalError("bad")},
       Errors(3, {absl::StatusCode::kUnavailable}, MakeText("fallback")),
       "fallback",
       1},
      {"exception is neither retried nor replaced",
       {""},
       Errors(2, {}, MakeText("fallback")),
       "error:Error processing node n: boom",
       1},
      {"null result",
       {absl::StatusOr<std::string>(absl::DataLossError("null"))},
       std::nullopt,
       "error:Error processing node n: no value returned.",
       1},
  };
  for (const Case& c : kCases) {
    // Each case runs twice, once through Process and once pending through a Completer, and both
    // runs must give the same text and call count.
    for (const bool pending : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (pending ? " (pending)" : " (at once)"));
      // Shared by every copy of fn, the node's and each finish's, so all attempts draw from one
      // counter.
      auto calls = std::make_shared<std::atomic<int>>(0);
      NodeFn fn = [c, calls](const Inputs& inputs) -> absl::StatusOr<std::shared_ptr<BaseData>> {
        // at rather than operator[], so more calls than listed attempts cannot read past the
        // vector.
        const absl::StatusOr<std::string>& attempt = c.attempts.at(calls->fetch_add(1));
        // Every attempt, a retry too, gets the node's input.
        if (inputs.size() != 1 || testing::TextOf(inputs.front()) != "in") {
          return absl::FailedPreconditionError("input lost");
        }
        if (!attempt.ok()) {
          // kDataLoss marks the null-result case: fn returns an OK but null pointer.
          if (attempt.status().code() == absl::StatusCode::kDataLoss) return nullptr;
          return attempt.status();
        }
        // An empty text stands for a throwing node, the exception case.
        if (attempt->empty()) throw std::runtime_error("boom");
        return MakeText(*attempt);
      };
      // Declared before the executor, so the executor is destroyed first and the completer's
      // thread is joined last, after any queued ends have run.
      Completer completer;
      NodeExecutionConfig config;
      config.error_config = c.error_config;
      auto node = std::make_shared<ScriptedNode>("n", fn, config, pending ? &completer : nullptr);
      GraphExecutor executor(OneNodeGraph(node), 2);
      executor.Start();
      auto results = executor.Execute(MakeText("in"), GenerateExecutionId());
      EXPECT_THAT(Texts(ReadAll(*results)), ElementsAre(c.expected));
      EXPECT_EQ(calls->load(), c.expected_calls);
      // Only pending runs count here, once per attempt, since ScriptedNode counts only when it has
      // a completer.
      EXPECT_EQ(node->async_calls(), pending ? c.expected_calls : 0);
    }
  }
}

TEST(PendingNodeTest, CancelWhilePendingEndsTheExecutionAndDropsTheLateResult) {
  auto runs = std::make_shared<PendingRuns>();
  auto after_calls = std::make_shared<std::atomic<int>>(0);
  auto after = std::make_shared<FnNode>(
      "after", [after_calls](const Inputs& inputs) -> absl::StatusOr<std::shared_ptr<BaseData>> {
        after_calls->fetch_add(1);
        return inputs.front();
      });
  // One worker; the successor counts its calls so the test can tell the late result never reached
  // it.
  GraphExecutor executor(OneNodeGraph(std::make_shared<PendingNode>("llm", runs), after), 1);
  executor.Start();
  const std::string id = GenerateExecutionId();
  auto results = executor.Execute(MakeText("hi"), id);
  ASSERT_TRUE(runs->WaitForStarted(1));
  PendingRun run = runs->Take();
  EXPECT_FALSE(run.stop.stop_requested());
  // Cancelling reaches the token of a run that no worker holds any more.
  executor.CancelExecution(id);
  EXPECT_TRUE(run.stop.stop_requested());
  // The cancelled execution yields no results at all.
  EXPECT_THAT(ReadAll(*results), ::testing::IsEmpty());

  // The late end is never run, and the executor goes on serving.
  auto finish_calls = std::make_shared<std::atomic<int>>(0);
  std::thread([&run, finish_calls] {
    // This finish would be counted if it ran; ending a cancelled run drops it unrun.
    std::move(run.done)([finish_calls]() -> NodeResult {
      finish_calls->fetch_add(1);
      return MakeText("late");
    });
  }).join();
  auto next = executor.Execute(MakeText("again"), GenerateExecutionId());
  ASSERT_TRUE(runs->WaitForStarted(2));
  std::move(runs->Take().done)(Finished(MakeText("fresh")));
  EXPECT_THAT(Texts(ReadAll(*next)), ElementsAre("fresh"));
  EXPECT_EQ(finish_calls->load(), 0);
  // Only the "again" execution reached the successor.
  EXPECT_EQ(after_calls->load(), 1);
}

TEST(PendingNodeTest, DestroyingTheExecutorWaitsForPendingRunsToEnd) {
  auto runs = std::make_shared<PendingRuns>();
  auto finish_calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<ExecutorInterface::ResultStream> results;
  std::thread ender;
  {
    // The inner scope destroys the executor while its run is still pending.
    GraphExecutor executor(OneNodeGraph(std::make_shared<PendingNode>("llm", runs)), 2);
    executor.Start();
    results = executor.Execute(MakeText("hi"), GenerateExecutionId());
    ASSERT_TRUE(runs->WaitForStarted(1));
    // As a remote client does: the stop ends the start with Cancelled, from the client's thread.
    ender = std::thread([run = runs->Take(), finish_calls]() mutable {
      std::mutex mu;
      std::condition_variable cv;
      bool stopped = false;
      // A stop_callback runs at once if stop was already requested, so a stop that came before
      // this line is not missed.
      std::stop_callback on_stop(run.stop, [&] {
        std::lock_guard<std::mutex> lock(mu);
        stopped = true;
        cv.notify_all();
      });
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return stopped; });
      }
      // This end arrives after the stop; its finish must not run.
      std::move(run.done)([finish_calls]() -> NodeResult {
        finish_calls->fetch_add(1);
        return absl::CancelledError("stopped");
      });
    });
  }
  // Leaving the scope above destroyed the executor, which waits for this run to end; the join then
  // waits for ender itself.
  ender.join();
  EXPECT_THAT(ReadAll(*results), ::testing::IsEmpty());
  EXPECT_EQ(finish_calls->load(), 0);
}

TEST(PendingNodeTest, TheNodeSpanEndsWhenThePendingRunEnds) {
  testing::SpanRecorder recorder;
  auto runs = std::make_shared<PendingRuns>();
  GraphExecutor executor(OneNodeGraph(std::make_shared<PendingNode>("llm", runs)), 1);
  executor.Start();
  const std::string id = GenerateExecutionId();
  auto results = executor.Execute(MakeText("hi"), id);
  ASSERT_TRUE(runs->WaitForStarted(1));
  // While the run is pending, the node's span is still open.
  EXPECT_THAT(recorder.Ended("llm"), ::testing::IsEmpty());
  std::thread([run = runs->Take()]() mutable {
    std::move(run.done)(Finished(MakeText("done")));
  }).join();
  EXPECT_THAT(Texts(ReadAll(*results)), ElementsAre("done"));
  executor.Stop();

  std::vector<testing::SpanData> spans = recorder.Ended("llm");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].status, opentelemetry::trace::StatusCode::kOk);
  // The span gets the run's id, input and output even though the run was ended on a test thread.
  EXPECT_EQ(testing::SpanRecorder::StringAttribute(spans[0], "execution_id"), id);
  EXPECT_THAT(testing::SpanRecorder::ArrayAttribute(spans[0], "input"), ElementsAre("hi"));
  EXPECT_THAT(testing::SpanRecorder::ArrayAttribute(spans[0], "output"), ElementsAre("done"));
  // The node span is a child of the execution span.
  std::vector<testing::SpanData> executions = recorder.Ended("g");
  ASSERT_EQ(executions.size(), 1u);
  // The node span is recorded as a child of the execution span "g".
  EXPECT_EQ(spans[0].parent_span_id, executions[0].context.span_id());
}

}  // namespace
}  // namespace velkara::graphs
