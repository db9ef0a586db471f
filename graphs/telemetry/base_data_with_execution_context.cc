/*
 * Implements the pairing of a value with its execution context. It also holds the per-thread cache
 * that lets `AsCloneable` skip the cast for the last type found not cloneable, and the factories
 * that build both pair and context from recycled memory.
 */
#include "graphs/telemetry/base_data_with_execution_context.h"

#include <typeinfo>
#include <utility>

#include "glog/logging.h"
#include "library/common/recycled_block_allocator.h"

namespace velkara::graphs {
namespace base_data_internal {

constinit thread_local const std::type_info* last_plain_type = nullptr;

const CloneableBaseData* AsCloneableByCast(const BaseData& data) {
  const auto* cloneable = dynamic_cast<const CloneableBaseData*>(&data);
  // Only a failed cast is remembered. A cloneable type is cast again each time, and a new plain
  // type replaces the remembered one.
  if (cloneable == nullptr) last_plain_type = &typeid(data);
  return cloneable;
}

}  // namespace base_data_internal

BaseDataWithExecutionContext::BaseDataWithExecutionContext(
    std::shared_ptr<BaseData> data, std::shared_ptr<NodeExecutionContext> context)
    : data_(CHECK_NOTNULL(std::move(data))),
      context_(CHECK_NOTNULL(std::move(context))),
      cloneable_(base_data_internal::AsCloneable(*data_)) {}

std::shared_ptr<BaseData> BaseDataWithExecutionContext::GetData() const {
  return cloneable_ != nullptr ? cloneable_->Clone() : data_;
}

std::shared_ptr<BaseDataWithExecutionContext> MakeBaseDataWithExecutionContext(
    std::shared_ptr<BaseData> data, std::shared_ptr<NodeExecutionContext> context) {
  // `std::allocate_shared` puts the object and its reference counts in one block taken from the
  // given allocator.
  return std::allocate_shared<BaseDataWithExecutionContext>(
      library::RecycledBlockAllocator<BaseDataWithExecutionContext>(), std::move(data),
      std::move(context));
}

std::shared_ptr<NodeExecutionContext> MakeNodeExecutionContext(
    std::shared_ptr<opentelemetry::trace::Span> span,
    std::shared_ptr<opentelemetry::trace::Span> root_span, std::string execution_id) {
  return std::allocate_shared<NodeExecutionContext>(
      library::RecycledBlockAllocator<NodeExecutionContext>(), std::move(span),
      std::move(root_span), std::move(execution_id));
}

}  // namespace velkara::graphs
