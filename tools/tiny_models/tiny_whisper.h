#ifndef VELKARA_TOOLS_TINY_MODELS_TINY_WHISPER_H_
#define VELKARA_TOOLS_TINY_MODELS_TINY_WHISPER_H_

// Tiny random-weight whisper.cpp models for tests, benchmarks and the demo, written directly in
// whisper.cpp's model file format (about 8 MB, in well under a second). They load, compute
// spectrograms, encode and decode like any real model and yield deterministic (meaningless) tokens.
//
// Example:
//   ASSERT_TRUE(velkara::testing::MakeTinyWhisper(path, {.multilingual = true}).ok());
//   whisper_context* context = whisper_init_from_file_with_params(path.c_str(), params);
//
// Thread-safety: may be called from several threads, on different output paths.

#include <string>

#include "absl/status/status.h"

namespace velkara::testing {

struct TinyWhisperOptions {
  // 51865 vocabulary entries (99 languages, language detection) instead of English-only 51864.
  bool multilingual = false;
  // Decoder positions: the prompt and the tokens of one 30-second window must fit in them.
  int text_context = 448;
  // Seeds the random weights: the same options give the same file.
  unsigned seed = 1;
  // When positive (at most kMaxTinyTranscriptTokens), the decoder ignores the audio and greedily
  // transcribes any window as the text tokens kTinyTranscriptFirstToken, +1, ... (this many), then
  // end-of-transcript, whatever the prompt ends with (start-of-transcript, no-timestamps or the
  // transcribe task); the encoder stays random. Both whisper.cpp's own greedy decoder (without
  // timestamps) and the library's then decode the same tokens.
  int transcript_tokens = 0;
};

inline constexpr int kMaxTinyTranscriptTokens = 62;
// Its text is " w1001", " w1002", ...
inline constexpr int kTinyTranscriptFirstToken = 1001;

// Writes a model with one encoder and one decoder layer of width 64 to `path`. Fails with Internal
// when the file cannot be written and InvalidArgument for a text context below 8.
absl::Status MakeTinyWhisper(const std::string& path, const TinyWhisperOptions& options);

}  // namespace velkara::testing

#endif  // VELKARA_TOOLS_TINY_MODELS_TINY_WHISPER_H_
