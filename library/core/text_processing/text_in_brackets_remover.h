#ifndef VELKARA_LIBRARY_CORE_TEXT_PROCESSING_TEXT_IN_BRACKETS_REMOVER_H_
#define VELKARA_LIBRARY_CORE_TEXT_PROCESSING_TEXT_IN_BRACKETS_REMOVER_H_

// `TextInBracketsRemover` is a text-chunk stream that removes bracketed asides, such as '(laughs)'
// or '*waves*', from the chunks of another stream. Brackets are round, square, curly and angle
// brackets and pairs of asterisks. Within one chunk, everything from the first opening bracket of a
// kind to the last closing bracket of that kind goes; across chunks, everything from an opening
// bracket up to the chunk that closes it. Text whose bracket never closes is put out unchanged when
// the source ends. While nothing has been put out yet, an aside also takes the punctuation after
// it.
//
// Example:
//   auto clean = TextInBracketsRemover::Create(llm_tokens).value();
//   while (clean->HasNext()) Speak(clean->Read().value());
//
// Thread-safety: not thread-safe; one consumer calls `HasNext` and `Read` at a time.

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "library/core/stream.h"
#include "library/core/text_processing/internal/text_filter.h"

namespace velkara {

// `HasNext()` is true when a non-empty piece is ready or the source's read has just failed; it may
// read the source to find out.
//
// `Read()` returns the next non-empty piece, reading on past a failure of the source while the
// source has chunks. When nothing is ready, it fails with the last failure of the source if there
// was one, else with InvalidArgument "No more data available".
//
// `GetMetadata()` is the source's metadata.
class TextInBracketsRemover : public internal::TextFilter<TextInBracketsRemover> {
 public:
  // Never fails. `source` must not be null; the filter shares it for its whole life.
  static absl::StatusOr<std::shared_ptr<TextInBracketsRemover>> Create(
      std::shared_ptr<InputStream<std::string>> source);

 private:
  using TextFilter::TextFilter;
};

extern template class internal::TextFilter<TextInBracketsRemover>;

}  // namespace velkara

#endif  // VELKARA_LIBRARY_CORE_TEXT_PROCESSING_TEXT_IN_BRACKETS_REMOVER_H_
