#include "graphs/telemetry/base_data_with_execution_context.h"

#include <utility>

#include "glog/logging.h"

namespace velkara::graphs {

BaseDataWithExecutionContext::BaseDataWithExecutionContext(
    std::shared_ptr<BaseData> data, std::shared_ptr<NodeExecutionContext> context)
    : data_(CHECK_NOTNULL(std::move(data))),
      context_(CHECK_NOTNULL(std::move(context))),
      cloneable_(dynamic_cast<const CloneableBaseData*>(data_.get())) {}

std::shared_ptr<BaseData> BaseDataWithExecutionContext::GetData() const {
  return cloneable_ != nullptr ? cloneable_->Clone() : data_;
}

}  // namespace velkara::graphs
