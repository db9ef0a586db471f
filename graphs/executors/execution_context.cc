#include "graphs/executors/execution_context.h"

#include <algorithm>
#include <utility>

#include "glog/logging.h"
#include "graphs/telemetry/graph_tracer.h"

namespace velkara::graphs {
namespace {

using opentelemetry::trace::StatusCode;

template <typename Queue>
auto PopFront(Queue& queue) {
  std::optional<typename Queue::value_type> item;
  if (!queue.empty()) queue.PopFront(item);
  return item;
}

std::shared_ptr<opentelemetry::trace::Span> StartExecutionSpan(opentelemetry::trace::Tracer& tracer,
                                                               bool recording,
                                                               const std::string& graph_id,
                                                               const std::string& execution_id) {
  std::shared_ptr<opentelemetry::trace::Span> span = tracer.StartSpan(graph_id);
  if (!recording) return span;  // Nobody sees its attributes.
  span->SetAttribute("graph_id", graph_id);
  span->SetAttribute("execution_id", execution_id);
  span->SetAttribute("service", "workflows.Graph");
  span->SetAttribute("method", "execute");
  span->SetStatus(StatusCode::kOk);
  return span;
}

const NodeValue kNoResult;

std::shared_ptr<const NodeIdTable> EmptyNodeIdTable() {
  static const auto* const table = new std::shared_ptr<const NodeIdTable>(
      std::make_shared<NodeIdTable>(std::vector<std::string>()));
  return *table;
}

// Removes one occurrence of `value`, which is present.
void EraseOne(absl::InlinedVector<uint32_t, 2>& values, uint32_t value) {
  auto it = std::find(values.begin(), values.end(), value);
  if (it != values.end()) values.erase(it);
}

}  // namespace

NodeIdTable::NodeIdTable(std::vector<std::string> ids) : ids_(std::move(ids)) {
  indices_.reserve(ids_.size());
  for (uint32_t i = 0; i < ids_.size(); ++i) {
    CHECK(indices_.emplace(ids_[i], i).second) << "Node id repeated: " << ids_[i];
  }
}

std::optional<uint32_t> NodeIdTable::Find(const std::string& id) const {
  auto it = indices_.find(id);
  if (it == indices_.end()) return std::nullopt;
  return it->second;
}

ExecutionContext::ExecutionContext(const std::string& graph_id, const std::string& execution_id)
    : ExecutionContext(graph_id, execution_id, EmptyNodeIdTable(), telemetry::GraphTracer()) {}

ExecutionContext::ExecutionContext(const std::string& graph_id, const std::string& execution_id,
                                   std::shared_ptr<const NodeIdTable> node_ids,
                                   std::shared_ptr<opentelemetry::trace::Tracer> tracer)
    : node_ids_(CHECK_NOTNULL(std::move(node_ids))),
      results_(node_ids_->size()),
      tracer_(CHECK_NOTNULL(std::move(tracer))),
      recording_(telemetry::IsRecording(*tracer_)),
      execution_span_(StartExecutionSpan(*tracer_, recording_, graph_id, execution_id)) {}

void ExecutionContext::Release() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  // No lock: nobody else can reach the context, and whoever reaches it next gets it through a
  // lock (the executor's pool), which orders these writes before its reads.
  // Most executions leave the queues, the extra ids and the marks empty: only what was used is
  // cleared.
  if (!outputs_.empty()) outputs_.Clear();
  if (!errors_.empty()) errors_.Clear();
  if (!extra_names_.empty()) {
    extra_ids_.clear();
    extra_names_.clear();
  }
  for (Slot& slot : results_) {
    slot.result = {};
    slot.has = false;
  }
  if (results_.size() != node_ids_->size()) results_.resize(node_ids_->size());
  if (mark_count_ > 0) {
    for (Marks& marks : marked_targets_) marks.clear();
    for (Marks& marks : marked_sources_) marks.clear();
    mark_count_ = 0;
  }
  // Nodes of this execution may still hold its tokens (a generation streaming on): they keep the
  // old state, so the next execution's stop does not reach them.
  stop_source_.Reset();
  // A tracer that records nothing holds nothing either, and its span is the same shared no-op span
  // for every execution: both are kept, so that `Restart` with the same tracer skips the span.
  if (recording_) {
    execution_span_ = nullptr;
    tracer_ = nullptr;
  }
}

bool ExecutionContext::Restart(const std::string& graph_id, const std::string& execution_id,
                               std::shared_ptr<opentelemetry::trace::Tracer> tracer)
    ABSL_NO_THREAD_SAFETY_ANALYSIS {
  ResetCounts();
  CHECK(tracer != nullptr);
  tracer_generation_ = kUnknownTracerGeneration;
  // The same tracer that recorded nothing last time (kept alive by `Release`, so the comparison
  // cannot mistake a new tracer at a reused address for it) still records nothing, and its span
  // is the shared no-op span already held.
  if (tracer == tracer_ && !recording_ && execution_span_ != nullptr) return false;
  tracer_ = std::move(tracer);
  recording_ = telemetry::IsRecording(*tracer_);
  execution_span_ = StartExecutionSpan(*tracer_, recording_, graph_id, execution_id);
  return true;
}

