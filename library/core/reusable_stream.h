#ifndef VELKARA_LIBRARY_CORE_REUSABLE_STREAM_H_
#define VELKARA_LIBRARY_CORE_REUSABLE_STREAM_H_

// `ReusableStream<T>` records every result it takes from its source so that several readers can
// each read the whole stream from its start. Readers that share one source and one record form a
// family; each has its own position. A result is taken from the source once per family and replayed
// to every other reader of the family, errors included.
//
// One reader of a family at a time pulls from the source, without holding the family's lock while
// it waits there. A reader that has caught up with the record waits until that reader has recorded
// the next result or seen the end; a reader with recorded results ahead of it never waits on the
// producer. A reader may also ask to be called back when it has something to read
// (`NotifyWhenReady`): a result recorded at its position, the end, or a result at the source.
//
// Example:
//   auto first = std::make_shared<ReusableStream<std::string>>(producer);
//   auto second = first->NewSibling();  // Starts at position 0 of the same record.
//
// Thread-safety: every method is thread-safe.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "glog/logging.h"
#include "library/core/ready_callbacks.h"
#include "library/core/stream.h"
#include "library/core/text_record.h"

namespace velkara::library {
namespace reusable_stream_internal {

// The results of a family in order, with one cursor per reader.
template <typename T>
class Record {
 public:
  struct Cursor {
    size_t index = 0;
  };
  size_t size() const { return results_.size(); }
  void Append(const absl::StatusOr<T>& result) { results_.push_back(result); }
  absl::StatusOr<T> Next(Cursor& cursor) const { return results_[cursor.index++]; }

 private:
  std::vector<absl::StatusOr<T>> results_;
};

// Text streams (LLM tokens above all) keep their texts end to end instead of one string object per
// token: the record is then about as large as the text.
template <>
class Record<std::string> : public TextRecord {};

}  // namespace reusable_stream_internal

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

  // True when a result is recorded at this reader's position. Otherwise one reader of the family
  // asks the source and, when it has a result, reads and records it, so that every reader waiting
  // for it is answered at once.
  bool HasNext() override {
    Family& family = *family_;
    ReadyCallbacks::Batch ready;  // Run last, without the lock.
    std::unique_lock<std::mutex> lock(family.mu);
    while (true) {
      if (position_.index < family.record.size()) return true;
      if (family.source_ended) return false;
      if (!family.pulling) {
        family.Pull(lock, /*ask_first=*/true, ready);
        continue;
      }
      family.Wait(lock);
    }
  }

  // The recorded result at this reader's position, or else the source's next result, recorded for
  // the family. A `Read` after the source said it ended is answered by the source for this reader
  // alone: that answer is the end of the stream, not a result for the others.
  absl::StatusOr<T> Read() override {
    Family& family = *family_;
    ReadyCallbacks::Batch ready;  // Run last, without the lock.
    std::unique_lock<std::mutex> lock(family.mu);
    while (true) {
      if (position_.index < family.record.size()) return family.record.Next(position_);
      if (!family.pulling) {
        if (family.source_ended) {
          return family.CallSource(lock, [&family] { return family.source->Read(); });
        }
        family.Pull(lock, /*ask_first=*/false, ready);
        continue;
      }
      family.Wait(lock);
    }
  }

  // Runs `ready` at once when a result is recorded at this reader's position or the source has
  // ended. Otherwise it runs when a reader's pull of the source ends or the source has a result.
  // False when the source cannot tell and no pull is under way: the reader must then wait in
  // `HasNext`.
  bool NotifyWhenReady(std::function<void()> ready) override {
    Family& family = *family_;
    ReadyCallbacks::Batch run;  // Run last, without the lock.
    std::unique_lock<std::mutex> lock(family.mu);
    if (position_.index < family.record.size() || family.source_ended) {
      run.Add(std::move(ready));
      return true;
    }
    if (family.pulling || family.watching) {
      // The pull under way, or the source's call, wakes every waiting reader.
      family.waiting.Add(std::move(ready));
      return true;
    }
    if (family.source_blind) return false;
    // Asked as the family's one reader inside the source, which need not be thread-safe.
    family.watching = true;
    const bool told = family.CallSource(lock, [&family, weak = std::weak_ptr<Family>(family_)] {
      return family.source->NotifyWhenReady([weak] {
        if (std::shared_ptr<Family> alive = weak.lock()) alive->SourceReady();
      });
    });
    if (!told) {
      // Readers that asked meanwhile learn it when they ask again.
      family.source_blind = true;
      family.watching = false;
      family.waiting.MoveTo(run);
      return false;
    }
    if (family.watching) {
      family.waiting.Add(std::move(ready));
    } else {
      run.Add(std::move(ready));  // The source answered already.
    }
    return true;
  }

