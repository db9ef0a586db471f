#ifndef VELKARA_LIBRARY_BACKENDS_ONNX_ORT_ENVIRONMENT_H_
#define VELKARA_LIBRARY_BACKENDS_ONNX_ORT_ENVIRONMENT_H_

// The ONNX Runtime environment that every session of the library is made in.
//
// Example:
//   Ort::Env env = NewOrtEnvironment("OrtModel");
//   Ort::Session session(env, model_path, session_options);
//
// ONNX Runtime's Linux build starts, with the first environment of a process, a telemetry uploader
// (Microsoft's 1DS events SDK): it writes a device id and a database of usage events under the
// user's cache folder and sends them over the network to a remote collector from a thread of its
// own. That thread outlives every environment and session; only the runtime's own static
// destructors stop it, at exit, and it runs on while the exit handlers destroy the runtime's static
// objects one after another. An upload then copies the SDK's version string, a static std::string,
// after it was freed: a read of freed memory in a program that ended cleanly (AddressSanitizer
// caught it now and then in our test programs on a loaded machine). No call of the runtime's
// interface stops the thread: turning the events off (`DisableTelemetryEvents`) leaves it and its
// uploads running. The runtime does not start it at all when ORT_DISABLE_TELEMETRY is set when it
// makes its first environment; and a library loaded into a host has no business writing files or
// talking to the network unasked. So the library sets ORT_DISABLE_TELEMETRY=1, unless the host has
// set the variable itself, once, when it is loaded (linked statically: when the program starts),
// before main and before the library has started any thread, so that no getenv of the library's
// (logging, telemetry, gRPC's set-up, the remote clients) races the write. Then no thread of the
// runtime outlives the sessions and environments (a session joins its own thread pools when it is
// released), and the runtime's statics are torn down with no thread of its left to read them. Every
// ONNX Runtime environment of the library, its tests and its benchmarks is made here (the layer
// check holds to it). A host that makes an ONNX Runtime environment of its own before it loads the
// library, or sets ORT_DISABLE_TELEMETRY=0, gets the uploader and its race at exit; one that makes
// its environments after loading it finds the variable set as well.
//
// Thread-safety: may be called from any thread; it writes nothing to the environment. The one write
// happens at load time: a host that loads the library (dlopen) while threads of its own read the
// environment may race with it, unless the host has set the variable itself.

#include "onnxruntime_cxx_api.h"

namespace velkara::library {

// A new reference to the process's ONNX Runtime environment, logging warnings and worse under
// `log_id`. Throws Ort::Exception when the runtime refuses, as Ort::Env does.
Ort::Env NewOrtEnvironment(const char* log_id);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_BACKENDS_ONNX_ORT_ENVIRONMENT_H_
