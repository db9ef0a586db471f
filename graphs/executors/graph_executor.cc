#include "graphs/executors/graph_executor.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"
#include "graphs/executors/node_execution.h"
#include "graphs/schema/data_stream.h"
#include "graphs/telemetry/instrumented_data_stream.h"
#include "library/core/blocking_stream.h"

namespace velkara::graphs {
namespace {

using ResultItem = std::shared_ptr<BaseData>;
using ResultStream = ExecutorInterface::ResultStream;

// A result stream that holds one error and is closed.
std::shared_ptr<ResultStream> ErrorStream(absl::Status status) {
  auto stream = std::make_shared<library::BlockingStream<ResultItem>>();
  stream->Write(std::make_shared<Error>(std::move(status)));
  stream->Close();
  return stream;
}

size_t DefaultWorkerCount() { return std::max<size_t>(4, std::thread::hardware_concurrency()); }

}  // namespace

// The state that the per-execution threads (result collectors and input readers) share with the
// executor. Those threads hold it by shared pointer and touch nothing else of the executor, so one
// that `Stop` had to let go (blocked in a stream that never ends) stays safe after the executor is
// gone.
//
// Lock order: `registry_mutex` before an execution context's mutex before `queue_mutex`.
class GraphExecutor::Core {
 public:
  // --- The task queue, shared by all executions.

  // Queues one task per start node, each with `item` as its single input, counting every task
  // before it becomes visible. Returns false, queueing nothing, once the executor has stopped since
  // `generation`.
  bool QueueStartTasks(const std::vector<std::shared_ptr<Node>>& start_nodes,
                       const std::shared_ptr<BaseData>& item, const std::string& execution_id,
                       const std::shared_ptr<ExecutionContext>& context, uint64_t generation) {
    auto node_context = std::make_shared<NodeExecutionContext>(
        context->ExecutionSpan(), context->ExecutionSpan(), execution_id);
    auto input = std::make_shared<BaseDataWithExecutionContext>(item, std::move(node_context));
    {
      std::lock_guard<std::mutex> lock(queue_mutex);
      if (Abandoned(generation)) return false;
      for (const std::shared_ptr<Node>& node : start_nodes) {
        context->IncrementTasks();
        queue.push_back({node, {input}, execution_id, context});
      }
    }
    queue_cv.notify_all();
    return true;
  }

  // Queues the successor tasks that a worker found ready. The worker goes back to the queue right
  // afterwards and takes a task itself, so one wake-up fewer is needed: handing every node of a
  // chain to another thread would put a wake-up on the critical path of each node.
  void QueueSuccessorTasks(std::vector<NodeExecutionTask> tasks) {
    if (tasks.empty()) return;
    {
      std::lock_guard<std::mutex> lock(queue_mutex);
      for (NodeExecutionTask& task : tasks) queue.push_back(std::move(task));
    }
    for (size_t i = 1; i < tasks.size(); ++i) queue_cv.notify_one();
  }

  // True once the executor has been stopped since `generation` began (also after a later restart).
  bool Abandoned(uint64_t generation) const {
    return stop.load(std::memory_order_acquire) ||
           this->generation.load(std::memory_order_acquire) != generation;
  }

  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<NodeExecutionTask> queue ABSL_GUARDED_BY(queue_mutex);
  // Set by `Stop` (under `queue_mutex` and `registry_mutex`), cleared by `Start`.
  std::atomic<bool> stop{false};
  // Counts the stops, so that a thread let go by one `Stop` never resumes work after a `Start`.
  std::atomic<uint64_t> generation{0};

  // --- Executions and their threads.

  struct ExecutionRecord {
    std::shared_ptr<ExecutionContext> context;
    // Result collectors attached to the context; it is released when the last one ends.
    int collectors = 0;
  };

  struct ThreadRecord {
    std::thread thread;
    // Inside a call into a stream that the executor does not own, where it may block for good.
    bool outside = false;
    bool finished = false;
  };

