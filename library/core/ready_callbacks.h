#ifndef VELKARA_LIBRARY_CORE_READY_CALLBACKS_H_
#define VELKARA_LIBRARY_CORE_READY_CALLBACKS_H_

// `ReadyCallbacks` keeps the callbacks of the readers waiting for a stream (see
// `InputStream::NotifyWhenReady`), and `ReadyCallbacks::Batch` runs them once the stream's lock is
// released: a batch declared before the lock runs its callbacks after the lock's destructor.
//
// Example:
//   ReadyCallbacks::Batch ready;
//   std::lock_guard<std::mutex> lock(mutex_);
//   queue_.push_back(std::move(item));
//   waiting_.MoveTo(ready);  // Run when the function returns, after `lock` is released.
//
// Thread-safety: none; the owner guards `ReadyCallbacks` with its lock, and a batch belongs to
// one thread.

#include <functional>
#include <utility>
#include <vector>

namespace velkara::library {

class ReadyCallbacks {
 public:
  class Batch {
   public:
    Batch() = default;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() {
      for (std::function<void()>& callback : callbacks_) callback();
    }

    void Add(std::function<void()> callback) { callbacks_.push_back(std::move(callback)); }

   private:
    friend class ReadyCallbacks;
    std::vector<std::function<void()>> callbacks_;
  };

  void Add(std::function<void()> callback) { callbacks_.push_back(std::move(callback)); }
  bool empty() const { return callbacks_.empty(); }

  // Hands every kept callback to `batch`.
  void MoveTo(Batch& batch) {
    if (callbacks_.empty()) return;
    if (batch.callbacks_.empty()) {
      batch.callbacks_.swap(callbacks_);
      return;
    }
    for (std::function<void()>& callback : callbacks_) batch.Add(std::move(callback));
    callbacks_.clear();
  }

 private:
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_CORE_READY_CALLBACKS_H_
