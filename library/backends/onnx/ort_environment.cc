#include "library/backends/onnx/ort_environment.h"

#include <stdlib.h>

namespace velkara::library {
namespace {

// Keeps ONNX Runtime's telemetry uploader from starting (see the header). It runs when the program
// starts or the shared library is loaded, before main and before the library's other initialisers
// (which run at the default priority), so no thread of the library exists yet to read the
// environment while it is written. It lives in the same file as NewOrtEnvironment so that every
// program that can make an environment through the library links it, from static archives too.
// A value the host set, whatever it is, stays, and the environment is then not written at all.
[[gnu::constructor(101)]] void KeepOrtTelemetryOff() {
  if (getenv("ORT_DISABLE_TELEMETRY") == nullptr) {
    setenv("ORT_DISABLE_TELEMETRY", "1", /*overwrite=*/0);
  }
}

}  // namespace

Ort::Env NewOrtEnvironment(const char* log_id) {
  return Ort::Env(ORT_LOGGING_LEVEL_WARNING, log_id);
}

}  // namespace velkara::library
