#ifndef VELKARA_LIBRARY_COMMON_LOGGING_H_
#define VELKARA_LIBRARY_COMMON_LOGGING_H_

// One-time logging set-up. The library logs through glog: `LOG`, `VLOG`, `CHECK`, to standard error
// with the standard prefix (severity letter, date and time, thread id, file and line).
//
// Example:
//   velkara::InitLogging(std::nullopt);  // Verbose level from "VERBOSITY".
//
// Thread-safety: `InitLogging` may be called from any thread; the set-up runs once per process.

#include <optional>
#include <string>

namespace velkara {

// Sets up logging once per process; later calls, with any argument, do nothing. The verbose level is
// `verbosity` if it holds a value, else the "VERBOSITY" environment variable, else 0.
void InitLogging(std::optional<int> verbosity);

namespace logging_internal {

// The verbose level that `InitLogging` would choose. `env_value` is the value of "VERBOSITY" (no
// value when unset). A value that is no number logs one warning and gives 0.
int ResolveVerbosity(std::optional<int> verbosity, const std::optional<std::string>& env_value);

}  // namespace logging_internal
}  // namespace velkara

#endif  // VELKARA_LIBRARY_COMMON_LOGGING_H_
