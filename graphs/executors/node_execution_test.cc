/*
 * Tests ExecuteNode with FnNode test nodes that return scripted statuses or throw. A table of
 * error configurations checks how many times the node is called and what comes out, whether that
 * is the result, the fallback with the first input's context, or the final error. Further tests
 * cover exceptions, a cancel before the first attempt, and a cancel during an attempt, where a
 * span recorder shows the dropped result's span ended with an error. A last test checks
 * HandleError with no configuration.
 */
#include "graphs/executors/node_execution.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "graphs/executors/executor_for_testing.h"
#include "graphs/telemetry/span_recorder_for_testing.h"
#include "gtest/gtest.h"
#include "library/core/blocking_stream.h"

namespace velkara::graphs {
namespace {

using testing::FnNode;
using testing::Inputs;
using testing::Latch;
using testing::SpanRecorder;
using StatusCode = absl::StatusCode;

// Fails with the listed codes, in order, then returns "ok".
testing::NodeFn FailThenSucceed(std::vector<StatusCode> failures) {
  // The count lives behind a shared pointer, so every copy of the returned function advances the
  // same count.
  auto attempt = std::make_shared<std::atomic<size_t>>(0);
  return [failures, attempt](const Inputs&) -> absl::StatusOr<std::shared_ptr<BaseData>> {
    const size_t i = attempt->fetch_add(1);
    // Each failure names its attempt, so an expected "error:attempt 2" proves the third attempt's
    // status is the one returned. For example, kAlways with 3 attempts yields attempt 0, 1 and 2.
    if (i < failures.size()) return absl::Status(failures[i], "attempt " + std::to_string(i));
    return testing::MakeText("ok");
  };
}

std::vector<std::shared_ptr<BaseDataWithExecutionContext>> OneInput(
    std::shared_ptr<NodeExecutionContext> context) {
  return {
      std::make_shared<BaseDataWithExecutionContext>(testing::MakeText("in"), std::move(context))};
}

TEST(ExecuteNodeTest, RetriesAndFallbacks) {
  struct Case {
    const char* name;
    std::optional<NodeErrorConfig> error_config;
    std::vector<StatusCode> failures;
    int expected_calls;
    std::string expected;  // A result's text, or "error:" + message.
  };
  const auto fallback = std::make_shared<Text>("fallback");
  // Ten failures exceed the most attempts any case allows, which is 3, so these nodes never reach
  // "ok".
  const std::vector<StatusCode> kAlways(10, StatusCode::kInternal);
  const std::vector<StatusCode> kAlwaysUnavailable(10, StatusCode::kUnavailable);
  // NodeErrorConfig is filled as {max_retries, retryable codes, fallback}. Tracing "listed code
  // retried, then the fallback": kUnavailable at attempts 0 and 1 is below 2 and listed, so it is
  // retried; at attempt 2 the fallback is taken, giving 3 calls.
  const Case kCases[] = {
      {"no error config", std::nullopt, kAlways, 1, "error:attempt 0"},
      {"negative retries count as none", NodeErrorConfig{-1, {}, std::nullopt}, kAlways, 1,
       "error:attempt 0"},
      {"listed code retried until success",
       NodeErrorConfig{2, {StatusCode::kUnavailable}, std::nullopt},
       {StatusCode::kUnavailable, StatusCode::kUnavailable},
       3,
       "ok"},
      {"listed code, no fallback, all fail",
       NodeErrorConfig{2, {StatusCode::kUnavailable}, std::nullopt}, kAlwaysUnavailable, 3,
       "error:attempt 2"},
      {"without fallback every failure is retried", NodeErrorConfig{2, {}, std::nullopt}, kAlways,
       3, "error:attempt 2"},
      {"unlisted code takes the fallback at once",
       NodeErrorConfig{2, {StatusCode::kUnavailable}, fallback}, kAlways, 1, "fallback"},
      {"listed code retried, then the fallback",
       NodeErrorConfig{2, {StatusCode::kUnavailable}, fallback}, kAlwaysUnavailable, 3, "fallback"},
      {"no retries, fallback", NodeErrorConfig{0, {}, fallback}, kAlways, 1, "fallback"},
      {"success on second attempt",
       NodeErrorConfig{2, {StatusCode::kInternal}, fallback},
       {StatusCode::kInternal},
       2,
       "ok"},
      {"null fallback counts as none", NodeErrorConfig{0, {}, std::shared_ptr<BaseData>()}, kAlways,
       1, "error:attempt 0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    NodeExecutionConfig config;
    config.error_config = c.error_config;
    auto node = std::make_shared<FnNode>("n", FailThenSucceed(c.failures), config);
    // A fresh context per case, so no cancel carries over from one case to the next.
    ExecutionContext context("graph", "exec");
    // A distinct object, so the identity check below proves the fallback carries exactly this
    // context.
    auto input_context = std::make_shared<NodeExecutionContext>(nullptr, nullptr, "exec");
    auto result = ExecuteNode(node, OneInput(input_context), "graph", context);
    EXPECT_EQ(node->calls(), c.expected_calls);
    // rfind at position 0 tests for the prefix; substr(6) drops the six characters of "error:".
    if (c.expected.rfind("error:", 0) == 0) {
      EXPECT_EQ(std::string(result.status().message()), c.expected.substr(6));
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.status();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((**result)->GetData()->ToString(), c.expected);
    // A fallback carries the execution context of the first input.
    if (c.expected == "fallback") {
      EXPECT_EQ((**result)->GetContext(), input_context);
    }
  }
}

// The configuration would allow retries and a fallback for kInternal. One call and an Internal
// error show that exceptions bypass both.
TEST(ExecuteNodeTest, ExceptionsAreNeitherRetriedNorReplaced) {
  struct Case {
    const char* name;
    testing::NodeFn fn;
    std::string message;
  };
  const Case kCases[] = {
      {"standard",
       [](const Inputs&) -> absl::StatusOr<std::shared_ptr<BaseData>> {
         throw std::runtime_error("boom");
       },
       "Error processing node n: boom"},
      {"other", [](const Inputs&) -> absl::StatusOr<std::shared_ptr<BaseData>> { throw 7; },
       "Error processing node n: unknown exception"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    NodeExecutionConfig config;
    config.error_config = NodeErrorConfig{3, {StatusCode::kInternal}, testing::MakeText("fb")};
    auto node = std::make_shared<FnNode>("n", c.fn, config);
    ExecutionContext context("graph", "exec");
    auto result =
        ExecuteNode(node, OneInput(std::make_shared<NodeExecutionContext>(nullptr, nullptr, "")),
                    "graph", context);
    EXPECT_EQ(node->calls(), 1);
    EXPECT_EQ(result.status(), absl::InternalError(c.message));
  }
}

// Cancelled before the call: zero node calls and an ok result holding nothing, not an error.
TEST(ExecuteNodeTest, CancelledBeforeTheCallRunsNothing) {
  auto node = std::make_shared<FnNode>("n", FailThenSucceed({}));
  ExecutionContext context("graph", "exec");
  context.Cancel();
  auto result =
      ExecuteNode(node, OneInput(std::make_shared<NodeExecutionContext>(nullptr, nullptr, "")),
                  "graph", context);
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(node->calls(), 0);
}

TEST(ExecuteNodeTest, CancelledDuringTheAttemptDropsTheResult) {
  SpanRecorder recorder;
  ExecutionContext context("graph", "exec");
  NodeExecutionConfig config;
  // Retries are allowed here. The single call then shows that a result dropped for cancellation is
  // not retried.
  config.error_config = NodeErrorConfig{3, {}, std::nullopt};
  // The node cancels its own execution while it runs, then succeeds: a text stream result keeps its
  // span open, so the cancellation is what ends it.
  auto node = std::make_shared<FnNode>(
      "n",
      [&context](const Inputs&) -> absl::StatusOr<std::shared_ptr<BaseData>> {
        // The node cancels while it runs, so its non-null result fails the in-time check and takes
        // the cancelled path.
        context.Cancel();
        return std::make_shared<DataStream<std::string>>(
            std::make_shared<library::BlockingStream<std::string>>());
      },
      config);
  auto result =
      ExecuteNode(node, OneInput(std::make_shared<NodeExecutionContext>(nullptr, nullptr, "")),
                  "graph", context);
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(node->calls(), 1);
  // Exactly one ended span for node "n": the cancelled path ended the stream result's still-open
  // span with an error.
  std::vector<testing::SpanData> spans = recorder.Ended("n");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].status, opentelemetry::trace::StatusCode::kError);
  EXPECT_EQ(spans[0].status_description, "Operation cancelled");
}

// With no configuration there is no fallback, so the status comes back unchanged.
TEST(HandleErrorTest, WithoutConfigReturnsTheStatus) {
  EXPECT_EQ(HandleError(absl::InternalError("x"), 0, std::nullopt).status(),
            absl::InternalError("x"));
}

}  // namespace
}  // namespace velkara::graphs
