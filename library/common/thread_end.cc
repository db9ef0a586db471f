#include "library/common/thread_end.h"

namespace velkara::library {

ThreadEnd::ThreadEnd(void (*cleanup)()) : cleanup_(cleanup) {
  made_ = pthread_key_create(&key_, &ThreadEnd::Run) == 0;
}

bool ThreadEnd::Arm() const {
  // A non-null value: glibc calls the destructor for it, and runs another round for a value set
  // during a round after this key's turn.
  return made_ && pthread_setspecific(key_, this) == 0;
}

void ThreadEnd::Run(void* self) { static_cast<const ThreadEnd*>(self)->cleanup_(); }

}  // namespace velkara::library
