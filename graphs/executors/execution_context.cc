#include "graphs/executors/execution_context.h"

#include <utility>

#include "graphs/telemetry/graph_tracer.h"

namespace velkara::graphs {
namespace {

using opentelemetry::trace::StatusCode;

template <typename T>
std::optional<T> PopFront(std::deque<T>& queue) {
  if (queue.empty()) return std::nullopt;
  T item = std::move(queue.front());
  queue.pop_front();
  return item;
}

std::shared_ptr<opentelemetry::trace::Span> StartExecutionSpan(const std::string& graph_id,
                                                               const std::string& execution_id) {
  std::shared_ptr<opentelemetry::trace::Span> span = telemetry::GraphTracer()->StartSpan(graph_id);
  span->SetAttribute("graph_id", graph_id);
  span->SetAttribute("execution_id", execution_id);
  span->SetAttribute("service", "workflows.Graph");
  span->SetAttribute("method", "execute");
  span->SetStatus(StatusCode::kOk);
  return span;
}

}  // namespace

ExecutionContext::ExecutionContext(const std::string& graph_id, const std::string& execution_id)
    : execution_span_(StartExecutionSpan(graph_id, execution_id)) {}

bool ExecutionContext::IsRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (IsCancelled()) return false;
  return pending_tasks_.load(std::memory_order_relaxed) > 0 || !outputs_.empty() ||
         !errors_.empty();
}

void ExecutionContext::DecrementTasks() {
  int64_t remaining;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    remaining = pending_tasks_.fetch_sub(1, std::memory_order_relaxed) - 1;
  }
  // Of the wake condition, a decrement can only make "no task pending" true: waking the collector
  // for every finished node would cost a context switch per node.
  if (remaining == 0) cv_.notify_all();
}

void ExecutionContext::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    execution_span_->SetStatus(StatusCode::kError, "Execution cancelled");
    failed_.store(true, std::memory_order_relaxed);
    cancelled_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

void ExecutionContext::PushOutputResult(std::shared_ptr<BaseData> output) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outputs_.push_back(std::move(output));
  }
  cv_.notify_all();
}

void ExecutionContext::PushError(std::shared_ptr<Error> error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    execution_span_->SetStatus(StatusCode::kError, std::string(error->status().message()));
    failed_.store(true, std::memory_order_relaxed);
    errors_.push_back(std::move(error));
  }
  cv_.notify_all();
}

std::optional<std::shared_ptr<BaseData>> ExecutionContext::PopOutputResult() {
  std::lock_guard<std::mutex> lock(mutex_);
  return PopFront(outputs_);
}

std::optional<std::shared_ptr<Error>> ExecutionContext::PopError() {
  std::lock_guard<std::mutex> lock(mutex_);
  return PopFront(errors_);
}

bool ExecutionContext::ShouldWake() const {
  return pending_tasks_.load(std::memory_order_relaxed) == 0 || !outputs_.empty() ||
         !errors_.empty() || IsCancelled();
}

void ExecutionContext::WaitForResults() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return ShouldWake(); });
}

void ExecutionContext::WaitForResults(const std::atomic<bool>& stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this, &stop]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return ShouldWake() || stop.load(std::memory_order_acquire);
  });
}

void ExecutionContext::Interrupt() {
  // Taking the lock orders the caller's earlier store before the waiters' next check.
  { std::lock_guard<std::mutex> lock(mutex_); }
  cv_.notify_all();
}

void ExecutionContext::EndExecutionSpan(const std::vector<std::string_view>& output_texts) {
  std::lock_guard<std::mutex> lock(mutex_);
  execution_span_->SetAttribute("output", output_texts);
  if (!failed_.load(std::memory_order_relaxed)) execution_span_->SetStatus(StatusCode::kOk);
  execution_span_->End();
}

bool ExecutionContext::HasNodeResult(const std::string& node_id) const {
  return node_results_.contains(node_id);
}

std::shared_ptr<BaseDataWithExecutionContext> ExecutionContext::GetNodeResult(
    const std::string& node_id) const {
  auto it = node_results_.find(node_id);
  return it == node_results_.end() ? nullptr : it->second;
}

void ExecutionContext::SetNodeResult(const std::string& node_id,
                                     std::shared_ptr<BaseDataWithExecutionContext> result) {
  node_results_[node_id] = std::move(result);
}

void ExecutionContext::RemoveNodeResult(const std::string& node_id) {
  node_results_.erase(node_id);
}

void ExecutionContext::MarkPathAsUnreachable(const std::string& from, const std::string& to) {
  unreachable_sources_[to].insert(from);
  unreachable_targets_[from].insert(to);
}

bool ExecutionContext::IsPathUnreachableFrom(const std::string& from, const std::string& to) const {
  // Asked through the sources map, which clearing updates first (see ClearUnreachablePaths).
  auto it = unreachable_sources_.find(to);
  return it != unreachable_sources_.end() && it->second.contains(from);
}

void ExecutionContext::ClearUnreachablePaths(
    const std::string& node_id, const std::function<bool(const std::string&)>& predicate) {
  // No visited set is needed: every visit that adds ids also erases an entry of
  // `unreachable_targets_`, so the walk ends even when the marks form a cycle.
  absl::flat_hash_set<std::string> to_visit = {node_id};
  while (!to_visit.empty()) {
    std::string current = *to_visit.begin();
    to_visit.erase(to_visit.begin());
    if (GetNodeResult(current) == nullptr) RemoveNodeResult(current);
    auto targets = unreachable_targets_.find(current);
    if (targets == unreachable_targets_.end()) continue;
    for (const std::string& target : targets->second) {
      auto sources = unreachable_sources_.find(target);
      if (sources != unreachable_sources_.end()) {
        sources->second.erase(current);
        if (sources->second.empty()) unreachable_sources_.erase(sources);
      }
      // The predicate sees the mark already removed.
      if (target != current && predicate(target)) to_visit.insert(target);
    }
    unreachable_targets_.erase(targets);
  }
}

}  // namespace velkara::graphs
