#include "library/common/logging.h"

#include <mutex>
#include <stdexcept>

#include "glog/logging.h"
#include "library/common/os_utils.h"

namespace velkara {
namespace {

std::once_flag logging_init_flag;

// The verbose level of the line that this thread is sending to the sinks, -1 for a plain line.
thread_local int sending_verbose_level = -1;

}  // namespace

namespace logging_internal {

int ResolveVerbosity(std::optional<int> verbosity, const std::optional<std::string>& env_value) {
  if (verbosity.has_value()) return *verbosity;
  const std::string value = env_value.value_or("0");
  try {
    return std::stoi(value);
  } catch (const std::exception& e) {
    LOG(WARNING) << "Failed to parse VERBOSITY environment variable ('" << value
                 << "') in InitLogging. Defaulting to VLOG level 0. Error: " << e.what();
    return 0;
  }
}

int CurrentVerboseLevel() { return sending_verbose_level; }

VerboseLogMessage::~VerboseLogMessage() {
  // Set only around the sending, so that lines logged while this one was built stay plain; a line
  // sent from within a sink restores the level of the one it interrupted.
  const int interrupted = sending_verbose_level;
  sending_verbose_level = verbose_level_;
  Flush();
  sending_verbose_level = interrupted;
}

}  // namespace logging_internal

void InitLogging(std::optional<int> verbosity) {
  std::call_once(logging_init_flag, [verbosity] {
    FLAGS_logtostderr = true;
    FLAGS_minloglevel = google::GLOG_INFO;
    FLAGS_stderrthreshold = google::GLOG_INFO;
    FLAGS_log_prefix = true;
    FLAGS_log_year_in_prefix = false;
    // A host that set up glog itself keeps its own program name.
    if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging("velkara");
    FLAGS_v =
        logging_internal::ResolveVerbosity(verbosity, library::GetEnvVar(library::env::kVerbosity));
  });
}

}  // namespace velkara