 private:
  struct Family {
    explicit Family(std::shared_ptr<InputStream<T>> s) : source(std::move(s)) {}

    // Takes the source's next result into the record (or, with `ask_first`, notes the end when the
    // source has none). The caller holds `mu` and no other reader is pulling.
    // Readers waiting without a thread are handed to `ready` when the pull ends, however it ends.
    void Pull(std::unique_lock<std::mutex>& lock, bool ask_first, ReadyCallbacks::Batch& ready)
        ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
      struct HandOver {
        Family* family;
        ReadyCallbacks::Batch* ready;
        ~HandOver() ABSL_NO_THREAD_SAFETY_ANALYSIS { family->waiting.MoveTo(*ready); }
      } hand_over{this, &ready};
      std::optional<absl::StatusOr<T>> result = CallSource(lock, [&] {
        std::optional<absl::StatusOr<T>> next;
        if (!ask_first || source->HasNext()) next.emplace(source->Read());
        return next;
      });
      if (result.has_value()) {
        record.Append(*result);
      } else {
        source_ended = true;
      }
    }

    // Runs `call` on the source as the family's one pulling reader, with `mu` released meanwhile,
    // and wakes the waiting readers once `mu` is held again. The caller's changes to the record
    // after this returns are made before they can look, since they wait for `mu`.
    template <typename Call>
    auto CallSource(std::unique_lock<std::mutex>& lock, Call call)
        ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
      pulling = true;
      lock.unlock();
      // Waiting readers must be released even when the source throws.
      struct Release {
        Family* family;
        std::unique_lock<std::mutex>* lock;
        ~Release() {
          lock->lock();
          family->pulling = false;
          if (family->waiters > 0) family->cv.notify_all();
        }
      } release{this, &lock};
      return call();
    }

    // Called by the source once it has a result or has ended.
    void SourceReady() {
      ReadyCallbacks::Batch ready;  // Run last, without the lock.
      std::lock_guard<std::mutex> lock(mu);
      watching = false;
      waiting.MoveTo(ready);
    }

    // Waits for the pulling reader to finish its pull.
    void Wait(std::unique_lock<std::mutex>& lock) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
      ++waiters;
      cv.wait(lock);
      --waiters;
    }

    std::mutex mu;
    // Signalled whenever a pull ends: a new record, the end of the source, or a reader let go.
    std::condition_variable cv;
    // Called only by the reader that set `pulling`, never with `mu` held.
    const std::shared_ptr<InputStream<T>> source;
    reusable_stream_internal::Record<T> record ABSL_GUARDED_BY(mu);
    // True while a reader is inside the source.
    bool pulling ABSL_GUARDED_BY(mu) = false;
    // True once the source's HasNext has returned false.
    bool source_ended ABSL_GUARDED_BY(mu) = false;
    // Readers waiting in `Wait`.
    int waiters ABSL_GUARDED_BY(mu) = 0;
    // Readers waiting without a thread, called back when a pull ends or the source is ready.
    ReadyCallbacks waiting ABSL_GUARDED_BY(mu);
    // The source holds a callback of the family that has not run yet.
    bool watching ABSL_GUARDED_BY(mu) = false;
    // The source cannot say when it has a result.
    bool source_blind ABSL_GUARDED_BY(mu) = false;
  };

  explicit ReusableStream(std::shared_ptr<Family> family) : family_(std::move(family)) {}

  const std::shared_ptr<Family> family_;
  // Guarded by family_->mu.
  typename reusable_stream_internal::Record<T>::Cursor position_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_CORE_REUSABLE_STREAM_H_