  // Starts a per-execution thread running `body`. The thread is registered before it runs.
  void StartThread(std::shared_ptr<Core> self, std::function<void(uint64_t id)> body)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry_mutex) {
    const uint64_t id = next_thread_id++;
    threads[id].thread = std::thread([self = std::move(self), body = std::move(body), id] {
      body(id);
      self->FinishThread(id);
    });
  }

  void SetOutside(uint64_t id, bool outside) {
    {
      std::lock_guard<std::mutex> lock(registry_mutex);
      auto it = threads.find(id);
      if (it == threads.end()) return;  // Let go by `Stop`.
      it->second.outside = outside;
    }
    registry_cv.notify_all();
  }

  void FinishThread(uint64_t id) {
    {
      std::lock_guard<std::mutex> lock(registry_mutex);
      auto it = threads.find(id);
      if (it == threads.end()) return;
      it->second.finished = true;
      finished.push_back(id);
    }
    registry_cv.notify_all();
  }

  // Moves out the handles of threads that have ended, for joining outside the lock. They have
  // passed their last use of the registry, so joining them does not wait.
  std::vector<std::thread> TakeFinishedThreads() ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry_mutex) {
    std::vector<std::thread> done;
    for (uint64_t id : finished) {
      auto it = threads.find(id);
      if (it == threads.end()) continue;
      done.push_back(std::move(it->second.thread));
      threads.erase(it);
    }
    finished.clear();
    return done;
  }

  // Finds or creates the context of `execution_id` and attaches one collector to it.
  std::shared_ptr<ExecutionContext> AttachExecution(const std::string& graph_id,
                                                    const std::string& execution_id)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry_mutex) {
    ExecutionRecord& record = executions[execution_id];
    if (record.context == nullptr) {
      record.context = std::make_shared<ExecutionContext>(graph_id, execution_id);
    }
    ++record.collectors;
    return record.context;
  }

  // Detaches one collector; the last one releases the context, so that the id starts fresh later.
  void DetachExecution(const std::string& execution_id,
                       const std::shared_ptr<ExecutionContext>& context) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto it = executions.find(execution_id);
    if (it == executions.end() || it->second.context != context) return;
    if (--it->second.collectors == 0) executions.erase(it);
  }

  std::mutex registry_mutex;
  std::condition_variable registry_cv;
  absl::flat_hash_map<std::string, ExecutionRecord> executions ABSL_GUARDED_BY(registry_mutex);
  absl::flat_hash_map<uint64_t, ThreadRecord> threads ABSL_GUARDED_BY(registry_mutex);
  std::vector<uint64_t> finished ABSL_GUARDED_BY(registry_mutex);
  uint64_t next_thread_id ABSL_GUARDED_BY(registry_mutex) = 0;
};

GraphExecutor::GraphExecutor(std::unique_ptr<CompiledGraphInterface> graph, size_t worker_count)
    : graph_(CHECK_NOTNULL(std::move(graph))),
      // Without a worker no task would ever run.
      worker_count_(std::max<size_t>(worker_count, 1)),
      loops_(graph_->Loops()),
      core_(std::make_shared<Core>()) {
  auto start_nodes = std::make_shared<std::vector<std::shared_ptr<Node>>>();
  for (const std::shared_ptr<Node>& node : graph_->StartNodes()) {
    start_node_ids_.insert(node->id());
    start_nodes->push_back(node);
  }
  start_nodes_ = std::move(start_nodes);
  for (const std::shared_ptr<Node>& node : graph_->EndNodes()) end_nodes_.insert(node.get());
}

GraphExecutor::GraphExecutor(std::unique_ptr<CompiledGraphInterface> graph)
    : GraphExecutor(std::move(graph), DefaultWorkerCount()) {}

GraphExecutor::~GraphExecutor() { Stop(); }

