/*
 * Binds a reader to its source's lending call: the constructor tests the source against four
 * filter types in turn, and stores a function that casts the source to the first type that matches
 * and calls its `Lend` directly.
 */
#include "library/core/text_processing/internal/chunk_puller.h"

#include "library/core/text_processing/emoji_remover.h"
#include "library/core/text_processing/emotion_extractor.h"
#include "library/core/text_processing/substring_remover.h"
#include "library/core/text_processing/text_in_brackets_remover.h"

namespace velkara::internal {

template <typename Filter>
absl::StatusOr<std::string>* ChunkPuller::LendFrom(InputStream<std::string>* source) {
  // This cast relies on the constructor choosing this instantiation only after a `dynamic_cast` to
  // `Filter` succeeded.
  return static_cast<Filter*>(source)->Lend();
}

ChunkPuller::ChunkPuller(const std::shared_ptr<InputStream<std::string>>& source)
    : source_(source) {
  if (dynamic_cast<EmojiRemover*>(source.get()) != nullptr) {
    lend_ = &LendFrom<EmojiRemover>;
  } else if (dynamic_cast<EmotionExtractor*>(source.get()) != nullptr) {
    lend_ = &LendFrom<EmotionExtractor>;
  } else if (dynamic_cast<TextInBracketsRemover*>(source.get()) != nullptr) {
    lend_ = &LendFrom<TextInBracketsRemover>;
  } else if (dynamic_cast<SubstringRemover*>(source.get()) != nullptr) {
    // When no type matches, this constructor leaves `lend_` unassigned.
    lend_ = &LendFrom<SubstringRemover>;
  }
}

}  // namespace velkara::internal
