#ifndef VELKARA_GRAPHS_EXECUTORS_INTERNAL_RESULT_STREAM_H_
#define VELKARA_GRAPHS_EXECUTORS_INTERNAL_RESULT_STREAM_H_

// The stream through which an execution's results reach the host. It reads like a
// `library::BlockingStream` closed with OK: `HasNext` waits for an item or the end, `Read` hands
// out the items in order and then Internal "Stream is empty." on every further read. The executor
// appends what one collection found and, when the execution has ended, closes the stream in the
// same step: one lock and at most one wake-up per collection, and no wake-up when nobody waits. A
// reader may also ask to be called back when an item or the end is there (`NotifyWhenReady`).
// The items wait in a `BlockQueue`, so that neither an append nor a read ever waits behind a copy
// of the items a slow reader has let pile up, and the blocks they drain are given back; a typical
// execution's stream allocates one small block. `MakeResultStream` takes the stream's own memory
// from the last one freed when it can.
//
// Example:
//   std::shared_ptr<ResultStreamQueue> stream = MakeResultStream();
//   stream->Append(items, /*close=*/true);
//   while (stream->HasNext()) Use(stream->Read());
//
// Thread-safety: every method is thread-safe.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "absl/base/config.h"
#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "graphs/executors/internal/block_queue.h"
#include "graphs/schema/data_schema.h"
#include "library/core/ready_callbacks.h"
#include "library/core/stream.h"

namespace velkara::graphs::executor_internal {

class ResultStreamQueue : public InputStream<std::shared_ptr<BaseData>> {
 public:
  using Item = std::shared_ptr<BaseData>;

  ResultStreamQueue() = default;
  ResultStreamQueue(const ResultStreamQueue&) = delete;
  ResultStreamQueue& operator=(const ResultStreamQueue&) = delete;

  bool HasNext() override {
    if (finished_.load(std::memory_order_acquire)) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    WaitForItemOrClose(lock);
    return !items_.empty();
  }

  absl::StatusOr<Item> Read() override {
    if (finished_.load(std::memory_order_acquire)) return EndStatus();
    std::unique_lock<std::mutex> lock(mutex_);
    WaitForItemOrClose(lock);
    if (items_.empty()) {
      // Only a closed stream gets past the wait with nothing left.
      finished_.store(true, std::memory_order_release);
      return EndStatus();
    }
    Item item;
    items_.PopFront(item);
    // The last item of a closed stream: from here on readers find the end without the lock.
    if (items_.empty() && closed_) finished_.store(true, std::memory_order_release);
    return item;
  }

  // Runs `ready` once an item or the end is there: at once when it is already, else on the thread
  // that appends it, after the lock is released.
  bool NotifyWhenReady(std::function<void()> ready) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (items_.empty() && !closed_) {
        ready_callbacks_.Add(std::move(ready));
        return true;
      }
    }
    ready();
    return true;
  }

  // Appends `items` in order (moving them out) and, when `close` is set, ends the stream after
  // them. Returns false, taking nothing, when the stream was already closed.
  bool Append(absl::Span<Item> items, bool close) {
    // Run last, without the lock; made only when a reader waits that way.
    std::optional<library::ReadyCallbacks::Batch> ready;
    return Append(items, close, ready);
  }

  // `Append` for a caller that holds a lock of its own: the wake-ups of readers waiting without a
  // thread go into `ready`, for the caller to run once it has released its lock (a wake-up may call
  // back into the caller). Readers waiting in `HasNext` or `Read` are woken here.
  bool Append(absl::Span<Item> items, bool close,
              std::optional<library::ReadyCallbacks::Batch>& ready) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return false;
      for (Item& item : items) items_.PushBack(std::move(item));
      closed_ = close;
      wake = waiters_ > 0 && (close || !items.empty());
      // Every reader counted now is woken by this notification: a further append before they run
      // need not wake them again.
      if (wake) waiters_ = 0;
      if ((close || !items.empty()) && !ready_callbacks_.empty()) {
        // Added to the caller's batch: one made afresh would run the wake-ups already in it, here,
        // under this stream's lock.
        if (!ready.has_value()) ready.emplace();
        ready_callbacks_.MoveTo(*ready);
      }
    }
    if (wake) cv_.notify_all();
    return true;
  }

  // Ends the stream after the items already appended; a second close does nothing.
  void Close() { Append({}, /*close=*/true); }

 private:
  void WaitForItemOrClose(std::unique_lock<std::mutex>& lock)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    // Counted before every wait and never uncounted: a notification uncounts every reader it
    // wakes, and a reader that wakes without one is at worst counted twice (one needless wake-up).
    while (items_.empty() && !closed_) {
      ++waiters_;
      cv_.wait(lock);
    }
  }

  static absl::Status EndStatus() { return absl::InternalError("Stream is empty."); }

  std::mutex mutex_;
  std::condition_variable cv_;
  // The unread items. Small blocks: a typical execution appends one or two items, and making and
  // freeing the block is part of every execution's cost.
  BlockQueue<Item, 4> items_ ABSL_GUARDED_BY(mutex_);
  bool closed_ ABSL_GUARDED_BY(mutex_) = false;
  // Readers in `WaitForItemOrClose` not yet notified: a writer wakes them only when there are any.
  int waiters_ ABSL_GUARDED_BY(mutex_) = 0;
  // Readers waiting for an item or the end without a thread.
  library::ReadyCallbacks ready_callbacks_ ABSL_GUARDED_BY(mutex_);
  // Set once a closed stream has nothing left to read; from then on readers answer without the
  // lock.
  std::atomic<bool> finished_{false};
};

// Memory for one object at a time that keeps the block freed last for the next request: one block
// per type and process, handed over by one atomic exchange on either side, so that a stream freed
// on any thread serves the next stream made on any other without the allocator's own paths. The
// object itself is made and destroyed as usual: only its memory is kept. Under AddressSanitizer no
// block is kept, so that a use after free is still reported.
template <typename T>
class LastBlockAllocator {
 public:
  using value_type = T;

  LastBlockAllocator() noexcept = default;
  template <typename U>
  LastBlockAllocator(const LastBlockAllocator<U>&) noexcept {}  // NOLINT: rebinding.

  T* allocate(size_t n) {
    if (n == 1 && kKeeps) {
      if (void* block = last_.exchange(nullptr, std::memory_order_acq_rel)) {
        return static_cast<T*>(block);
      }
    }
    return std::allocator<T>().allocate(n);
  }

  void deallocate(T* object, size_t n) noexcept {
    if (n == 1 && kKeeps) {
      // The exchange orders the destruction before the next taker's use of the block.
      object = static_cast<T*>(last_.exchange(object, std::memory_order_acq_rel));
      if (object == nullptr) return;
    }
    std::allocator<T>().deallocate(object, n);
  }

  template <typename U>
  bool operator==(const LastBlockAllocator<U>&) const noexcept {
    return true;
  }

 private:
#ifdef ABSL_HAVE_ADDRESS_SANITIZER
  static constexpr bool kKeeps = false;
#else
  static constexpr bool kKeeps = true;
#endif
  static inline std::atomic<void*> last_{nullptr};
};

// A new empty stream, as `std::make_shared` would make it, in the memory of the last one freed when
// there is one: every execution makes a stream.
inline std::shared_ptr<ResultStreamQueue> MakeResultStream() {
  return std::allocate_shared<ResultStreamQueue>(LastBlockAllocator<ResultStreamQueue>());
}

}  // namespace velkara::graphs::executor_internal

#endif  // VELKARA_GRAPHS_EXECUTORS_INTERNAL_RESULT_STREAM_H_
