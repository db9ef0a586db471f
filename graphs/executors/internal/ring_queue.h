#ifndef VELKARA_GRAPHS_EXECUTORS_INTERNAL_RING_QUEUE_H_
#define VELKARA_GRAPHS_EXECUTORS_INTERNAL_RING_QUEUE_H_

// A first-in first-out queue in one ring buffer that doubles when full: an empty queue allocates
// nothing, and queueing allocates nothing once the queue has grown to the work in flight. Every
// slot always holds an item: one is moved into its slot and out of it by assignment, and the slot
// keeps the moved-from item, so nothing is made or destroyed on the way. `T` must hold nothing once
// moved from, as a shared pointer does: a slot then holds nothing once its item has left.
//
// Example:
//   RingQueue<Task> queue;
//   queue.PushBack(std::move(task));
//   Task next;
//   queue.PopFront(next);
//
// Thread-safety: none; its owner guards it.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "absl/base/attributes.h"
#include "glog/logging.h"

namespace velkara::graphs::executor_internal {

template <typename T>
class RingQueue {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  template <typename U>
  void PushBack(U&& item) {
    if (size_ == slots_.size()) Grow();
    slots_[(head_ + size_) & (slots_.size() - 1)] = std::forward<U>(item);
    ++size_;
  }

  // Appends an item and returns it, for a caller that fills it in place: an item moved from, which
  // holds nothing (plain members keep the values they had).
  T& EmplaceBack() {
    if (size_ == slots_.size()) Grow();
    T& item = slots_[(head_ + size_) & (slots_.size() - 1)];
    ++size_;
    return item;
  }

  // Moves the oldest item into `out`, replacing what `out` held. The queue must not be empty.
  void PopFront(std::optional<T>& out) {
    CHECK(size_ > 0) << "Empty task queue";
    out.emplace(std::move(slots_[head_]));
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
  }

  // Moves the oldest item into `out` by assignment, so that `out` keeps its place. The queue must
  // not be empty.
  // Inlined: a worker takes every task that goes through the queue this way.
  ABSL_ATTRIBUTE_ALWAYS_INLINE void PopFront(T& out) {
    CHECK(size_ > 0) << "Empty task queue";
    out = std::move(slots_[head_]);
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
  }

  // Drops every item, keeping the slots.
  void Clear() {
    for (size_t i = 0; i < size_; ++i) slots_[(head_ + i) & (slots_.size() - 1)] = T();
    head_ = 0;
    size_ = 0;
  }

  void Swap(RingQueue& other) {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  void Grow() {
    std::vector<T> grown(slots_.empty() ? 8 : slots_.size() * 2);
    for (size_t i = 0; i < size_; ++i) {
      grown[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    }
    slots_.swap(grown);
    head_ = 0;
  }

  // A power of two in size.
  std::vector<T> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace velkara::graphs::executor_internal

#endif  // VELKARA_GRAPHS_EXECUTORS_INTERNAL_RING_QUEUE_H_
