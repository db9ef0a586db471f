#ifndef VELKARA_LIBRARY_SPEECH_STT_LOCAL_ASR_LOCAL_TEXT_STREAM_READER_H_
#define VELKARA_LIBRARY_SPEECH_STT_LOCAL_ASR_LOCAL_TEXT_STREAM_READER_H_

// The transcript of one local recognition, decoded greedily as its consumer pulls: one vocabulary
// token per item, its text exactly as the vocabulary holds it (a leading space where the vocabulary
// has one; an item may hold part of a multi-byte character).
//
// Example:
//   absl::StatusOr<std::unique_ptr<AsrLocalTextStreamReader>> reader =
//       AsrLocalTextStreamReader::Create(context, std::move(encoded_state));
//   std::string transcript;
//   while ((*reader)->HasNext()) transcript += (*reader)->Read().value();
//
// Decoding starts from the prompt: the start-of-transcript token, and for a multilingual model the
// detected language and the transcribe task. Each step picks the highest score over the whole
// vocabulary (ties go to the lowest id). Suppressed tokens (no-timestamps, start-of-LM,
// previous-context, no-speech, the first timestamp, and for multilingual models the task and
// language tokens) and every special token (any id at or above end-of-transcript) are kept in the
// decoder's context and counted, but never become text. A window ends at end-of-transcript or when
// the prompt and its tokens fill the decoder's text context; audio longer than one 30-second window
// is decoded window by window, in order, each from the prompt again. A failed decoder or encoder
// pass yields one Internal error, after the text already read, and ends the stream. The decoder is
// let go as soon as decoding ends (after the last window or at a failure), not when the reader is
// destroyed, so that a kept decoder serves the next recognition meanwhile.
//
// Metadata: {"metrics": {"num_chunks_recognized", "first_chunk_latency_ms",
// "e2e_generation_latency_ms"}}: the decoded tokens (suppressed ones included) and the time from
// the reader's construction to the first and to the latest of them, in whole milliseconds.
//
// Thread-safety: not thread-safe; one consumer at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "library/core/stream.h"
#include "library/speech/stt/local/whisper_decoder.h"

struct whisper_context;
struct whisper_state;

namespace velkara::library {

class AsrLocalTextStreamReader : public InputStream<std::string> {
 public:
  // Takes over `state`, which must hold the spectrogram and the encoded first window. A null
  // `context` stops the process; a null `state` fails with InvalidArgument "State is not provided".
  // For a multilingual model the language is detected first; a failure gives InvalidArgument
  // "Failed to auto-detect language".
  static absl::StatusOr<std::unique_ptr<AsrLocalTextStreamReader>> Create(
      whisper_context* context, std::unique_ptr<whisper_state, void (*)(whisper_state*)> state);

  // The same over any decoder whose first window is encoded; `decoder` must not be null.
  static absl::StatusOr<std::unique_ptr<AsrLocalTextStreamReader>> Create(
      std::unique_ptr<WhisperDecoder> decoder);

  // May run decoder passes (and encode the next window) before it answers.
  bool HasNext() override;
  // The next token's text, the one error of a failed pass, or InvalidArgument
  // "No more tokens to read" once the stream has ended.
  absl::StatusOr<std::string> Read() override;
  nlohmann::json GetMetadata() const override;

 private:
  AsrLocalTextStreamReader(std::unique_ptr<WhisperDecoder> decoder,
                           std::vector<std::int32_t> prompt,
                           absl::flat_hash_set<std::int32_t> suppressed_tokens);

  // Decodes the next token, moving on to the next window at the end of one. Returns true iff a
  // token other than end-of-transcript was decoded.
  bool ReadNextChunk();
  // Ends the current window. Returns false when it was the last one or the next cannot be encoded.
  bool StartNextWindow();
  // Ends the stream and lets the decoder go.
  void Finish();
  void Fail(absl::Status status);

  // Null once decoding has ended.
  std::unique_ptr<WhisperDecoder> decoder_;
  const std::int32_t eot_token_;
  const int vocabulary_size_;
  const int text_context_size_;
  const int window_count_;
  const std::vector<std::int32_t> prompt_;
  const absl::flat_hash_set<std::int32_t> suppressed_tokens_;

  int window_ = 0;
  bool finished_ = false;
  int past_count_ = 0;
  // The prompt, then every token of the current window except end-of-transcript.
  std::vector<std::int32_t> tokens_;
  std::optional<std::string> pending_chunk_;
  std::optional<absl::Status> pending_error_;
  const absl::Time start_time_;
  std::int32_t chunk_count_ = 0;
  absl::Duration first_chunk_latency_ = absl::ZeroDuration();
  absl::Duration e2e_latency_ = absl::ZeroDuration();
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_STT_LOCAL_ASR_LOCAL_TEXT_STREAM_READER_H_
