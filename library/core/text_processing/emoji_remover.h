#ifndef VELKARA_LIBRARY_CORE_TEXT_PROCESSING_EMOJI_REMOVER_H_
#define VELKARA_LIBRARY_CORE_TEXT_PROCESSING_EMOJI_REMOVER_H_

// `EmojiRemover` is a text-chunk stream that removes emoji from the chunks of another stream and
// collapses the doubled spaces that the removal leaves within a chunk. A UTF-8 character that the
// source splits across chunks is held back until it is complete, so that it reaches the reader
// whole.
//
// Example:
//   auto clean = EmojiRemover::Create(llm_tokens).value();
//   while (clean->HasNext()) Speak(clean->Read().value());
//
// Thread-safety: not thread-safe; one consumer calls `HasNext` and `Read` at a time.

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "library/core/stream.h"
#include "library/core/text_processing/internal/text_filter.h"

namespace velkara {

// Returns true iff `code_point` has one of the Unicode emoji properties (Emoji, Emoji_Component,
// Emoji_Modifier, Emoji_Modifier_Base, Emoji_Presentation) and is not a decimal digit, so that the
// digits stay while '#', '*', joiners, variation selectors and keycap marks go.
bool isEmoji(int code_point);

// `HasNext()` is true while the source has chunks or an incomplete character is held back.
//
// `Read()` reads one chunk from the source and returns it without emoji; the result may be empty.
// The incomplete UTF-8 sequence that ends a chunk is held back and put before the next chunk; at
// the end of the source it is returned on its own, as U+FFFD. Ill-formed bytes become U+FFFD. A
// failure of the source is returned unchanged.
//
// `GetMetadata()` is always `{}`.
class EmojiRemover : public internal::TextFilter<EmojiRemover> {
 public:
  // Never fails. `source` must not be null; the filter shares it for its whole life.
  static absl::StatusOr<std::shared_ptr<EmojiRemover>> Create(
      std::shared_ptr<InputStream<std::string>> source);

 private:
  using TextFilter::TextFilter;
};

extern template class internal::TextFilter<EmojiRemover>;

}  // namespace velkara

#endif  // VELKARA_LIBRARY_CORE_TEXT_PROCESSING_EMOJI_REMOVER_H_
