#ifndef VELKARA_LIBRARY_CORE_TEXT_PROCESSING_SUBSTRING_REMOVER_H_
#define VELKARA_LIBRARY_CORE_TEXT_PROCESSING_SUBSTRING_REMOVER_H_

// `SubstringRemover` is a text-chunk stream that cuts configured substrings out of the chunks of
// another stream wherever one begins at a word start (the start of a chunk, of the text after a
// cut, or a byte after white space or punctuation). Matching is exact on bytes; when several
// substrings begin at the same place the shortest is cut, even inside a longer word ('foobar' loses
// 'foo'). Text whose end may still grow into a substring is held back until the next chunk decides;
// text that does not become a substring goes out in the pieces in which the source delivered it.
//
// Example:
//   auto clean = SubstringRemover::Create(llm_tokens, {"<|im_end|>", "User:"}).value();
//   while (clean->HasNext()) Speak(clean->Read().value());
//
// Thread-safety: not thread-safe; one consumer calls `HasNext` and `Read` at a time.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "library/core/stream.h"
#include "library/core/text_processing/char_classes.h"
#include "library/core/text_processing/internal/text_filter.h"

namespace velkara {

// Returns true iff a substring may begin at `position` of `text`: at position 0, or inside the text
// right after a white-space or punctuation byte.
bool CanBeSequenceStart(std::string_view text, int position);

// `HasNext()` is true while a piece or an unreported failure waits; it may read the source to find
// out.
//
// `Read()` returns the next non-empty piece. A failure of the source is returned once, unchanged;
// text held back when it happened is not put out. Afterwards, and after the end, it fails with
// InvalidArgument "Stream is empty.".
//
// `GetMetadata()` is the source's metadata.
class SubstringRemover : public internal::TextFilter<SubstringRemover> {
 public:
  // Never fails; empty substrings are ignored. `source` must not be null; the filter shares it for
  // its whole life.
  static absl::StatusOr<std::shared_ptr<SubstringRemover>> Create(
      std::shared_ptr<InputStream<std::string>> source, const std::vector<std::string>& substrings);

 private:
  using TextFilter::TextFilter;
};

extern template class internal::TextFilter<SubstringRemover>;

}  // namespace velkara

#endif  // VELKARA_LIBRARY_CORE_TEXT_PROCESSING_SUBSTRING_REMOVER_H_
