#ifndef VELKARA_BINDINGS_RUNTIME_EXECUTOR_OPS_H_
#define VELKARA_BINDINGS_RUNTIME_EXECUTOR_OPS_H_

// Executors at the boundary: who owns a compiled graph, executions in both styles, and the
// process-wide table of simplified executions.
//
// A compiled graph is destroyed exactly once: by `DestroyCompiledGraph`, which empties its handle,
// or by the executor it was handed to. A graph an executor owns, or one destroyed with its
// executor, is refused both by `DestroyCompiledGraph` and by a second `CreateExecutor`, so every
// order of destroying the compiled graph, the executor and result holders is safe.
// `DestroyExecutor` empties the executor handle, so a second call does nothing.
//
// Simplified executions live in a table keyed by int handles, given out from 1 upwards and never
// again once INT32_MAX is passed. The table's lock is held for single table operations only; each
// entry has a lock of its own that keeps one reader at a time, so a host reading one execution
// never stalls another, and a host callback may use these exports while the host waits for a
// result. The table lives for the whole process: results it still holds are never released while
// the library unloads.
//
// Stopping or destroying an executor from inside a host callback is refused: the callback may be
// running on one of the threads that would be joined.
//
// Thread-safety: every function is thread-safe.

#include <cstdint>
#include <memory>

#include "bindings/runtime/data_ops.h"
#include "bindings/runtime/graph_ops.h"
#include "graphs/executors/executor_interface.h"
#include "graphs/executors/graph_executor_factory.h"

namespace velkara::graphs::swig_helpers {

// Stateless: its operations are the exports that take no helper.
struct GraphExecutorFactoryHelper {};

}  // namespace velkara::graphs::swig_helpers

namespace velkara::bindings {

using ExecutorHolder = std::shared_ptr<graphs::ExecutorInterface>;
using ResultHolder = std::shared_ptr<graphs::ExecutorInterface::ResultStream>;

// A new executor handle owning nothing, over a new executor that owns the compiled graph; nullptr
// for a NULL handle, and (logged) for a handle without a graph or with a graph an executor owns.
ExecutorHolder* CreateExecutor(const CompiledHolder* graph,
                               const graphs::GraphExecutorConfig& config);
void DestroyExecutor(ExecutorHolder* executor);
void DestroyCompiledGraph(CompiledHolder* graph);

// The executor behind a handle that must still hold one.
graphs::ExecutorInterface& HeldExecutor(const ExecutorHolder* executor);
void StopExecutor(const ExecutorHolder* executor);

// A new result holder; an empty one (logged) for an input holding no value.
ResultHolder* Execute(const ExecutorHolder* executor, const DataHolder* data, const char* id);
ResultHolder* ExecuteStream(const ExecutorHolder* executor, const ResultHolder* input,
                            const char* id);

// The new entry's handle; 0 (logged) for an input holding no value or once handles are exhausted.
std::int32_t ExecuteSimplified(const ExecutorHolder* executor, const DataHolder* data,
                               const char* id);
bool HasMoreResults(std::int32_t handle);
// A new data holder with the next result; empty after the last result, for an unknown handle and
// (logged) for a failed read.
DataHolder* GetNextResult(std::int32_t handle);
void CloseExecution(std::int32_t handle);
void CleanupAllExecutions();

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_EXECUTOR_OPS_H_
