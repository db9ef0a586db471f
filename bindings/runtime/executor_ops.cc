/*
 * Tracks which side owns each compiled graph, creates and ends executors, and keeps the table of
 * simplified executions. A compiled graph's state is an atomic shared with its handle.
 * CreateExecutor moves it from held by the host to owned by an executor and records it against the
 * new executor. DestroyExecutor marks it ended once the executor is deleted, and
 * DestroyCompiledGraph ends it only while the host still holds it. Each state change happens under
 * the handovers mutex. Simplified executions map int handles to entries holding a result stream
 * and a reader lock. Lookups copy an entry's share out under the table lock, so reads, closes and
 * releases run without it.
 */
#include "bindings/runtime/executor_ops.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "bindings/runtime/callback_scope.h"
#include "bindings/runtime/executor_ops_for_testing.h"
#include "bindings/runtime/guard.h"
#include "bindings/runtime/status_ops.h"
#include "library/common/logging.h"

namespace velkara::bindings {
namespace {

using graphs::CompiledGraphInterface;
using graphs::ExecutorInterface;

// The state of the compiled graph each executor owns, ended when the executor is destroyed.
// Every state change of a compiled graph happens under this mutex.
struct Handovers {
  std::mutex mutex;
  // Keyed by the executor's address; the value is the same state object the compiled graph handle
  // sees through StateOf.
  absl::flat_hash_map<const ExecutorInterface*, std::shared_ptr<std::atomic<CompiledGraphState>>>
      graph_of ABSL_GUARDED_BY(mutex);
};

Handovers& HandedOver() {
  // Never deleted, like the other process-wide tables here.
  static auto& handovers = *new Handovers;
  return handovers;
}

struct Entry {
  explicit Entry(ResultHolder stream) : stream(std::move(stream)) {}
  const ResultHolder stream;
  // One reader at a time.
  std::mutex reader;
};

struct Simplified {
  std::mutex mutex;
  // 64 bits, so counting past INT32_MAX cannot overflow: with next_handle at INT32_MAX that handle
  // is given out, the counter becomes INT32_MAX + 1, and every later ExecuteSimplified refuses.
  std::int64_t next_handle ABSL_GUARDED_BY(mutex) = 1;
  std::map<std::int32_t, std::shared_ptr<Entry>> entries ABSL_GUARDED_BY(mutex);
};

Simplified& Executions() {
  static auto& executions = *new Simplified;
  return executions;
}

std::shared_ptr<Entry> Find(std::int32_t handle) {
  Simplified& executions = Executions();
  std::lock_guard<std::mutex> lock(executions.mutex);
  auto it = executions.entries.find(handle);
  // Returns a share, so the entry outlives a concurrent CloseExecution while its caller reads it.
  return it == executions.entries.end() ? nullptr : it->second;
}

// Joining from a host callback may join the callback's own thread.
bool RefusedInCallback(const char* what) {
  if (!HostCallback::Active()) return false;
  LOG(ERROR) << what
             << " called from inside a host callback: refused (it would join the thread the "
             << "callback may run on)";
  return true;
}

const DataHolder* Input(const DataHolder* data, const char* what) {
  if (*data != nullptr) return data;
  LOG(ERROR) << what << ": the input holds no data value; nothing is executed";
  return nullptr;
}

}  // namespace

void SetNextSimplifiedHandleForTesting(std::int64_t next) {
  Simplified& executions = Executions();
  std::lock_guard<std::mutex> lock(executions.mutex);
  executions.next_handle = next;
}

std::int32_t AddSimplifiedForTesting(ResultHolder stream) {
  Simplified& executions = Executions();
  std::lock_guard<std::mutex> lock(executions.mutex);
  const auto handle = static_cast<std::int32_t>(executions.next_handle++);
  executions.entries.emplace(handle, std::make_shared<Entry>(std::move(stream)));
  return handle;
}

ExecutorHolder* CreateExecutor(const CompiledHolder* graph,
                               const graphs::GraphExecutorConfig& config) {
  if (graph == nullptr) return nullptr;
  CompiledGraphInterface* compiled = graph->get();
  if (compiled == nullptr) {
    LOG(ERROR) << "GraphExecutorFactoryHelper::Create: the handle holds no compiled graph";
    return nullptr;
  }
  Handovers& handovers = HandedOver();
  std::shared_ptr<std::atomic<CompiledGraphState>> state = StateOf(*graph);
  {
    std::lock_guard<std::mutex> lock(handovers.mutex);
    // The check and the store sit under one lock, so of two concurrent CreateExecutor calls on one
    // graph only the first takes it.
    switch (state->load()) {
      case CompiledGraphState::kOwnedByExecutor:
        LOG(ERROR) << "GraphExecutorFactoryHelper::Create: the compiled graph belongs to an "
                   << "executor already";
        return nullptr;
      case CompiledGraphState::kEnded:
        LOG(ERROR) << "GraphExecutorFactoryHelper::Create: the compiled graph was destroyed with "
                   << "its executor";
        return nullptr;
      case CompiledGraphState::kHeldByHost:
        state->store(CompiledGraphState::kOwnedByExecutor);
        break;
    }
  }
  // The executor takes ownership of the compiled object while the host's handle still points at
  // it; the state, now owned by an executor, keeps that handle from freeing it.
  std::unique_ptr<ExecutorInterface> executor = graphs::GraphExecutorFactory::Create(
      std::unique_ptr<CompiledGraphInterface>(compiled), config);
  {
    std::lock_guard<std::mutex> lock(handovers.mutex);
    handovers.graph_of[executor.get()] = std::move(state);
  }
  // The executor ends through DestroyExecutor only: the handle's deleter frees nothing.
  return new ExecutorHolder(executor.release(), [](ExecutorInterface*) {});
}

void DestroyExecutor(ExecutorHolder* executor) {
  if (executor == nullptr || *executor == nullptr) return;
  if (RefusedInCallback("GraphExecutorFactoryHelper::Destroy")) return;
  ExecutorInterface* raw = executor->get();
  // Emptied before the delete, so a second DestroyExecutor on this handle returns early.
  executor->reset();
  // Deleting the executor also deletes the compiled graph it owns, hence the state below is marked
  // ended.
  delete raw;
  Handovers& handovers = HandedOver();
  std::lock_guard<std::mutex> lock(handovers.mutex);
  auto it = handovers.graph_of.find(raw);
  if (it == handovers.graph_of.end()) return;
  // The compiled graph handle still points at the freed object: from now on it refuses.
  it->second->store(CompiledGraphState::kEnded);
  handovers.graph_of.erase(it);
}

void DestroyCompiledGraph(CompiledHolder* graph) {
  if (graph == nullptr || *graph == nullptr) return;
  CompiledGraphInterface* raw = graph->get();
  {
    Handovers& handovers = HandedOver();
    std::lock_guard<std::mutex> lock(handovers.mutex);
    std::atomic<CompiledGraphState>& state = *StateOf(*graph);
    switch (state.load()) {
      case CompiledGraphState::kOwnedByExecutor:
        LOG(ERROR) << "Graph::DestroyCompiledGraph: the compiled graph belongs to an executor, "
                   << "which destroys it; left alone";
        return;
      case CompiledGraphState::kEnded:
        LOG(ERROR) << "Graph::DestroyCompiledGraph: the compiled graph was destroyed with its "
                   << "executor already; nothing is done";
        return;
      case CompiledGraphState::kHeldByHost:
        // Marked ended under the lock, so no later CreateExecutor or DestroyCompiledGraph touches
        // the object freed below.
        state.store(CompiledGraphState::kEnded);
        break;
    }
  }
  graph->reset();
  delete raw;
}

ExecutorInterface& HeldExecutor(const ExecutorHolder* executor) {
  if (*executor == nullptr) throw Misuse{"the handle holds no executor (it was destroyed)"};
  return **executor;
}

void StopExecutor(const ExecutorHolder* executor) {
  ExecutorInterface& held = HeldExecutor(executor);
  if (RefusedInCallback("ExecutorInterface::Stop")) return;
  held.Stop();
}

ResultHolder* Execute(const ExecutorHolder* executor, const DataHolder* data, const char* id) {
  ExecutorInterface& held = HeldExecutor(executor);
  if (Input(data, "ExecutorInterface::Execute") == nullptr) return new ResultHolder();
  return new ResultHolder(held.Execute(*data, TextArg(id)));
}

ResultHolder* ExecuteStream(const ExecutorHolder* executor, const ResultHolder* input,
                            const char* id) {
  ExecutorInterface& held = HeldExecutor(executor);
  if (*input == nullptr) {
    LOG(ERROR)
        << "ExecutorInterface::ExecuteStream: the input holds no stream; nothing is executed";
    return new ResultHolder();
  }
  return new ResultHolder(held.ExecuteStream(*input, TextArg(id)));
}

std::int32_t ExecuteSimplified(const ExecutorHolder* executor, const DataHolder* data,
                               const char* id) {
  ExecutorInterface& held = HeldExecutor(executor);
  // 0 never names an execution, since handles start at 1.
  if (Input(data, "ExecutorInterface::ExecuteSimplified") == nullptr) return 0;
  Simplified& executions = Executions();
  std::int32_t handle;
  {
    std::lock_guard<std::mutex> lock(executions.mutex);
    if (executions.next_handle > std::numeric_limits<std::int32_t>::max()) {
      LOG(ERROR) << "ExecutorInterface::ExecuteSimplified: every execution handle has been given "
                 << "out; nothing is executed";
      return 0;
    }
    // The handle is reserved under the lock; the entry is inserted under it again later, so no
    // other call can take the same handle in between.
    handle = static_cast<std::int32_t>(executions.next_handle++);
  }
  // Outside the table's lock: the executor records the input's text, which may call the host.
  auto entry = std::make_shared<Entry>(held.Execute(*data, TextArg(id)));
  std::lock_guard<std::mutex> lock(executions.mutex);
  executions.entries.emplace(handle, std::move(entry));
  return handle;
}

bool HasMoreResults(std::int32_t handle) {
  std::shared_ptr<Entry> entry = Find(handle);
  if (entry == nullptr) {
    LOG(ERROR) << "Execution handle not found " << handle;
    return false;
  }
  // The entry's own lock, so a slow reader never holds the table lock.
  std::lock_guard<std::mutex> lock(entry->reader);
  return entry->stream->HasNext();
}

DataHolder* GetNextResult(std::int32_t handle) {
  std::shared_ptr<Entry> entry = Find(handle);
  if (entry == nullptr) return new DataHolder();
  std::lock_guard<std::mutex> lock(entry->reader);
  // HasNext and Read share one lock hold, so another reader cannot take the last result between
  // the check and the read.
  if (!entry->stream->HasNext()) return new DataHolder();
  absl::StatusOr<std::shared_ptr<graphs::BaseData>> result = entry->stream->Read();
  if (!result.ok()) {
    LOG(ERROR) << "Reading a result of execution " << handle
               << " failed: " << StatusText(result.status());
    return new DataHolder();
  }
  // A null result is logged as empty text and handed back in an empty holder.
  LOG(INFO) << "Result: " << (*result == nullptr ? std::string() : (*result)->ToString());
  return new DataHolder(*std::move(result));
}

void CloseExecution(std::int32_t handle) {
  LOG(INFO) << "Closing execution " << handle;
  std::shared_ptr<Entry> closed;
  Simplified& executions = Executions();
  {
    std::lock_guard<std::mutex> lock(executions.mutex);
    auto it = executions.entries.find(handle);
    if (it == executions.entries.end()) return;
    closed = std::move(it->second);
    executions.entries.erase(it);
  }
  // Released outside the lock: a result's destructor may call the host, which may call us.
}

void CleanupAllExecutions() {
  // Declared before the lock, so it is destroyed after the lock is released and the entries are
  // freed outside the table lock.
  std::map<std::int32_t, std::shared_ptr<Entry>> closed;
  Simplified& executions = Executions();
  std::lock_guard<std::mutex> lock(executions.mutex);
  closed.swap(executions.entries);
}

}  // namespace velkara::bindings
