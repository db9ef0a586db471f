#include "bindings/runtime/callback_scope.h"

namespace velkara::bindings {

thread_local int HostCallback::depth_ = 0;

}  // namespace velkara::bindings
