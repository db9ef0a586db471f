/*
 * Sets up whisper.cpp for the library: a log hook installed once, and a thread count scaled to the
 * model's size. WhisperCppThreadCount estimates the weights from the loaded context's dimensions,
 * divides them by kWhisperParamsPerThread and clamps the result to the usable processors.
 */
#include "library/backends/whispercpp/headers.h"

#include <algorithm>
#include <mutex>

#include "library/backends/ggml_log.h"
#include "library/core/hardware/cpu.h"
#include "whisper.h"

namespace velkara::library {
namespace {

// Shared by every caller, so the hook is installed once even when several threads configure
// logging at the same time.
std::once_flag kLoggingFlag;

}  // namespace

void ConfigureWhisperCppLogging() {
  std::call_once(kLoggingFlag, [] { whisper_log_set(GgmlLogHook, nullptr); });
}

int WhisperCppThreadsFor(std::uint64_t n_params, int processors) {
  // Integer division, then a clamp. For example, 39,000,000 / 8,000,000 = 4 threads on 8
  // processors. Zero processors are raised to 1 first, so the clamp's upper bound is never below
  // its lower bound.
  return static_cast<int>(
      std::clamp<std::uint64_t>(n_params / kWhisperParamsPerThread, 1, std::max(1, processors)));
}

// Every dimension is widened to 64 bits before the products, so a squared width times a layer
// count stays in range.
std::uint64_t WhisperModelParamCount(whisper_context* context) {
  const std::uint64_t vocab = whisper_model_n_vocab(context);
  const std::uint64_t mels = whisper_model_n_mels(context);
  const std::uint64_t audio_ctx = whisper_model_n_audio_ctx(context);
  const std::uint64_t audio_state = whisper_model_n_audio_state(context);
  const std::uint64_t audio_layers = whisper_model_n_audio_layer(context);
  const std::uint64_t text_ctx = whisper_model_n_text_ctx(context);
  const std::uint64_t text_state = whisper_model_n_text_state(context);
  const std::uint64_t text_layers = whisper_model_n_text_layer(context);
  // Encoder: two convolutions, positions, and per layer attention (4 s^2) and MLP (8 s^2).
  // Decoder: token embedding, positions, and per layer self and cross attention (8 s^2) and MLP.
  return 3 * mels * audio_state + 3 * audio_state * audio_state + audio_ctx * audio_state +
         audio_layers * 12 * audio_state * audio_state + vocab * text_state +
         text_ctx * text_state + text_layers * 16 * text_state * text_state;
}

int WhisperCppThreadCount(whisper_context* context) {
  return WhisperCppThreadsFor(WhisperModelParamCount(context), UsableProcessorCount());
}

}  // namespace velkara::library