void GraphExecutor::Start() {
  {
    std::lock_guard<std::mutex> lock(core_->queue_mutex);
    core_->stop.store(false, std::memory_order_release);
  }
  std::lock_guard<std::mutex> lock(workers_mutex_);
  for (size_t i = 0; i < worker_count_; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

void GraphExecutor::Stop() {
  std::vector<std::shared_ptr<ExecutionContext>> contexts;
  {
    std::lock_guard<std::mutex> registry_lock(core_->registry_mutex);
    {
      std::lock_guard<std::mutex> queue_lock(core_->queue_mutex);
      core_->stop.store(true, std::memory_order_release);
      core_->generation.fetch_add(1, std::memory_order_acq_rel);
      // Dropped tasks are not counted down: their executions end on the stop instead.
      core_->queue.clear();
    }
    for (const auto& [id, record] : core_->executions) contexts.push_back(record.context);
  }
  core_->queue_cv.notify_all();
  for (const auto& context : contexts) context->Interrupt();

  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(workers_mutex_);
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();

  // Collectors and readers observe the stop at their next step. Those blocked inside a stream that
  // the executor does not own cannot, and are let go.
  std::vector<std::thread> done;
  {
    std::unique_lock<std::mutex> lock(core_->registry_mutex);
    core_->registry_cv.wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(core_->registry_mutex) {
      for (const auto& [id, record] : core_->threads) {
        if (!record.finished && !record.outside) return false;
      }
      return true;
    });
    for (auto& [id, record] : core_->threads) {
      if (record.finished) {
        done.push_back(std::move(record.thread));
      } else {
        LOG(WARNING) << "Executor stopped while a result collector or input reader is blocked in "
                        "a stream that has not ended; the thread ends when the stream does.";
        record.thread.detach();
      }
    }
    core_->threads.clear();
    core_->finished.clear();
  }
  for (std::thread& thread : done) thread.join();
}

std::shared_ptr<ResultStream> GraphExecutor::StartExecution(
    const std::string& execution_id,
    const std::function<void(const std::shared_ptr<ExecutionContext>&, uint64_t)>& feed) {
  auto stream = std::make_shared<library::BlockingStream<ResultItem>>();
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(core_->registry_mutex);
    if (core_->stop.load(std::memory_order_acquire)) {
      return ErrorStream(absl::FailedPreconditionError("Executor is stopped."));
    }
    done = core_->TakeFinishedThreads();
    std::shared_ptr<ExecutionContext> context = core_->AttachExecution(graph_->id(), execution_id);
    CHECK(context != nullptr) << "Execution context cannot be null";
    const uint64_t generation = core_->generation.load(std::memory_order_acquire);
    feed(context, generation);
    core_->StartThread(core_,
                       [core = core_, generation, execution_id, context, stream](uint64_t id) {
                         CollectResults(core, id, generation, execution_id, context, stream);
                       });
  }
  for (std::thread& thread : done) thread.join();
  return stream;
}

std::shared_ptr<ResultStream> GraphExecutor::Execute(std::shared_ptr<BaseData> data,
                                                     const std::string& execution_id) {
  CHECK(data != nullptr) << "Data cannot be null";
  return StartExecution(
      execution_id, [&](const std::shared_ptr<ExecutionContext>& context, uint64_t generation) {
        context->ExecutionSpan()->SetAttribute("input", data->ToString());
        core_->QueueStartTasks(*start_nodes_, data, execution_id, context, generation);
      });
}

std::shared_ptr<ResultStream> GraphExecutor::ExecuteStream(
    std::shared_ptr<ResultStream> data_stream, const std::string& execution_id) {
  CHECK(data_stream != nullptr) << "Data stream cannot be null";
  return StartExecution(
      execution_id, [&](const std::shared_ptr<ExecutionContext>& context, uint64_t generation) {
        // With a recording span the input is recorded as it is read, so that the span can name it
        // once it has ended. Without one nothing is kept: a streamed execution may run for days.
        std::shared_ptr<ResultStream> items = std::move(data_stream);
        if (context->ExecutionSpan()->IsRecording()) {
          std::shared_ptr<BaseData> observed =
              telemetry::RegisterCompletionCallbackForData<ResultItem>(
                  {std::make_shared<DataStream<ResultItem>>(std::move(items))},
                  [span = context->ExecutionSpan()](const std::vector<std::string_view>& texts) {
                    span->SetAttribute("input", texts);
                  },
                  nullptr)
                  .front();
          auto input = std::dynamic_pointer_cast<DataStream<ResultItem>>(observed);
          CHECK(input != nullptr) << "Input stream cannot be null";
          items = input->stream();
        }
        CHECK(items != nullptr) << "Input data stream cannot be null";

        // The reader counts as one pending task, so the collector cannot finish while inputs may
        // still arrive.
        context->IncrementTasks();
        core_->StartThread(core_, [core = core_, generation, execution_id, context, items,
                                   start_nodes = start_nodes_](uint64_t id) {
          ReadInput(core, id, generation, execution_id, context, items, *start_nodes);
        });
      });
}

