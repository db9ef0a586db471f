#ifndef VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_CHUNKER_H_
#define VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_CHUNKER_H_

// Cuts a document's text into chunks of whole sentences, found by ICU's sentence break iterator for
// "en_US": sentences are joined while a chunk stays within `max_chars_per_chunk` bytes, a longer
// sentence is a chunk of its own, and a document that needs more than `max_chunks_per_document`
// chunks fails instead of being cut short. Each chunk is cleaned of leading, trailing and repeated
// ASCII whitespace.
//
// Example:
//   absl::StatusOr<std::unique_ptr<DocumentChunker>> chunker = DocumentChunker::Create();
//   absl::StatusOr<Document> parsed = (*chunker)->Parse({.max_chars_per_chunk = 500,
//                                                        .max_chunks_per_document = 100},
//                                                       Document{.text = "One. Two."});
//
// The first `Create` of the process points ICU at the "icu_data" folder next to the library (or
// the development folder "velkara/third_party/icu/data"); when neither exists that failure is kept
// and every later `Create` returns it.
//
// Thread-safety: `Create` and `Parse` may run on any number of threads at once.

#include <cstddef>
#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "library/primitives/knowledge/document.h"

namespace velkara::library {

class DocumentChunker : public DocumentParserInterface {
 public:
  static absl::StatusOr<std::unique_ptr<DocumentChunker>> Create();

  // InvalidArgument for a text of 2^31 bytes or more (ICU counts in 32 bits); Internal
  // "Failed to initialize BreakIterator: " + ICU's error name; ResourceExhausted
  // "Max chunks per document exceeded" when a sentence arrives while the maximum number of chunks
  // is complete, or "Remaining chunk made max chunks per document exceeded" when the last chunk
  // goes over it. Ill-formed UTF-8 comes back as U+FFFD in the chunks.
  absl::StatusOr<Document> Parse(const ParsingConfig& config, Document&& document) const override;

 private:
  DocumentChunker() = default;
};

namespace chunker_internal {

// OK iff a text of `bytes` bytes fits ICU's 32-bit lengths; otherwise the InvalidArgument that
// `Parse` returns.
absl::Status CheckTextSize(std::size_t bytes);

}  // namespace chunker_internal
}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_PRIMITIVES_KNOWLEDGE_CHUNKER_H_
