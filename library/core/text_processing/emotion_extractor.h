#ifndef VELKARA_LIBRARY_CORE_TEXT_PROCESSING_EMOTION_EXTRACTOR_H_
#define VELKARA_LIBRARY_CORE_TEXT_PROCESSING_EMOTION_EXTRACTOR_H_

// `EmotionExtractor` is a text-chunk stream that cuts an emotion tag written between two vertical
// bars, as in '|happy| Hello there', out of the chunks of another stream and keeps the text between
// the bars as the emotion label. A chunk that begins with a bar opens a tag; the next bar closes
// it. A tag whose label would exceed `kMaxEmotionLength` bytes is not a tag: the text gathered for
// it is passed on unchanged, so a stray bar cannot swallow the rest of an answer. Text gathered for
// a tag that is still open when the source ends or fails is passed on as well.
//
// Example:
//   auto extractor = EmotionExtractor::Create(llm_tokens).value();
//   std::string emotion = extractor->ExtractEmotion();  // Reads ahead up to three chunks.
//   while (extractor->HasNext()) Speak(extractor->Read().value());
//
// Thread-safety: not thread-safe; one consumer calls `ExtractEmotion`, `HasNext` and `Read` at a
// time.

#include <cstddef>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "library/core/stream.h"
#include "library/core/text_processing/internal/text_filter.h"

namespace velkara {

// `HasNext()` is false once the stream has ended; otherwise true while text read ahead, gathered
// text or an unreported failure waits, else the source's `HasNext()`.
//
// `Read()` returns the next piece of text: the text read ahead by `ExtractEmotion` first, then one
// chunk of the source with the tag cut out (the empty string while a tag is open). A failure of the
// source is returned once, after the text read before it; the first `Read` past the end fails with
// InvalidArgument "No more text chunks to process.", every later one with "Stream is finished.".
//
// `GetMetadata()` is always `{}`.
class EmotionExtractor : public internal::TextFilter<EmotionExtractor> {
 public:
  // The longest label accepted between two bars, in bytes.
  static constexpr std::size_t kMaxEmotionLength = 32;

  // Never fails. `source` must not be null; the extractor shares it for its whole life.
  static absl::StatusOr<std::shared_ptr<EmotionExtractor>> Create(
      std::shared_ptr<InputStream<std::string>> source);

  // Reads ahead, at most three chunks, until the tag at the start of the text is known, and returns
  // its label (empty when there is none or it is still open). The text read is kept for `Read`, and
  // a failure met is reported by a later `Read`.
  std::string ExtractEmotion();

  // The label of the last tag closed; empty until then.
  const std::string& emotion() const;

 private:
  using TextFilter::TextFilter;
};

extern template class internal::TextFilter<EmotionExtractor>;

}  // namespace velkara

#endif  // VELKARA_LIBRARY_CORE_TEXT_PROCESSING_EMOTION_EXTRACTOR_H_