void GraphExecutor::CancelExecution(const std::string& execution_id) {
  std::shared_ptr<ExecutionContext> context;
  {
    std::lock_guard<std::mutex> lock(core_->registry_mutex);
    auto it = core_->executions.find(execution_id);
    if (it == core_->executions.end()) return;
    context = it->second.context;
  }
  context->Cancel();
}

void GraphExecutor::ReadInput(const std::shared_ptr<Core>& core, uint64_t thread_id,
                              uint64_t generation, const std::string& execution_id,
                              const std::shared_ptr<ExecutionContext>& context,
                              const std::shared_ptr<ResultStream>& items,
                              const std::vector<std::shared_ptr<Node>>& start_nodes) {
  while (!core->Abandoned(generation) && !context->IsCancelled()) {
    core->SetOutside(thread_id, true);
    const bool has_next = items->HasNext();
    absl::StatusOr<ResultItem> item =
        has_next ? items->Read() : absl::StatusOr<ResultItem>(absl::OutOfRangeError(""));
    core->SetOutside(thread_id, false);
    if (!has_next || context->IsCancelled() || core->Abandoned(generation)) break;
    if (!item.ok()) {
      context->PushError(std::make_shared<Error>(item.status()));
      break;
    }
    if (*item == nullptr) {
      context->PushError(std::make_shared<Error>(
          absl::InvalidArgumentError("Input stream yielded a null value.")));
      continue;
    }
    if (!core->QueueStartTasks(start_nodes, *item, execution_id, context, generation)) break;
  }
  context->DecrementTasks();
}

void GraphExecutor::CollectResults(
    const std::shared_ptr<Core>& core, uint64_t thread_id, uint64_t generation,
    const std::string& execution_id, const std::shared_ptr<ExecutionContext>& context,
    const std::shared_ptr<library::BlockingStream<ResultItem>>& stream) {
  std::vector<std::shared_ptr<BaseData>> collected;
  while (context->IsRunning() && !core->Abandoned(generation)) {
    context->WaitForResults(core->stop);
    if (std::optional<std::shared_ptr<Error>> error = context->PopError()) {
      collected.push_back(*error);
      stream->Write(std::shared_ptr<BaseData>(*std::move(error)));
    } else if (std::optional<std::shared_ptr<BaseData>> output = context->PopOutputResult()) {
      collected.push_back(*output);
      stream->Write(*std::move(output));
    }
  }
  // Released before the stream ends, so that a caller who has seen the end and reuses the id gets a
  // fresh execution.
  core->DetachExecution(execution_id, context);
  stream->Close();

  // Without a recording span nobody can see the texts, so no stream needs reading to its end.
  if (collected.empty() || !context->ExecutionSpan()->IsRecording()) {
    context->EndExecutionSpan({});
    return;
  }
  std::vector<std::shared_ptr<BaseData>> observed =
      telemetry::RegisterCompletionCallbackForData<std::string>(
          collected,
          [context](const std::vector<std::string_view>& texts) {
            context->EndExecutionSpan(texts);
          },
          context->ExecutionSpan());
  // The collector reads its own replay of every text stream, so that the span ends even when the
  // host never reads the stream to its end.
  core->SetOutside(thread_id, true);
  for (const std::shared_ptr<BaseData>& value : observed) {
    auto text_stream = std::dynamic_pointer_cast<DataStream<std::string>>(value);
    if (text_stream == nullptr) continue;
    std::shared_ptr<InputStream<std::string>> replay = text_stream->stream();
    while (!core->Abandoned(generation) && replay->HasNext()) {
      if (!replay->Read().ok()) break;
    }
  }
  core->SetOutside(thread_id, false);
}

