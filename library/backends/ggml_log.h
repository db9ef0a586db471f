#ifndef VELKARA_LIBRARY_BACKENDS_GGML_LOG_H_
#define VELKARA_LIBRARY_BACKENDS_GGML_LOG_H_

// The log hook of the back ends built on ggml (llama.cpp and whisper.cpp): their error messages go
// into the library's log as ERROR lines, without the line feed they end with; other levels are
// dropped.
//
// Example:
//   llama_log_set(GgmlLogHook, nullptr);
//
// Thread-safety: may be called from any thread.

#include "ggml.h"

namespace velkara::library {

void GgmlLogHook(ggml_log_level level, const char* text, void* user_data);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_BACKENDS_GGML_LOG_H_
