#ifndef VELKARA_LIBRARY_CORE_BLOCKING_STREAM_H_
#define VELKARA_LIBRARY_CORE_BLOCKING_STREAM_H_

// `BlockingStream<T>` hands items from producer threads to consumer threads: writers push items
// with `Write` and end the stream with `Close` or `Close(status)`; readers pull them through the
// `InputStream<T>` side and wait while the stream is empty and open. The queue is unbounded: a
// writer never waits for a reader. A reader may instead ask to be called back when an item or the
// end is there (`NotifyWhenReady`), and so wait without a thread.
//
// A normally closed stream hands out its remaining items, then Internal "Stream is empty." on every
// further read. A stream closed with an error hands out that error instead of any remaining item.
//
// Example:
//   auto stream = std::make_shared<BlockingStream<std::string>>();
//   std::thread producer([stream] {
//     stream->Write("Hello");
//     stream->Close();
//   });
//   while (stream->HasNext()) Consume(stream->Read());
//   producer.join();
//
// Thread-safety: every method is thread-safe; any number of writers and readers may share a stream.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "library/core/ready_callbacks.h"
#include "library/core/stream.h"
#include "nlohmann/json.hpp"

namespace velkara::library {

template <typename T>
class BlockingStream : public InputStream<T>, public OutputStream<T> {
 public:
  BlockingStream() = default;
  BlockingStream(const BlockingStream&) = delete;
  BlockingStream& operator=(const BlockingStream&) = delete;
  ~BlockingStream() override = default;

  // Waits until an item is queued or the stream is closed. Returns true when an item is queued or
  // the stream was closed with an error (the next `Read` returns that error).
  bool HasNext() override {
    if (finished_.load(std::memory_order_acquire)) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    WaitForItemOrClose(lock);
    return !queue_.empty() || !status_.ok();
  }

  // Waits like `HasNext`, then returns the oldest item, the close status when it is an error, or
  // Internal "Stream is empty." once a normally closed stream has no item left.
  absl::StatusOr<T> Read() override {
    if (finished_.load(std::memory_order_acquire)) return EndStatus();
    std::unique_lock<std::mutex> lock(mutex_);
    WaitForItemOrClose(lock);
    if (!status_.ok()) {
      finished_.store(true, std::memory_order_release);
      return status_;
    }
    if (queue_.empty()) {
      // Only a closed stream gets past the wait with an empty queue.
      finished_.store(true, std::memory_order_release);
      return EndStatus();
    }
    T item = std::move(queue_.front());
    queue_.pop_front();
    return item;
  }

  nlohmann::json GetMetadata() const override { return InputStream<T>::GetMetadata(); }

  // Runs `ready` once an item is queued or the stream is closed: at once when that is so already,
  // else on the thread of the `Write` or `Close` that makes it so, after the lock is released.
  bool NotifyWhenReady(std::function<void()> ready) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty() && !closed_.load(std::memory_order_relaxed)) {
        waiting_.Add(std::move(ready));
        return true;
      }
    }
    ready();
    return true;
  }

  // Appends `item` and returns true, or returns false without taking the item when the stream is
  // closed. The decision is made under the lock, so a write racing with a close is either delivered
  // before the end of the stream or refused.
  bool Write(T&& item) override {
    ReadyCallbacks::Batch ready;  // Run last, without the lock.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_.load(std::memory_order_relaxed)) return false;
      queue_.push_back(std::move(item));
      waiting_.MoveTo(ready);
    }
    cv_.notify_one();
    return true;
  }

  // Ends the stream normally; a second close does nothing.
  void Close() override { Close(absl::OkStatus()); }

  // Ends the stream with `status` (an OK status ends it normally). Ignored entirely when the stream
  // is already closed.
  void Close(absl::Status status) override {
    ReadyCallbacks::Batch ready;  // Run last, without the lock.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_.load(std::memory_order_relaxed)) return;
      status_ = std::move(status);
      closed_.store(true, std::memory_order_release);
      waiting_.MoveTo(ready);
    }
    cv_.notify_all();
  }

 private:
  void WaitForItemOrClose(std::unique_lock<std::mutex>& lock)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    cv_.wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
      return !queue_.empty() || closed_.load(std::memory_order_relaxed);
    });
  }

  // The answer after the end. `status_` is written only before `finished_` is set and never again,
  // so reading it here without the lock is safe.
  absl::Status EndStatus() const ABSL_NO_THREAD_SAFETY_ANALYSIS {
    if (!status_.ok()) return status_;
    return absl::InternalError("Stream is empty.");
  }

  std::deque<T> queue_ ABSL_GUARDED_BY(mutex_);
  std::mutex mutex_;
  std::condition_variable cv_;
  // Set once, under `mutex_`, by the first close.
  std::atomic<bool> closed_{false};
  // Set by the `Read` that hands out the end of the stream; implies `closed_`. From then on readers
  // answer without the lock.
  std::atomic<bool> finished_{false};
  // The status of the first close, if it carried one.
  absl::Status status_ ABSL_GUARDED_BY(mutex_);
  // Readers waiting for an item or the end without a thread.
  ReadyCallbacks waiting_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_CORE_BLOCKING_STREAM_H_
