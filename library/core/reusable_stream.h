#ifndef VELKARA_LIBRARY_CORE_REUSABLE_STREAM_H_
#define VELKARA_LIBRARY_CORE_REUSABLE_STREAM_H_

// `ReusableStream<T>` records every result it takes from its source so that several readers can
// each read the whole stream from its start. Readers that share one source and one record form a
// family; each has its own position. A result is taken from the source once per family and replayed
// to every other reader of the family, errors included.
//
// Example:
//   auto first = std::make_shared<ReusableStream<std::string>>(producer);
//   auto second = first->NewSibling();  // Starts at position 0 of the same record.
//
// Thread-safety: every method is thread-safe. At most one reader of a family is inside the source
// at a time; a reader waiting there for the producer does not keep the others from replaying the
// record.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "glog/logging.h"
#include "library/core/stream.h"

namespace velkara::library {

template <typename T>
class ReusableStream : public InputStream<T> {
 public:
  // Starts a new family over `source`. A null source stops the process.
  explicit ReusableStream(std::shared_ptr<InputStream<T>> source)
      : family_(std::make_shared<Family>(CHECK_NOTNULL(std::move(source)))) {}

  ~ReusableStream() override = default;

  // Returns a new reader of this family at position 0.
  std::unique_ptr<ReusableStream<T>> NewSibling() const {
    return std::unique_ptr<ReusableStream<T>>(new ReusableStream<T>(family_));
  }

  bool HasNext() override {
    {
      std::lock_guard<std::mutex> lock(family_->mu);
      if (position_ < family_->record.size()) return true;
      if (family_->source_ended) return false;
    }
    std::lock_guard<std::mutex> source_lock(family_->source_mu);
    {
      // Another reader may have recorded a result, or seen the end, while this one waited.
      std::lock_guard<std::mutex> lock(family_->mu);
      if (position_ < family_->record.size()) return true;
      if (family_->source_ended) return false;
    }
    if (family_->source->HasNext()) return true;
    std::lock_guard<std::mutex> lock(family_->mu);
    family_->source_ended = true;
    return false;
  }

  absl::StatusOr<T> Read() override {
    {
      std::lock_guard<std::mutex> lock(family_->mu);
      if (position_ < family_->record.size()) return family_->record[position_++];
    }
    std::lock_guard<std::mutex> source_lock(family_->source_mu);
    bool source_ended;
    {
      std::lock_guard<std::mutex> lock(family_->mu);
      if (position_ < family_->record.size()) return family_->record[position_++];
      source_ended = family_->source_ended;
    }
    // Once the source has said it ended, what it answers is the end of the stream and not a result:
    // hand it to this reader alone rather than recording it for the whole family.
    if (source_ended) return family_->source->Read();
    absl::StatusOr<T> result = family_->source->Read();
    std::lock_guard<std::mutex> lock(family_->mu);
    family_->record.push_back(std::move(result));
    return family_->record[position_++];
  }

 private:
  struct Family {
    explicit Family(std::shared_ptr<InputStream<T>> s) : source(std::move(s)) {}

    // Held by the one reader that is inside the source; taken before `mu`. A reader waiting in the
    // source for the producer's next item never holds `mu`, so the other readers keep replaying
    // what is already recorded.
    std::mutex source_mu;
    std::mutex mu;
    const std::shared_ptr<InputStream<T>> source ABSL_PT_GUARDED_BY(source_mu);
    std::vector<absl::StatusOr<T>> record ABSL_GUARDED_BY(mu);
    // True once the source's HasNext has returned false.
    bool source_ended ABSL_GUARDED_BY(mu) = false;
  };

  explicit ReusableStream(std::shared_ptr<Family> family) : family_(std::move(family)) {}

  const std::shared_ptr<Family> family_;
  // Guarded by family_->mu.
  std::size_t position_ = 0;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_CORE_REUSABLE_STREAM_H_
