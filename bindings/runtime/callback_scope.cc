/*
 * Defines the per-thread nesting depth that `HostCallback` raises and lowers.
 */
#include "bindings/runtime/callback_scope.h"

namespace velkara::bindings {

constinit thread_local int HostCallback::depth_ = 0;

}  // namespace velkara::bindings
