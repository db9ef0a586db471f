/*
 * Drives whisper.cpp on one decoding state that this object owns. The constructor reads the
 * model's special tokens, sizes and window length once, and every later call passes the stored
 * context, state and thread count straight to the library. Audio goes through ComputeMel, then
 * EncodeWindow for each window (or DetectLanguage), then repeated Decode and Logits steps.
 * window_count reads the spectrogram length from the state, so it follows ComputeMel. Each bool
 * method reports true only when its library call returns 0.
 */
#include "library/speech/stt/local/whisper_decoder.h"

#include <algorithm>
#include <utility>

#include "absl/status/status.h"
#include "glog/logging.h"
#include "whisper.h"

namespace velkara::library {
namespace {

// Reads every special-token id from the model context in one place, so the decoder answers later
// lookups without a library call.
WhisperSpecialTokens SpecialTokensOf(whisper_context* context) {
  return {.sot = whisper_token_sot(context),
          .no_timestamps = whisper_token_not(context),
          .solm = whisper_token_solm(context),
          .prev = whisper_token_prev(context),
          .no_speech = whisper_token_nosp(context),
          .beg = whisper_token_beg(context),
          .transcribe = whisper_token_transcribe(context),
          .translate = whisper_token_translate(context),
          .eot = whisper_token_eot(context)};
}

}  // namespace

absl::StatusOr<std::unique_ptr<WhisperCppDecoder>> WhisperCppDecoder::Create(
    whisper_context* context, StatePtr state, int threads) {
  // A null context aborts the process, while a null state becomes an error status the caller can
  // handle.
  CHECK(context != nullptr) << "context";
  if (state == nullptr) return absl::InternalError("Failed to initialize Whisper state.");
  return std::unique_ptr<WhisperCppDecoder>(
      new WhisperCppDecoder(context, std::move(state), threads));
}

// Threads of 0 or below are raised to 1. The window length is twice the model's audio context.
WhisperCppDecoder::WhisperCppDecoder(whisper_context* context, StatePtr state, int threads)
    : context_(context),
      state_(std::move(state)),
      threads_(std::max(1, threads)),
      special_tokens_(SpecialTokensOf(context)),
      vocabulary_size_(whisper_model_n_vocab(context)),
      text_context_size_(whisper_model_n_text_ctx(context)),
      multilingual_(whisper_is_multilingual(context) != 0),
      frames_per_window_(2 * whisper_model_n_audio_ctx(context)) {}

// For 50 samples, a copy grows to 201 with 151 trailing zeros. Input of 201 samples or more is
// passed as is, without a copy.
bool WhisperCppDecoder::ComputeMel(const std::vector<float>& samples) {
  if (samples.size() < kMinMelSamples) {
    std::vector<float> padded(samples);
    padded.resize(kMinMelSamples, 0.0f);
    return whisper_pcm_to_mel_with_state(context_, state_.get(), padded.data(),
                                         static_cast<int>(padded.size()), threads_) == 0;
  }
  return whisper_pcm_to_mel_with_state(context_, state_.get(), samples.data(),
                                       static_cast<int>(samples.size()), threads_) == 0;
}

// Ceiling division: with 4500 frames and 3000 per window, (4500 + 2999) / 3000 gives 2 windows. An
// empty or unknown length still counts as 1 window.
int WhisperCppDecoder::window_count() const {
  const int frames = whisper_n_len_from_state(state_.get());
  if (frames <= 0 || frames_per_window_ <= 0) return 1;
  return std::max(1, (frames + frames_per_window_ - 1) / frames_per_window_);
}

// The encoder starts at the window's first frame. For example, window 2 starts at frame 6000 when
// a window holds 3000 frames.
bool WhisperCppDecoder::EncodeWindow(int window) {
  return whisper_encode_with_state(context_, state_.get(), window * frames_per_window_, threads_) ==
         0;
}

int WhisperCppDecoder::DetectLanguage() {
  // The probabilities are required by the call but not used.
  std::vector<float> probabilities(whisper_lang_max_id() + 1, 0.0f);
  // Returns the library's language id unchanged, including its negative failure value.
  return whisper_lang_auto_detect_with_state(context_, state_.get(), /*offset_ms=*/0, threads_,
                                             probabilities.data());
}

std::int32_t WhisperCppDecoder::LanguageToken(int language_id) const {
  return whisper_token_lang(context_, language_id);
}

const char* WhisperCppDecoder::LanguageCode(int language_id) const {
  return whisper_lang_str(language_id);
}

// The token count is narrowed to int for the library call.
bool WhisperCppDecoder::Decode(absl::Span<const std::int32_t> tokens, int n_past) {
  return whisper_decode_with_state(context_, state_.get(), tokens.data(),
                                   static_cast<int>(tokens.size()), n_past, threads_) == 0;
}

const float* WhisperCppDecoder::Logits() { return whisper_get_logits_from_state(state_.get()); }

std::string_view WhisperCppDecoder::TokenText(std::int32_t token) const {
  const char* text = whisper_token_to_str(context_, token);
  // A null string from the library becomes an empty view, so callers never hold a null pointer.
  return text == nullptr ? std::string_view() : std::string_view(text);
}

}  // namespace velkara::library
