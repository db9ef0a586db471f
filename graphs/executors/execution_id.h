#ifndef VELKARA_GRAPHS_EXECUTORS_EXECUTION_ID_H_
#define VELKARA_GRAPHS_EXECUTORS_EXECUTION_ID_H_

// Fresh execution ids: random version-4 UUIDs in the RFC 4122 text form, 36 lowercase characters,
// for example "3f2b8c1e-7d4a-4e9b-a0c5-12d34e56f789". All 122 free bits are random, drawn from a
// xoshiro256++ generator per thread that is seeded with 256 bits from the system's random device
// when the thread first draws (and again in a process made by fork), so ids drawn anywhere in a
// fleet do not collide in practice. Ids name executions; they are not secrets.
//
// Thread-safety: thread-safe.

#include <string>

namespace velkara {

std::string GenerateExecutionId();

}  // namespace velkara

#endif  // VELKARA_GRAPHS_EXECUTORS_EXECUTION_ID_H_