bool ExecutionContext::RestartWithGraphTracer(const std::string& graph_id,
                                              const std::string& execution_id) {
  // Read before the look-up: a tracer looked up afterwards is at least as new as this count, so
  // an equal count later means no change since.
  const uint64_t generation = telemetry::GraphTracerGeneration();
  if (generation == tracer_generation_ && !recording_ && execution_span_ != nullptr) {
    ResetCounts();
    return false;
  }
  const bool started = Restart(graph_id, execution_id, telemetry::GraphTracer());
  tracer_generation_ = generation;
  return started;
}

void ExecutionContext::ResetCounts() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  cancelled_.store(false, std::memory_order_relaxed);
  failed_.store(false, std::memory_order_relaxed);
  pending_tasks_.store(0, std::memory_order_relaxed);
}

bool ExecutionContext::IsRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (IsCancelled()) return false;
  return pending_tasks_.load(std::memory_order_relaxed) > 0 || !outputs_.empty() ||
         !errors_.empty();
}

bool ExecutionContext::DecrementTasks() {
  // Of the wake condition, a decrement can only make "no task pending" true, so only the last one
  // needs the mutex: a waiter that found a task pending under it is waiting once the mutex is free,
  // and is woken. Waking a waiter for every finished node would cost a context switch per node.
  if (pending_tasks_.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
  { std::lock_guard<std::mutex> lock(mutex_); }
  WakeWaiters();
  return true;
}

void ExecutionContext::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    execution_span_->SetStatus(StatusCode::kError, "Execution cancelled");
    failed_.store(true, std::memory_order_relaxed);
    cancelled_.store(true, std::memory_order_release);
  }
  WakeWaiters();
  // Outside the mutex: the stop callbacks of running nodes take locks of their own.
  StopNodes();
}

void ExecutionContext::PushOutputResult(std::shared_ptr<BaseData> output) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outputs_.PushBack(std::move(output));
  }
  WakeWaiters();
}

void ExecutionContext::PushError(std::shared_ptr<Error> error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    execution_span_->SetStatus(StatusCode::kError, std::string(error->status().message()));
    failed_.store(true, std::memory_order_relaxed);
    errors_.PushBack(std::move(error));
  }
  WakeWaiters();
}

std::optional<std::shared_ptr<BaseData>> ExecutionContext::PopOutputResult() {
  std::lock_guard<std::mutex> lock(mutex_);
  return PopFront(outputs_);
}

std::optional<std::shared_ptr<Error>> ExecutionContext::PopError() {
  std::lock_guard<std::mutex> lock(mutex_);
  return PopFront(errors_);
}

ExecutionContext::Collected ExecutionContext::PopErrorOrOutput(std::shared_ptr<BaseData>* item) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::optional<std::shared_ptr<Error>> error = PopFront(errors_)) {
    *item = *std::move(error);
    return Collected::kItem;
  }
  if (std::optional<std::shared_ptr<BaseData>> output = PopFront(outputs_)) {
    *item = *std::move(output);
    return Collected::kItem;
  }
  const bool running = !IsCancelled() && pending_tasks_.load(std::memory_order_relaxed) > 0;
  return running ? Collected::kRunning : Collected::kDone;
}

ExecutionContext::Collected ExecutionContext::TakeErrorsAndOutputs(ResultBatch& items) {
  if (IsCancelled()) return Collected::kDone;
  // Moved straight into their places in `items`.
  while (!errors_.empty()) {
    std::shared_ptr<Error> error;
    errors_.PopFront(error);
    items.push_back(std::move(error));
  }
  while (!outputs_.empty()) outputs_.PopFront(items.emplace_back());
  return pending_tasks_.load(std::memory_order_relaxed) > 0 ? Collected::kRunning
                                                            : Collected::kDone;
}

bool ExecutionContext::ShouldWake() const {
  return pending_tasks_.load(std::memory_order_relaxed) == 0 || !outputs_.empty() ||
         !errors_.empty() || IsCancelled();
}

void ExecutionContext::WaitForResults() {
  static const std::atomic<bool> kNever{false};
  WaitForResults(kNever);
}

void ExecutionContext::WaitForResults(const std::atomic<bool>& stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  waiters_.fetch_add(1, std::memory_order_acq_rel);
  cv_.wait(lock, [this, &stop]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return ShouldWake() || stop.load(std::memory_order_acquire);
  });
  waiters_.fetch_sub(1, std::memory_order_acq_rel);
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

std::optional<uint32_t> ExecutionContext::FindIndex(const std::string& id) const {
  if (std::optional<uint32_t> index = node_ids_->Find(id)) return index;
  auto it = extra_ids_.find(id);
  if (it == extra_ids_.end()) return std::nullopt;
  return it->second;
}

