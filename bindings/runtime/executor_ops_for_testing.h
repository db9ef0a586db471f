#ifndef VELKARA_BINDINGS_RUNTIME_EXECUTOR_OPS_FOR_TESTING_H_
#define VELKARA_BINDINGS_RUNTIME_EXECUTOR_OPS_FOR_TESTING_H_

#include <cstdint>

#include "bindings/runtime/executor_ops.h"

namespace velkara::bindings {

// Enters `stream` into the simplified table as an execution's results; returns its handle.
std::int32_t AddSimplifiedForTesting(ResultHolder stream);

// The handle the next simplified execution receives (to reach the end of the handle range).
void SetNextSimplifiedHandleForTesting(std::int64_t next);

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_EXECUTOR_OPS_FOR_TESTING_H_