void GraphExecutor::WorkerLoop() {
  while (!core_->stop.load(std::memory_order_acquire)) {
    std::optional<NodeExecutionTask> task = FindNodeToExecute();
    if (task.has_value()) ExecuteNode(*task);
  }
}

std::optional<NodeExecutionTask> GraphExecutor::FindNodeToExecute() {
  std::unique_lock<std::mutex> lock(core_->queue_mutex);
  core_->queue_cv.wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(core_->queue_mutex) {
    return core_->stop.load(std::memory_order_relaxed) || !core_->queue.empty();
  });
  if (core_->stop.load(std::memory_order_relaxed)) return std::nullopt;
  NodeExecutionTask task = std::move(core_->queue.front());
  core_->queue.pop_front();
  return task;
}

bool GraphExecutor::IsEndNode(const Node* node) const { return end_nodes_.contains(node); }

void GraphExecutor::ExecuteNode(const NodeExecutionTask& task) {
  const std::shared_ptr<ExecutionContext>& context = task.context;
  // A cancelled execution's count is no longer consulted, so a dropped task is not counted down.
  if (context == nullptr || context->IsCancelled()) return;

  absl::StatusOr<std::optional<std::shared_ptr<BaseDataWithExecutionContext>>> result =
      graphs::ExecuteNode(task.node, task.inputs, graph_->id(), *context);
  if (!result.ok()) {
    context->PushError(std::make_shared<Error>(result.status()));
    context->DecrementTasks();
    return;
  }
  if (!result->has_value() || **result == nullptr) {
    context->DecrementTasks();
    return;
  }
  const std::shared_ptr<BaseDataWithExecutionContext>& value = **result;

  std::optional<std::reference_wrapper<const NodeExecutionConfig>> config = task.node->config();
  if (IsEndNode(task.node.get()) || (config.has_value() && config->get().report_to_client)) {
    context->PushOutputResult(value->GetData());
  }
  absl::Status advanced = AdvanceExecution(task.node->id(), value, task.execution_id, context);
  if (!advanced.ok()) context->PushError(std::make_shared<Error>(std::move(advanced)));
  context->DecrementTasks();
}

absl::Status GraphExecutor::AdvanceExecution(
    const std::string& node_id, const std::shared_ptr<BaseDataWithExecutionContext>& result,
    const std::string& execution_id, const std::shared_ptr<ExecutionContext>& context) {
  const std::vector<Edge>& edges = graph_->Edges(node_id);

  // Conditions may read streamed data, so they run without any lock; each gets its own replay.
  std::vector<std::string> failed_targets;
  for (const Edge& edge : edges) {
    if (!edge.condition.has_value()) continue;
    bool follow = false;
    try {
      std::shared_ptr<BaseData> data = result->GetData();
      follow = (*edge.condition)(*data);
    } catch (const std::exception& e) {
      return absl::InternalError(
          absl::StrCat("Error evaluating edge condition for node ", node_id, ": ", e.what()));
    } catch (...) {
      return absl::InternalError(absl::StrCat("Error evaluating edge condition for node ", node_id,
                                              ": unknown exception"));
    }
    if (!follow) failed_targets.push_back(edge.to_node->id());
  }

  std::lock_guard<std::mutex> lock(context->mutex());
  context->SetNodeResult(node_id, result);
  CleanupLoopResults(node_id, context.get());
  for (const std::string& target : failed_targets) {
    SetUnreachablePaths(node_id, target, context.get());
  }

  std::vector<NodeExecutionTask> ready_tasks;
  for (const Edge& edge : edges) {
    const std::string& successor_id = edge.to_node->id();
    // The compiled graph holds exactly the edges' target nodes (ids are unique), so the edge's own
    // pointer serves without a lookup by id.
    const std::shared_ptr<Node>& successor = edge.to_node;

    std::vector<std::shared_ptr<BaseDataWithExecutionContext>> inputs;
    bool ready = true;
    for (const std::string& parent_id : graph_->ParentNodeIds(successor_id)) {
      if (context->IsPathUnreachableFrom(parent_id, successor_id)) {
        std::optional<std::reference_wrapper<const Edge>> incoming =
            graph_->GetEdge(parent_id, successor_id);
        if (!incoming.has_value()) continue;
        if (incoming->get().is_required) {
          ready = false;
          break;
        }
        // The optional parent that just failed its condition completes the successor's inputs,
        // unless the successor has already run or been found unreachable.
        if (parent_id == node_id && context->HasNodeResult(successor_id)) {
          ready = false;
          break;
        }
        continue;
      }
      if (std::shared_ptr<BaseDataWithExecutionContext> parent_result =
              context->GetNodeResult(parent_id)) {
        inputs.push_back(std::move(parent_result));
        continue;
      }
      // A loop entry does not wait for its back-edge source.
      if (IsLoopNode(successor_id, parent_id)) continue;
      ready = false;
      break;
    }
    if (!ready || inputs.empty()) continue;
    context->IncrementTasks();
    ready_tasks.push_back({successor, std::move(inputs), execution_id, context});
  }
  core_->QueueSuccessorTasks(std::move(ready_tasks));
  return absl::OkStatus();
}

