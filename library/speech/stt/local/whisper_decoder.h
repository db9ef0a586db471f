#ifndef VELKARA_LIBRARY_SPEECH_STT_LOCAL_WHISPER_DECODER_H_
#define VELKARA_LIBRARY_SPEECH_STT_LOCAL_WHISPER_DECODER_H_

// The steps of whisper.cpp that local recognition drives on one decoding state: the log-mel
// spectrogram of the audio, the encoder over one 30-second window of it, language detection, and
// single-step decoding with the scores of the next token. `WhisperDecoder` is the seam; the
// recognition stream chooses every token itself, and tests drive it with scripted scores.
//
// Example:
//   absl::StatusOr<std::unique_ptr<WhisperCppDecoder>> decoder =
//       WhisperCppDecoder::Create(context, StatePtr(whisper_init_state(context),
//       whisper_free_state),
//                                 threads);
//   (*decoder)->ComputeMel(samples);
//   (*decoder)->EncodeWindow(0);
//
// Thread-safety: a decoder is used by one thread at a time. Decoders over one model context may run
// on different threads at once.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/types/span.h"

struct whisper_context;
struct whisper_state;

namespace velkara::library {

// The ids of whisper's special tokens. Every id at or above `eot` is special and never text.
struct WhisperSpecialTokens {
  std::int32_t sot = 0;  // start of transcript
  std::int32_t no_timestamps = 0;
  std::int32_t solm = 0;  // start of language-model text
  std::int32_t prev = 0;  // previous context
  std::int32_t no_speech = 0;
  std::int32_t beg = 0;  // the first timestamp
  std::int32_t transcribe = 0;
  std::int32_t translate = 0;
  std::int32_t eot = 0;  // end of transcript
};

class WhisperDecoder {
 public:
  virtual ~WhisperDecoder() = default;

  virtual const WhisperSpecialTokens& special_tokens() const = 0;
  virtual int vocabulary_size() const = 0;
  // How many positions the text decoder has: the prompt and the decoded tokens of one window must
  // fit in it.
  virtual int text_context_size() const = 0;
  virtual bool is_multilingual() const = 0;

  // Computes the spectrogram of `samples` (mono, 16 kHz). Returns false on failure.
  virtual bool ComputeMel(const std::vector<float>& samples) = 0;
  // The number of 30-second windows of the spectrogram; at least 1 once it is computed.
  virtual int window_count() const = 0;
  // Runs the encoder over window `window`. Returns false on failure.
  virtual bool EncodeWindow(int window) = 0;
  // The most likely language of the first window (it encodes that window again), or a negative
  // value on failure.
  virtual int DetectLanguage() = 0;
  // The token that names language `language_id`, and its short code (for logs; may be null).
  virtual std::int32_t LanguageToken(int language_id) const = 0;
  virtual const char* LanguageCode(int language_id) const = 0;

  // Feeds `tokens` to the text decoder at positions n_past, n_past + 1, ... Returns false on
  // failure.
  virtual bool Decode(absl::Span<const std::int32_t> tokens, int n_past) = 0;
  // The scores of the token after the last one decoded, `vocabulary_size()` of them, or null.
  virtual const float* Logits() = 0;
  // The token's text exactly as the vocabulary holds it.
  virtual std::string_view TokenText(std::int32_t token) const = 0;
};

// `WhisperDecoder` over a whisper.cpp model context (borrowed) and a decoding state (owned). Every
// call uses the thread count given at creation.
class WhisperCppDecoder : public WhisperDecoder {
 public:
  using StatePtr = std::unique_ptr<whisper_state, void (*)(whisper_state*)>;

  // Fails with Internal "Failed to initialize Whisper state." when `state` is null. `context` must
  // not be null and must outlive the decoder.
  static absl::StatusOr<std::unique_ptr<WhisperCppDecoder>> Create(whisper_context* context,
                                                                   StatePtr state, int threads);

  const WhisperSpecialTokens& special_tokens() const override { return special_tokens_; }
  int vocabulary_size() const override { return vocabulary_size_; }
  int text_context_size() const override { return text_context_size_; }
  bool is_multilingual() const override { return multilingual_; }

  // Audio shorter than whisper.cpp's reflective padding (201 samples) is padded with silence: the
  // library would read past the end of a shorter buffer.
  bool ComputeMel(const std::vector<float>& samples) override;
  int window_count() const override;
  bool EncodeWindow(int window) override;
  int DetectLanguage() override;
  std::int32_t LanguageToken(int language_id) const override;
  const char* LanguageCode(int language_id) const override;
  bool Decode(absl::Span<const std::int32_t> tokens, int n_past) override;
  const float* Logits() override;
  std::string_view TokenText(std::int32_t token) const override;

  // The smallest sample count whisper.cpp's spectrogram reads safely.
  static constexpr std::size_t kMinMelSamples = 201;

 private:
  WhisperCppDecoder(whisper_context* context, StatePtr state, int threads);

  whisper_context* const context_;
  const StatePtr state_;
  const int threads_;
  const WhisperSpecialTokens special_tokens_;
  const int vocabulary_size_;
  const int text_context_size_;
  const bool multilingual_;
  // Spectrogram frames per encoder window: two per audio position, 3000 (30 s) for every model.
  const int frames_per_window_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_SPEECH_STT_LOCAL_WHISPER_DECODER_H_
