/*
 * Runs one node task as a loop of attempts and turns the last attempt's result into what the
 * executor passes on. RunAttempts checks cancellation before each attempt, makes the attempt, and
 * hands its result to AfterAttempt. AfterAttempt checks in order: a value in time, then
 * cancellation, then the fallback from HandleError, then the attempt budget from NodeAttemptCount.
 * ExecuteNodeAttempts wraps the loop so that any exception becomes an Internal status from
 * CaughtExceptionStatus. ExecuteNode supplies each attempt through an instrumented decorator that
 * it builds on the first attempt.
 */
#include "graphs/executors/node_execution.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "graphs/node_stop_token.h"
#include "graphs/telemetry/instrumented_node.h"

namespace velkara::graphs {
namespace {

absl::StatusOr<std::optional<std::shared_ptr<BaseDataWithExecutionContext>>> RunAttempts(
    const Node& node, absl::Span<const std::shared_ptr<BaseDataWithExecutionContext>> inputs,
    const ExecutionContext& context, NodeAttempt attempt) {
  // Taken once, before the loop, so a fallback at any attempt carries the first input's context;
  // it is null when there are no inputs or the first input is null.
  const std::shared_ptr<NodeExecutionContext> input_context =
      inputs.empty() || inputs.front() == nullptr ? nullptr : inputs.front()->GetContext();
  for (int attempt_number = 0;; ++attempt_number) {
    // Checked before every attempt, the first included: a run cancelled before it starts never
    // calls the node and returns an ok result holding nothing.
    if (context.IsCancelled()) return std::nullopt;
    // Made in place: a status-or-value made empty first costs an out-of-line status per attempt.
    absl::StatusOr<NodeValue> result = [&]() -> absl::StatusOr<NodeValue> {
      // The scope lives only inside this lambda, so it has ended before AfterAttempt looks at the
      // result.
      NodeStopTokenScope stop_scope(context.NodeStopToken());
      absl::StatusOr<std::shared_ptr<BaseDataWithExecutionContext>> pair = attempt();
      if (!pair.ok()) return pair.status();
      // A null pair becomes a value without data. AfterAttempt passes it on as ok rather than
      // retrying it.
      if (*pair == nullptr) return NodeValue{};
      return NodeValue{(*pair)->value(), (*pair)->GetContext()};
    }();
    std::optional<NodeOutcome> outcome =
        AfterAttempt(node, input_context, context, attempt_number, std::move(result));
    // No outcome means another attempt: attempt_number grows and the cancelled check runs again.
    if (!outcome.has_value()) continue;
    if (!outcome->ok()) return outcome->status();
    // Both a cancelled run and an ok attempt that produced no data end here, as an ok result
    // holding nothing.
    if (!(*outcome)->has_value() || (**outcome)->data == nullptr) return std::nullopt;
    NodeValue& value = ***outcome;
    // Every pair has a context: one without a node span where the value has none.
    return MakeBaseDataWithExecutionContext(
        std::move(value.data), value.context != nullptr
                                   ? std::move(value.context)
                                   : std::make_shared<NodeExecutionContext>(nullptr, nullptr, ""));
  }
}

}  // namespace

int NodeAttemptCount(const Node& node) {
  std::optional<std::reference_wrapper<const NodeExecutionConfig>> config = node.config();
  if (!config.has_value() || !config->get().error_config.has_value()) return 1;
  // Negative retries count as none: max_retries -1 gives 1 attempt, and max_retries 2 gives 3.
  return std::max(config->get().error_config->max_retries, 0) + 1;
}

std::optional<NodeOutcome> AfterAttempt(const Node& node,
                                        const std::shared_ptr<NodeExecutionContext>& input_context,
                                        const ExecutionContext& context, int attempt_number,
                                        absl::StatusOr<NodeValue> result) {
  // The order matters. A value in time wins before cancellation is looked at, and cancellation is
  // checked before errors, so a failure after a cancel is neither retried nor replaced by the
  // fallback.
  if (IsValueInTime(result, context)) return NodeOutcome(*std::move(result));
  if (context.IsCancelled()) {
    if (result.ok() && result->context != nullptr) {
      std::shared_ptr<opentelemetry::trace::Span> span = result->context->GetSpan();
      if (span != nullptr) {
        span->SetStatus(opentelemetry::trace::StatusCode::kError, "Operation cancelled");
        span->End();
      }
    }
    return NodeOutcome(std::nullopt);
  }
  // Ok here can only mean a value without data, since a value with data was in time or was dropped
  // as cancelled; it is passed on, never retried.
  if (result.ok()) return NodeOutcome(*std::move(result));
  absl::StatusOr<std::shared_ptr<BaseData>> fallback =
      HandleError(result.status(), attempt_number, node.config());
  // The fallback is taken as soon as HandleError returns it, even when attempts remain.
  if (fallback.ok()) return NodeOutcome(NodeValue{*std::move(fallback), input_context});
  // With a count of 3, failures at attempts 0 and 1 ask for another attempt; attempt 2 returns its
  // own status.
  if (attempt_number + 1 < NodeAttemptCount(node)) return std::nullopt;
  return NodeOutcome(result.status());
}

absl::Status CaughtExceptionStatus(const std::string& node_id) {
  std::string what = "unknown exception";
  try {
    // Rethrows the exception being handled to learn its type; with no exception active, `throw;`
    // calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return absl::InternalError(absl::StrCat("Error processing node ", node_id, ": ", what));
}

absl::StatusOr<std::optional<std::shared_ptr<BaseDataWithExecutionContext>>> ExecuteNodeAttempts(
    const Node& node, absl::Span<const std::shared_ptr<BaseDataWithExecutionContext>> inputs,
    const ExecutionContext& context, NodeAttempt attempt) {
  // Whatever a node throws, standard or not, must not escape into a worker thread.
  try {
    return RunAttempts(node, inputs, context, attempt);
  } catch (...) {
    // An exception skips AfterAttempt, so it ends the run at once: no retry and no fallback.
    return CaughtExceptionStatus(node.id());
  }
}

absl::StatusOr<std::optional<std::shared_ptr<BaseDataWithExecutionContext>>> ExecuteNode(
    std::shared_ptr<Node> node,
    const std::vector<std::shared_ptr<BaseDataWithExecutionContext>>& inputs,
    std::string_view graph_id, const ExecutionContext& context) {
  CHECK(node != nullptr) << "Node cannot be null";
  // One decorator serves every attempt; each attempt still gets a node span of its own.
  std::shared_ptr<InstrumentedNodeDecorator> decorator;
  return ExecuteNodeAttempts(*node, inputs, context, [&] {
    // Built on the first attempt only, so a run cancelled before it starts never builds one.
    if (decorator == nullptr) decorator = InstrumentedNodeDecorator::Create(node, graph_id);
    return decorator->ProcessWithContext(inputs);
  });
}

absl::StatusOr<std::shared_ptr<BaseData>> HandleError(
    const absl::Status& status, int attempt,
    std::optional<std::reference_wrapper<const NodeExecutionConfig>> config) {
  if (!config.has_value() || !config->get().error_config.has_value()) return status;
  const NodeErrorConfig& error_config = *config->get().error_config;
  const bool retryable = std::find(error_config.retryable_status_codes.begin(),
                                   error_config.retryable_status_codes.end(),
                                   status.code()) != error_config.retryable_status_codes.end();
  // With max_retries 2 and kUnavailable listed, kUnavailable at attempts 0 and 1 returns the
  // status so the caller can retry. At attempt 2, or for an unlisted code at any attempt, the
  // fallback is used when one is set.
  if (attempt < error_config.max_retries && retryable) return status;
  // A fallback set to a null value would stand in as a result that nobody can read: no fallback.
  if (error_config.fallback_data.has_value() && *error_config.fallback_data != nullptr) {
    return *error_config.fallback_data;
  }
  // Returning the status tells AfterAttempt that no fallback applies; it retries while attempts
  // remain.
  return status;
}

}  // namespace velkara::graphs
