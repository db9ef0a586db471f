#include "library/backends/onnx/ort_environment.h"

#include <stdlib.h>

#include <mutex>

namespace velkara::library {
namespace {

// Keeps ONNX Runtime's telemetry uploader from starting (see the header); a value the host set,
// whatever it is, stays.
void KeepOrtTelemetryOff() {
  static std::once_flag once;
  std::call_once(once, [] { setenv("ORT_DISABLE_TELEMETRY", "1", /*overwrite=*/0); });
}

}  // namespace

Ort::Env NewOrtEnvironment(const char* log_id) {
  KeepOrtTelemetryOff();
  return Ort::Env(ORT_LOGGING_LEVEL_WARNING, log_id);
}

}  // namespace velkara::library
