#ifndef VELKARA_LIBRARY_COMMON_LOGGING_H_
#define VELKARA_LIBRARY_COMMON_LOGGING_H_

// One-time logging set-up. The library logs through glog: `LOG`, `VLOG`, `CHECK`, to standard error
// with the standard prefix (severity letter, date and time, thread id, file and line).
//
// Including this header replaces glog's `VLOG` and `VLOG_IF` with versions that emit the same lines
// and also tell log sinks the line's verbose level (`logging_internal::CurrentVerboseLevel()`),
// which glog's sink interface does not carry: telemetry forwards verbose lines by their level.
//
// Example:
//   velkara::InitLogging(std::nullopt);  // Verbose level from "VERBOSITY".
//   VLOG(1) << "loaded " << path;        // A sink sees verbose level 1.
//
// Thread-safety: `InitLogging` may be called from any thread; the set-up runs once per process.

#include <optional>
#include <string>

#include "glog/logging.h"

namespace velkara {

// Sets up logging once per process; later calls, with any argument, do nothing. The verbose level
// is `verbosity` if it holds a value, else the "VERBOSITY" environment variable, else 0.
void InitLogging(std::optional<int> verbosity);

namespace logging_internal {

// The verbose level that `InitLogging` would choose. `env_value` is the value of "VERBOSITY" (no
// value when unset). A value that is no number logs one warning and gives 0.
int ResolveVerbosity(std::optional<int> verbosity, const std::optional<std::string>& env_value);

// For a log sink: the verbose level of the line that this thread is sending, or -1 when it is a
// plain line (logged with `LOG`, or with glog's own `VLOG` by code that does not include this
// header).
int CurrentVerboseLevel();

// The message of a `VLOG` line: a glog INFO message that, while it is sent to the sinks, makes
// `CurrentVerboseLevel()` return its level on the sending thread. Text streamed into it is not
// affected: a line logged while the message is being built is a line of its own.
class VerboseLogMessage : public google::LogMessage {
 public:
  VerboseLogMessage(const char* file, int line, int verbose_level)
      : google::LogMessage(file, line), verbose_level_(verbose_level) {}
  VerboseLogMessage(const VerboseLogMessage&) = delete;
  VerboseLogMessage& operator=(const VerboseLogMessage&) = delete;
  // Sends the line; the base destructor then finds it sent.
  ~VerboseLogMessage();

 private:
  const int verbose_level_;
};

}  // namespace logging_internal
}  // namespace velkara

// glog's definitions with the message above in place of a plain INFO message.
#undef VLOG
#define VLOG(verboselevel)                                                                         \
  static_cast<void>(0),                                                                            \
      !VLOG_IS_ON(verboselevel)                                                                    \
          ? (void)0                                                                                \
          : google::LogMessageVoidify() &                                                          \
                ::velkara::logging_internal::VerboseLogMessage(__FILE__, __LINE__, (verboselevel)) \
                    .stream()
#undef VLOG_IF
#define VLOG_IF(verboselevel, condition)                                                           \
  static_cast<void>(0),                                                                            \
      !((condition) && VLOG_IS_ON(verboselevel))                                                   \
          ? (void)0                                                                                \
          : google::LogMessageVoidify() &                                                          \
                ::velkara::logging_internal::VerboseLogMessage(__FILE__, __LINE__, (verboselevel)) \
                    .stream()

#endif  // VELKARA_LIBRARY_COMMON_LOGGING_H_
