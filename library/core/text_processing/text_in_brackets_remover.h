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

namespace velkara {
namespace internal {
class ChunkPuller;
}  // namespace internal

class TextInBracketsRemover : public InputStream<std::string> {
 public:
  // Never fails. `source` must not be null; the filter shares it for its whole life.
  static absl::StatusOr<std::shared_ptr<TextInBracketsRemover>> Create(
      std::shared_ptr<InputStream<std::string>> source);

  ~TextInBracketsRemover() override;

  // True when a non-empty piece is ready or the source's read has just failed; may read the source
  // to find out.
  bool HasNext() override;

  // Returns the next non-empty piece, reading on past a failure of the source while the source has
  // chunks. When nothing is ready, fails with the last failure of the source if there was one, else
  // with InvalidArgument "No more data available".
  absl::StatusOr<std::string> Read() override;

  // The source's metadata.
  nlohmann::json GetMetadata() const override;

 private:
  friend class internal::ChunkPuller;

  class Impl;
  explicit TextInBracketsRemover(std::unique_ptr<Impl> impl);

  // `HasNext()` and, when it is true, `Read()`, in one call: null when `HasNext()` is false, else
  // the result that `Read()` returns, left in the filter (which the caller may change or move from)
  // until the next call of the filter.
  absl::StatusOr<std::string>* Lend();

  std::unique_ptr<Impl> impl_;
};

}  // namespace velkara

#endif  // VELKARA_LIBRARY_CORE_TEXT_PROCESSING_TEXT_IN_BRACKETS_REMOVER_H_
