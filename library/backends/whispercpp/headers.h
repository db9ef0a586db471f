#ifndef VELKARA_LIBRARY_BACKENDS_WHISPERCPP_HEADERS_H_
#define VELKARA_LIBRARY_BACKENDS_WHISPERCPP_HEADERS_H_

// Process-wide whisper.cpp set-up shared by every local recognition model.
//
// Example:
//   ConfigureWhisperCppLogging();
//   whisper_context* context = whisper_init_from_file_with_params(path, params);
//   const int threads = WhisperCppThreadCount(context);
//
// Thread-safety: every function may be called from any thread; the log hook is installed once per
// process.

#include <cstdint>

struct whisper_context;

namespace velkara::library {

// Routes whisper.cpp's error messages into the library's log as ERROR lines; other levels are
// dropped.
void ConfigureWhisperCppLogging();

// Model parameters per thread below which a further thread costs more than it gains. Every
// whisper.cpp call uses one thread count, and the encoder, which dominates, works on 1500 positions
// at once.
inline constexpr std::uint64_t kWhisperParamsPerThread = 8'000'000;

// whisper.cpp's thread count for a model of `n_params` parameters on `processors` processors: at
// least 1, at most `processors`, fewer for small models.
int WhisperCppThreadsFor(std::uint64_t n_params, int processors);

// The number of weights of the loaded model, from its dimensions.
std::uint64_t WhisperModelParamCount(whisper_context* context);

// The thread count for `context`'s model on the processors this process may use.
int WhisperCppThreadCount(whisper_context* context);

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_BACKENDS_WHISPERCPP_HEADERS_H_
