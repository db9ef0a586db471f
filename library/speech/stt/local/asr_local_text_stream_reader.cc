/*
 * Decodes a transcript one token per consumer request. `Create` builds the prompt and the set of
 * suppressed tokens, first detecting the language when the model is multilingual. `HasNext` calls
 * `ReadNextChunk` until a token yields text or decoding stops. Each pass feeds the decoder only
 * the tokens it has not yet seen, takes the highest score, and on end-of-transcript or a full text
 * context moves on through `StartNextWindow`. A failure is parked in `pending_error_` by `Fail`.
 * `Finish` releases the decoder, after which the `finished_` check keeps any later pass from
 * reaching it.
 */
#include "library/speech/stt/local/asr_local_text_stream_reader.h"

#include <utility>

#include "absl/time/clock.h"
#include "library/backends/whispercpp/headers.h"
#include "library/common/logging.h"

namespace velkara::library {

absl::StatusOr<std::unique_ptr<AsrLocalTextStreamReader>> AsrLocalTextStreamReader::Create(
    whisper_context* context, std::unique_ptr<whisper_state, void (*)(whisper_state*)> state) {
  CHECK(context != nullptr);
  if (state == nullptr) return absl::InvalidArgumentError("State is not provided");
  absl::StatusOr<std::unique_ptr<WhisperCppDecoder>> decoder =
      WhisperCppDecoder::Create(context, std::move(state), WhisperCppThreadCount(context));
  if (!decoder.ok()) return decoder.status();
  return Create(*std::move(decoder));
}

absl::StatusOr<std::unique_ptr<AsrLocalTextStreamReader>> AsrLocalTextStreamReader::Create(
    std::unique_ptr<WhisperDecoder> decoder) {
  CHECK(decoder != nullptr) << "decoder";
  const WhisperSpecialTokens& special = decoder->special_tokens();
  // Every window starts from this prompt; for an English-only model it is start-of-transcript
  // alone.
  std::vector<std::int32_t> prompt = {special.sot};
  absl::flat_hash_set<std::int32_t> suppressed = {special.no_timestamps, special.solm, special.prev,
                                                  special.no_speech, special.beg};
  if (decoder->is_multilingual()) {
    VLOG(2) << "AsrLocalTextStreamReader::Create: Detecting the language.";
    const int language = decoder->DetectLanguage();
    if (language < 0) return absl::InvalidArgumentError("Failed to auto-detect language");
    const char* code = decoder->LanguageCode(language);
    VLOG(1) << "AsrLocalTextStreamReader::Create: Detected language: "
            << (code == nullptr ? "?" : code) << ".";
    const std::int32_t language_token = decoder->LanguageToken(language);
    prompt.push_back(language_token);
    prompt.push_back(special.transcribe);
    // The task and language tokens sit in the prompt, so a model that emits them again must not
    // turn them into text.
    suppressed.insert({special.translate, special.transcribe, language_token});
  }
  return std::unique_ptr<AsrLocalTextStreamReader>(
      new AsrLocalTextStreamReader(std::move(decoder), std::move(prompt), std::move(suppressed)));
}

AsrLocalTextStreamReader::AsrLocalTextStreamReader(
    std::unique_ptr<WhisperDecoder> decoder, std::vector<std::int32_t> prompt,
    absl::flat_hash_set<std::int32_t> suppressed_tokens)
    : decoder_(std::move(decoder)),
      eot_token_(decoder_->special_tokens().eot),
      vocabulary_size_(decoder_->vocabulary_size()),
      text_context_size_(decoder_->text_context_size()),
      window_count_(decoder_->window_count()),
      prompt_(std::move(prompt)),
      suppressed_tokens_(std::move(suppressed_tokens)),
      tokens_(prompt_),
      start_time_(absl::Now()) {
  VLOG(1) << "AsrLocalTextStreamReader: Created with vocabulary size " << vocabulary_size_
          << ", prompt size " << prompt_.size() << " and " << window_count_ << " window(s).";
}

void AsrLocalTextStreamReader::Finish() {
  finished_ = true;
  // Nothing decodes any more: a lent decoder goes back to its client now, not when the stream is
  // destroyed, which may be much later.
  decoder_.reset();
}

void AsrLocalTextStreamReader::Fail(absl::Status status) {
  VLOG(2) << "AsrLocalTextStreamReader: " << status;
  pending_error_ = std::move(status);
  Finish();
}

bool AsrLocalTextStreamReader::StartNextWindow() {
  // For example, with 3 windows and `window_` at 2 this is the last window, so the stream ends
  // normally; with one window, the first end-of-transcript ends it.
  if (window_ + 1 >= window_count_) {
    Finish();
    return false;
  }
  ++window_;
  VLOG(2) << "AsrLocalTextStreamReader::StartNextWindow: Encoding window " << window_ << ".";
  if (!decoder_->EncodeWindow(window_)) {
    Fail(absl::InternalError("Failed to encode."));
    return false;
  }
  // Resetting to the prompt with `past_count_` 0 makes the next pass feed the whole prompt from
  // position 0, so the new window is decoded without the previous window's tokens.
  tokens_ = prompt_;
  past_count_ = 0;
  return true;
}

bool AsrLocalTextStreamReader::ReadNextChunk() {
  while (!finished_) {
    // The prompt and the window's tokens must fit the decoder's positions; the last token chosen is
    // never fed, so the list may fill the context exactly.
    if (static_cast<int>(tokens_.size()) >= text_context_size_) {
      VLOG(2) << "AsrLocalTextStreamReader::ReadNextChunk: Text context is full.";
      if (!StartNextWindow()) return false;
      continue;
    }
    // On a window's first pass this is the whole prompt. After that it is only the single token
    // chosen last, because `past_count_` trails the size by one.
    const absl::Span<const std::int32_t> fresh =
        absl::MakeConstSpan(tokens_).subspan(static_cast<std::size_t>(past_count_));
    if (!decoder_->Decode(fresh, past_count_)) {
      Fail(absl::InternalError("Failed to decode."));
      return false;
    }
    const float* logits = decoder_->Logits();
    if (logits == nullptr) {
      Fail(absl::InternalError("Failed to decode."));
      return false;
    }
    // The strict comparison keeps the earlier id on equal scores, so ties go to the lowest id.
    std::int32_t best = 0;
    for (std::int32_t id = 1; id < vocabulary_size_; ++id) {
      if (logits[id] > logits[best]) best = id;
    }
    if (best == eot_token_) {
      VLOG(2) << "AsrLocalTextStreamReader::ReadNextChunk: End of transcript.";
      if (!StartNextWindow()) return false;
      continue;
    }
    // Positions before this one are now in the decoder's context, so only the new token is fed
    // next pass.
    past_count_ = static_cast<int>(tokens_.size());
    tokens_.push_back(best);
    // Special tokens (timestamps, languages, tasks) sort after end-of-transcript and are never
    // text.
    if (best < eot_token_ && !suppressed_tokens_.contains(best)) {
      pending_chunk_ = std::string(decoder_->TokenText(best));
      VLOG(1) << "AsrLocalTextStreamReader::ReadNextChunk: Token " << best << ": "
              << *pending_chunk_;
    }
    // Every decoded token other than end-of-transcript is counted and timed, including ones that
    // give no text.
    ++chunk_count_;
    const absl::Duration elapsed = absl::Now() - start_time_;
    if (chunk_count_ == 1) first_chunk_latency_ = elapsed;
    e2e_latency_ = elapsed;
    return true;
  }
  return false;
}

bool AsrLocalTextStreamReader::HasNext() {
  // An item already waiting is reported without decoding further.
  if (pending_chunk_.has_value() || pending_error_.has_value()) return true;
  while (!pending_chunk_.has_value()) {
    // A pass that yields no text returns true and the loop continues. A false return means
    // decoding ended, and the stream has an item only if a failure left an error.
    if (!ReadNextChunk()) return pending_error_.has_value();
  }
  return true;
}

absl::StatusOr<std::string> AsrLocalTextStreamReader::Read() {
  if (!HasNext()) return absl::InvalidArgumentError("No more tokens to read");
  // The error is handed out once; since `Fail` also finished the stream, the next `HasNext`
  // returns false.
  if (pending_error_.has_value()) {
    absl::Status error = std::move(*pending_error_);
    pending_error_.reset();
    return error;
  }
  std::string chunk = std::move(*pending_chunk_);
  pending_chunk_.reset();
  return chunk;
}

nlohmann::json AsrLocalTextStreamReader::GetMetadata() const {
  return {{"metrics",
           {{"num_chunks_recognized", chunk_count_},
            {"first_chunk_latency_ms", absl::ToInt64Milliseconds(first_chunk_latency_)},
            {"e2e_generation_latency_ms", absl::ToInt64Milliseconds(e2e_latency_)}}}};
}

}  // namespace velkara::library