uint32_t ExecutionContext::IndexFor(const std::string& id) {
  if (std::optional<uint32_t> index = FindIndex(id)) return *index;
  const auto index = static_cast<uint32_t>(node_ids_->size() + extra_names_.size());
  extra_ids_.emplace(id, index);
  extra_names_.push_back(id);
  return index;
}

const std::string& ExecutionContext::IdAt(uint32_t index) const {
  return index < node_ids_->size() ? node_ids_->id(index) : extra_names_[index - node_ids_->size()];
}

bool ExecutionContext::HasNodeResult(const std::string& node_id) const {
  std::optional<uint32_t> index = FindIndex(node_id);
  return index.has_value() && HasResultAt(*index);
}

std::shared_ptr<BaseDataWithExecutionContext> ExecutionContext::GetNodeResult(
    const std::string& node_id) const {
  std::optional<uint32_t> index = FindIndex(node_id);
  if (!index.has_value()) return nullptr;
  const NodeValue& result = ResultAt(*index);
  if (result.data == nullptr) return nullptr;
  return MakeBaseDataWithExecutionContext(
      result.data, result.context != nullptr
                       ? result.context
                       : MakeNodeExecutionContext(nullptr, execution_span_, ""));
}

void ExecutionContext::SetNodeResult(const std::string& node_id,
                                     std::shared_ptr<BaseDataWithExecutionContext> result) {
  const uint32_t index = IndexFor(node_id);
  if (result == nullptr) {
    SetResultAt(index, {});
  } else {
    SetResultAt(index, {result->value(), result->GetContext()});
  }
}

void ExecutionContext::RemoveNodeResult(const std::string& node_id) {
  if (std::optional<uint32_t> index = FindIndex(node_id)) RemoveResultAt(*index);
}

void ExecutionContext::MarkPathAsUnreachable(const std::string& from, const std::string& to) {
  const uint32_t from_index = IndexFor(from);
  MarkUnreachableAt(from_index, IndexFor(to));
}

bool ExecutionContext::IsPathUnreachableFrom(const std::string& from, const std::string& to) const {
  std::optional<uint32_t> from_index = FindIndex(from);
  std::optional<uint32_t> to_index = FindIndex(to);
  return from_index.has_value() && to_index.has_value() && IsUnreachableAt(*from_index, *to_index);
}

void ExecutionContext::ClearUnreachablePaths(
    const std::string& node_id, const std::function<bool(const std::string&)>& predicate) {
  std::optional<uint32_t> index = FindIndex(node_id);
  if (!index.has_value()) return;  // Neither a result nor marks.
  ClearUnreachableFrom(*index, [this, &predicate](uint32_t target) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    return predicate(IdAt(target));
  });
}

const NodeValue& ExecutionContext::NoResult() { return kNoResult; }

void ExecutionContext::RemoveResultAt(uint32_t node) {
  if (node < results_.size()) results_[node] = {};
}

void ExecutionContext::MarkUnreachableAt(uint32_t from, uint32_t to) {
  if (IsUnreachableAt(from, to)) return;
  const size_t size =
      std::max<size_t>({marked_targets_.size(), results_.size(), from + 1u, to + 1u});
  marked_targets_.resize(size);
  marked_sources_.resize(size);
  marked_targets_[from].push_back(to);
  marked_sources_[to].push_back(from);
  ++mark_count_;
}

bool ExecutionContext::IsMarked(uint32_t from, uint32_t to) const {
  // Asked through the sources, which clearing updates first (see ClearUnreachableFrom).
  if (to >= marked_sources_.size()) return false;
  const Marks& sources = marked_sources_[to];
  return std::find(sources.begin(), sources.end(), from) != sources.end();
}

void ExecutionContext::ClearUnreachableFrom(uint32_t node,
                                            absl::FunctionRef<bool(uint32_t)> predicate) {
  // No visited set is needed: every visit that adds nodes also empties the marks leaving the node
  // it visits, so the walk ends even when the marks form a cycle.
  absl::InlinedVector<uint32_t, 8> to_visit = {node};
  while (!to_visit.empty()) {
    const uint32_t current = to_visit.back();
    to_visit.pop_back();
    if (HasResultAt(current) && ResultAt(current).data == nullptr) RemoveResultAt(current);
    if (current >= marked_targets_.size() || marked_targets_[current].empty()) continue;
    Marks targets = std::move(marked_targets_[current]);
    marked_targets_[current].clear();
    for (uint32_t target : targets) {
      EraseOne(marked_sources_[target], current);
      --mark_count_;
      // The predicate sees the mark already removed.
      if (target != current && predicate(target) &&
          std::find(to_visit.begin(), to_visit.end(), target) == to_visit.end()) {
        to_visit.push_back(target);
      }
    }
  }
}

}  // namespace velkara::graphs
