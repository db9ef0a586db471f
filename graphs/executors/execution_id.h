#ifndef VELKARA_GRAPHS_EXECUTORS_EXECUTION_ID_H_
#define VELKARA_GRAPHS_EXECUTORS_EXECUTION_ID_H_

// Fresh execution ids: random version-4 UUIDs in the RFC 4122 text form, 36 lowercase characters,
// for example "3f2b8c1e-7d4a-4e9b-a0c5-12d34e56f789". All 122 free bits come from the system's
// random device, so ids drawn anywhere in a fleet do not collide in practice.
//
// Thread-safety: thread-safe.

#include <string>

namespace velkara {

std::string GenerateExecutionId();

}  // namespace velkara

#endif  // VELKARA_GRAPHS_EXECUTORS_EXECUTION_ID_H_
