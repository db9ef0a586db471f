#include "graphs/telemetry/base_data_with_execution_context.h"

#include <typeinfo>
#include <utility>

#include "glog/logging.h"
#include "library/common/recycled_block_allocator.h"

namespace velkara::graphs {
namespace {

// Whether a value is cloneable depends on its dynamic type alone, and a failed cast walks the
// type's bases comparing type names. Nodes make values of the same few types over and over, so each
// thread remembers the last type it found not cloneable and answers for it without a cast.
const CloneableBaseData* AsCloneable(const BaseData& data) {
  thread_local const std::type_info* last_plain_type = nullptr;
  const std::type_info* type = &typeid(data);
  if (type == last_plain_type) return nullptr;
  const auto* cloneable = dynamic_cast<const CloneableBaseData*>(&data);
  if (cloneable == nullptr) last_plain_type = type;
  return cloneable;
}

}  // namespace

BaseDataWithExecutionContext::BaseDataWithExecutionContext(
    std::shared_ptr<BaseData> data, std::shared_ptr<NodeExecutionContext> context)
    : data_(CHECK_NOTNULL(std::move(data))),
      context_(CHECK_NOTNULL(std::move(context))),
      cloneable_(AsCloneable(*data_)) {}

std::shared_ptr<BaseData> ValueForConsumer(const std::shared_ptr<BaseData>& data) {
  const CloneableBaseData* cloneable = AsCloneable(*data);
  return cloneable != nullptr ? cloneable->Clone() : data;
}

std::shared_ptr<BaseData> ValueForConsumer(std::shared_ptr<BaseData>&& data) {
  const CloneableBaseData* cloneable = AsCloneable(*data);
  if (cloneable == nullptr) return std::move(data);
  std::shared_ptr<BaseData> clone = cloneable->Clone();
  data.reset();
  return clone;
}

std::shared_ptr<BaseData> BaseDataWithExecutionContext::GetData() const {
  return cloneable_ != nullptr ? cloneable_->Clone() : data_;
}

std::shared_ptr<BaseDataWithExecutionContext> MakeBaseDataWithExecutionContext(
    std::shared_ptr<BaseData> data, std::shared_ptr<NodeExecutionContext> context) {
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
