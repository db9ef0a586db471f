#ifndef VELKARA_LIBRARY_CORE_TEXT_PROCESSING_SENTENCE_STREAM_H_
#define VELKARA_LIBRARY_CORE_TEXT_PROCESSING_SENTENCE_STREAM_H_

// `SentenceStream` turns a stream of arbitrary text pieces (typically the tokens of an LLM answer)
// into a stream of sentence-sized chunks, so that a consumer such as speech synthesis can start on
// the first sentence while the answer is still being generated. A sentence ends after one of
// ";:,.!?" when the text that follows starts with white space and a letter, at a line break, or at
// the end of the stream; abbreviations ('Dr.', 'e.g.'), initials ('J. K.'), very short texts,
// commas in texts shorter than 80 characters and numbered lists are recognised. Concatenating all
// chunks gives the source text back, except for white space at the very start and at the very end.
//
// Example:
//   auto sentences = SentenceStream::Create(llm_tokens).value();
//   while (sentences->HasNext()) {
//     absl::StatusOr<std::string> sentence = sentences->Read();
//     if (!sentence.ok()) return sentence.status();
//     Synthesize(*sentence);
//   }
//
// Thread-safety: not thread-safe; one consumer calls `HasNext` and `Read` at a time.

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "library/core/stream.h"
#include "library/core/text_processing/internal/text_filter.h"

namespace velkara {

// `HasNext()` is true while a chunk or an unreported failure of the source waits; it reads the
// source as far as it needs to decide the next chunk, and may block as long as the source blocks.
//
// `Read()` returns the next chunk. When the source fails, the failure is returned, unchanged, by
// this and every later `Read`, and the text gathered but not yet decided is dropped. After the end,
// it fails with Internal "Stream is empty.".
//
// `GetMetadata()` is the source's metadata.
class SentenceStream : public internal::TextFilter<SentenceStream> {
 public:
  // Never fails and reads nothing. `source` must not be null.
  static absl::StatusOr<std::shared_ptr<SentenceStream>> Create(
      std::shared_ptr<InputStream<std::string>> source);

 private:
  using TextFilter::TextFilter;
};

extern template class internal::TextFilter<SentenceStream>;

}  // namespace velkara

#endif  // VELKARA_LIBRARY_CORE_TEXT_PROCESSING_SENTENCE_STREAM_H_