void GraphExecutor::SetUnreachablePaths(const std::string& origin_from,
                                        const std::string& origin_to, ExecutionContext* context) {
  std::deque<std::pair<std::string, std::string>> pending = {{origin_from, origin_to}};
  absl::flat_hash_set<std::pair<std::string, std::string>> visited;
  while (!pending.empty()) {
    auto edge = std::move(pending.front());
    pending.pop_front();
    if (!visited.insert(edge).second) continue;
    const auto& [from, to] = edge;
    context->MarkPathAsUnreachable(from, to);
    // The walk never makes the node it started from unreachable.
    if (to == from || to == origin_from) continue;
    if (!IsNodeReachable(to, *context)) {
      context->SetNodeResult(to, nullptr);
      for (const Edge& next : graph_->Edges(to)) pending.emplace_back(to, next.to_node->id());
    }
  }
}

bool GraphExecutor::IsNodeReachable(const std::string& node_id, const ExecutionContext& context)
    const ABSL_NO_THREAD_SAFETY_ANALYSIS {
  bool reachable = start_node_ids_.contains(node_id);
  for (const std::string& parent_id : graph_->ParentNodeIds(node_id)) {
    std::optional<std::reference_wrapper<const Edge>> edge = graph_->GetEdge(parent_id, node_id);
    if (!edge.has_value()) continue;
    const bool marked = context.IsPathUnreachableFrom(parent_id, node_id);
    if (edge->get().is_required) {
      if (marked) return false;
      reachable = true;
    } else if (!marked) {
      reachable = true;
    }
  }
  return reachable;
}

bool GraphExecutor::IsLoopNode(const std::string& node_id, const std::string& parent_id) const {
  auto loop = loops_.find(node_id);
  return loop != loops_.end() && loop->second.loop_paths.contains(parent_id);
}

void GraphExecutor::CleanupLoopResults(const std::string& node_id,
                                       ExecutionContext* context) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  auto loop = loops_.find(node_id);
  if (loop == loops_.end()) return;
  for (const auto& [source_id, cycle_nodes] : loop->second.loop_paths) {
    if (context->GetNodeResult(source_id) == nullptr || cycle_nodes.empty()) continue;
    for (const std::string& cycle_node : cycle_nodes) {
      context->ClearUnreachablePaths(
          cycle_node, [this, context](const std::string& target) ABSL_NO_THREAD_SAFETY_ANALYSIS {
            return IsNodeReachable(target, *context);
          });
      if (cycle_node != node_id) context->RemoveNodeResult(cycle_node);
    }
  }
}

}  // namespace velkara::graphs
