/*
 * Runs a node's processing for an export so that no exception escapes: anything thrown becomes one
 * ERROR line and an Unknown status.
 */
#include "bindings/runtime/node_ops.h"

#include <exception>
#include <string>

#include "absl/status/status.h"
#include "library/common/logging.h"

namespace velkara::bindings {

NodeResult RunProcessing(const char* export_name, absl::FunctionRef<NodeResult()> process) {
  std::string escaped;
  try {
    return process();
  } catch (const Misuse& misuse) {
    escaped = misuse.reason;
  } catch (const std::exception& e) {
    escaped = e.what();
  } catch (...) {
    escaped = "an exception that is not a standard one";
  }
  LOG(ERROR) << export_name << ": " << escaped;
  // The status message stays empty; the description goes only to the log.
  return absl::UnknownError("");
}

}  // namespace velkara::bindings
