#ifndef VELKARA_BINDINGS_RUNTIME_EDGE_CONDITION_H_
#define VELKARA_BINDINGS_RUNTIME_EDGE_CONDITION_H_

// Edge conditions whose answer comes from a host callback. The executor evaluates a condition on
// the worker that ran the edge's source node; the bridge calls the host back there and reads its
// yes or no. The tested value crosses in one of two ways:
//
// - `EdgeConditionExecutor`: through the calling thread's slots (one set per evaluation,
//   callback_scope.h), read and answered on the callback's own thread;
// - `EdgeConditionThreadedExecutor`: through a context in a process-wide table under the
//   evaluation's id, read and answered from any thread until the callback returns.
//
// The host receives a real share of the tested value: a holder it keeps past the callback keeps
// the value alive. A condition never fails: every fault is logged once and answers false.
//
// Example:
//   EdgeConditionExecutor record{reinterpret_cast<void*>(&IsLong), nullptr};
//   graph.AddEdge(a, b).WithCondition(AsCondition(record));
//
// Thread-safety: a condition may be evaluated on any number of threads at once.

#include <cstdint>
#include <functional>
#include <memory>

#include "graphs/schema/data_schema.h"

namespace velkara::graphs::swig_helpers {

struct EdgeConditionExecutor {
  // Called as callback(user); the callback comes first in this record.
  void* callback = nullptr;
  void* user = nullptr;

  bool Evaluate(const BaseData& value) const;

  // A share of the value under test on the calling thread (empty outside an evaluation).
  static std::shared_ptr<BaseData> GetLastInput();
  static void SetNextOutput(bool answer);
};

struct EdgeConditionThreadedExecutor {
  // Called as callback(evaluation id).
  void* callback = nullptr;

  bool Evaluate(const BaseData& value) const;

  // A share of evaluation `id`'s value (empty, and logged, for an id without an evaluation).
  static std::shared_ptr<BaseData> GetInput(std::int32_t id);
  // Stores the answer of evaluation `id` (logged and dropped for an unknown id).
  static void SetOutput(std::int32_t id, bool answer);
};

// The edge condition that asks the host through a copy of `executor`.
std::function<bool(const BaseData&)> AsCondition(const EdgeConditionExecutor& executor);
std::function<bool(const BaseData&)> AsCondition(const EdgeConditionThreadedExecutor& executor);

}  // namespace velkara::graphs::swig_helpers

#endif  // VELKARA_BINDINGS_RUNTIME_EDGE_CONDITION_H_
