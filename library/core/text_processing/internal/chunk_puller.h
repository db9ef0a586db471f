#ifndef VELKARA_LIBRARY_CORE_TEXT_PROCESSING_INTERNAL_CHUNK_PULLER_H_
#define VELKARA_LIBRARY_CORE_TEXT_PROCESSING_INTERNAL_CHUNK_PULLER_H_

// `ChunkPuller` reads a text-chunk stream the way the filters of this directory read their
// sources: `HasNext()` and, when it is true, `Read()`. When the stream lends its results (a
// `LendingTextStream`, as every stage of this directory is), the two steps are one call into it,
// and the result stays where that stream keeps it instead of being moved: a chunk that passes a
// chain of filters unchanged is then neither moved nor copied from one filter to the next, and
// each filter costs one call per chunk.
//
// Example:
//   ChunkPuller puller(source_);
//   while (absl::StatusOr<std::string>* chunk = puller.Pull()) Use(*chunk);
//
// Thread-safety: as thread-safe as the stream it reads.

#include <memory>
#include <string>

#include "absl/base/attributes.h"
#include "absl/status/statusor.h"
#include "library/core/stream.h"
#include "library/core/text_processing/internal/result_slot.h"
#include "library/core/text_processing/internal/text_filter.h"

namespace velkara::internal {

class ChunkPuller {
 public:
  // `source` is the reader's own reference to its source, which must outlive the puller.
  explicit ChunkPuller(const std::shared_ptr<InputStream<std::string>>& source)
      : source_(source), lender_(dynamic_cast<LendingTextStream*>(source.get())) {}

  ChunkPuller(const ChunkPuller&) = delete;
  ChunkPuller& operator=(const ChunkPuller&) = delete;

  // Returns null when the source's `HasNext()` is false; otherwise the result of the source's
  // `Read()`, which the caller may change or move from, and which stays valid until the next
  // `Pull`.
  // (Inline in every reader: it runs once per chunk in each filter of a chain.)
  ABSL_ATTRIBUTE_ALWAYS_INLINE absl::StatusOr<std::string>* Pull() {
    // A result left in the source is only safe while no one else can read the source and so
    // replace it: while the reader's reference is the only one. Checked on every call, since a
    // weak reference locked later would make another.
    if (lender_ != nullptr && source_.use_count() == 1) return lender_->Lend();
    return Read();
  }

 private:
  ABSL_ATTRIBUTE_NOINLINE absl::StatusOr<std::string>* Read() {
    read_.Clear();
    if (!source_->HasNext()) return nullptr;
    return &read_.Fill([&] { return source_->Read(); });
  }

  const std::shared_ptr<InputStream<std::string>>& source_;
  // The source, when it lends its results.
  LendingTextStream* const lender_;
  // The last result read otherwise.
  ResultSlot<absl::StatusOr<std::string>> read_;
};

}  // namespace velkara::internal

#endif  // VELKARA_LIBRARY_CORE_TEXT_PROCESSING_INTERNAL_CHUNK_PULLER_H_
