#ifndef VELKARA_GRAPHS_TELEMETRY_BASE_DATA_WITH_EXECUTION_CONTEXT_H_
#define VELKARA_GRAPHS_TELEMETRY_BASE_DATA_WITH_EXECUTION_CONTEXT_H_

// Values travel inside the engine together with where they came from. A `NodeExecutionContext`
// names the span of the node execution that produced a value, the execution's root span and the
// execution id; a `BaseDataWithExecutionContext` pairs a value with such a context. Inside the
// executor a node's value travels as a `NodeValue`: the value and its context side by side, so that
// a run without spans makes no pair; a pair is made where a reader asks for one.
//
// Example:
//   auto context = std::make_shared<NodeExecutionContext>(node_span, execution_span, "exec-1");
//   auto pair = std::make_shared<BaseDataWithExecutionContext>(value, context);
//   std::shared_ptr<BaseData> for_consumer = pair->GetData();  // A fresh clone for streams.
//
// Thread-safety: both classes are immutable after construction and may be shared between threads.

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "graphs/schema/data_schema.h"
#include "library/telemetry/api/trace.h"

namespace velkara::graphs {

class NodeExecutionContext {
 public:
  // Either span may be null.
  NodeExecutionContext(std::shared_ptr<opentelemetry::trace::Span> span,
                       std::shared_ptr<opentelemetry::trace::Span> root_span,
                       std::string execution_id)
      : span_(std::move(span)),
        root_span_(std::move(root_span)),
        execution_id_(std::move(execution_id)) {}

  // The span of the node execution that produced the value (the execution span for an execution's
  // input).
  std::shared_ptr<opentelemetry::trace::Span> GetSpan() const { return span_; }
  // The execution span.
  std::shared_ptr<opentelemetry::trace::Span> GetRootSpan() const { return root_span_; }
  const std::string& execution_id() const { return execution_id_; }

 private:
  const std::shared_ptr<opentelemetry::trace::Span> span_;
  const std::shared_ptr<opentelemetry::trace::Span> root_span_;
  const std::string execution_id_;
};

class BaseDataWithExecutionContext {
 public:
  // Null data or a null context stops the process.
  BaseDataWithExecutionContext(std::shared_ptr<BaseData> data,
                               std::shared_ptr<NodeExecutionContext> context);

  // The value for one consumer: a new `Clone()` on every call when the value is cloneable (a
  // stream), so that each consumer reads its own replay; otherwise the stored value itself.
  std::shared_ptr<BaseData> GetData() const;
  std::shared_ptr<NodeExecutionContext> GetContext() const { return context_; }
  // The stored value itself, for moving it elsewhere; a consumer gets `GetData()`.
  const std::shared_ptr<BaseData>& value() const { return data_; }

 private:
  const std::shared_ptr<BaseData> data_;
  const std::shared_ptr<NodeExecutionContext> context_;
  // `data_` as a cloneable value, or null: looked up once, since every consumer asks.
  const CloneableBaseData* const cloneable_;
};

namespace base_data_internal {

// Whether a value is cloneable depends on its dynamic type alone, and a failed cast walks the
// type's bases comparing type names. Nodes make values of the same few types over and over, so each
// thread remembers the last type it found not cloneable and answers for it without a cast.
extern constinit thread_local const std::type_info* last_plain_type;

// `AsCloneable` for a type other than the remembered one: casts, and remembers a plain type.
const CloneableBaseData* AsCloneableByCast(const BaseData& data);

// `data` as a cloneable value, or null. Inlined with the functions below: the executor asks once
// per node input, where a call costs as much as the answer.
inline const CloneableBaseData* AsCloneable(const BaseData& data) {
  if (&typeid(data) == last_plain_type) return nullptr;
  return AsCloneableByCast(data);
}

}  // namespace base_data_internal

// The value of `data` for one consumer, as `BaseDataWithExecutionContext::GetData` gives it: a new
// `Clone()` when the value is cloneable, otherwise `data` itself. `data` must not be null.
inline std::shared_ptr<BaseData> ValueForConsumer(const std::shared_ptr<BaseData>& data) {
  const CloneableBaseData* cloneable = base_data_internal::AsCloneable(*data);
  return cloneable != nullptr ? cloneable->Clone() : data;
}

// As above, for a holder that needs `data` no more: a value that is not cloneable is moved out
// rather than shared again. `data` is left empty either way.
inline std::shared_ptr<BaseData> ValueForConsumer(std::shared_ptr<BaseData>&& data) {
  const CloneableBaseData* cloneable = base_data_internal::AsCloneable(*data);
  if (cloneable == nullptr) return std::move(data);
  std::shared_ptr<BaseData> clone = cloneable->Clone();
  data.reset();
  return clone;
}

// A node's value with the context of the step that produced it. A null context stands for the
// execution's plain context (no node span), which nobody reads: an execution whose tracer records
// nothing then passes its values on without touching a context. Null data: no value.
struct NodeValue {
  std::shared_ptr<BaseData> data;
  std::shared_ptr<NodeExecutionContext> context;
};

// A new pair, as `std::make_shared` would make it, from memory that the calling thread recycles:
// the engine makes one pair per node execution and frees it on whichever thread finishes with it.
std::shared_ptr<BaseDataWithExecutionContext> MakeBaseDataWithExecutionContext(
    std::shared_ptr<BaseData> data, std::shared_ptr<NodeExecutionContext> context);

// A new node execution context, from recycled memory like `MakeBaseDataWithExecutionContext`.
std::shared_ptr<NodeExecutionContext> MakeNodeExecutionContext(
    std::shared_ptr<opentelemetry::trace::Span> span,
    std::shared_ptr<opentelemetry::trace::Span> root_span, std::string execution_id);

}  // namespace velkara::graphs

#endif  // VELKARA_GRAPHS_TELEMETRY_BASE_DATA_WITH_EXECUTION_CONTEXT_H_
