#ifndef VELKARA_GRAPHS_EXECUTORS_INTERNAL_BLOCK_QUEUE_H_
#define VELKARA_GRAPHS_EXECUTORS_INTERNAL_BLOCK_QUEUE_H_

// A first-in first-out queue in a chain of fixed-size blocks. It grows by linking one more block,
// never by copying what it holds, so an owner that guards it with a lock never holds that lock
// for longer than one block takes to make; and it gives a drained block back at once, keeping only
// the block in use and one spare, so a burst leaves no memory behind once it has been read. An
// empty queue allocates nothing, and a queue whose work in flight fits in the blocks it keeps
// allocates nothing either.
//
// Every slot of a block always holds an item: one is moved into its slot and out of it by
// assignment, and the slot keeps the moved-from item, so nothing is made or destroyed on the way.
// `T` must hold nothing once moved from, as a shared pointer does: a slot then holds nothing once
// its item has left, and neither does a kept block.
//
// Example:
//   BlockQueue<Task, 128> queue;
//   queue.PushBack(std::move(task));
//   Task next;
//   queue.PopFront(next);
//
// Thread-safety: none; its owner guards it.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "glog/logging.h"

namespace velkara::graphs::executor_internal {

template <typename T, size_t kBlockItems>
class BlockQueue {
  static_assert(kBlockItems > 0);

 public:
  using value_type = T;

  BlockQueue() = default;
  BlockQueue(const BlockQueue&) = delete;
  BlockQueue& operator=(const BlockQueue&) = delete;
  ~BlockQueue() {
    while (head_block_ != nullptr) delete std::exchange(head_block_, head_block_->next);
    delete spare_;
  }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  template <typename U>
  ABSL_ATTRIBUTE_ALWAYS_INLINE void PushBack(U&& item) {
    EmplaceBack() = std::forward<U>(item);
  }

  // Appends an item and returns it, for a caller that fills it in place: an item moved from, which
  // holds nothing (plain members keep the values they had).
  ABSL_ATTRIBUTE_ALWAYS_INLINE T& EmplaceBack() {
    if (ABSL_PREDICT_FALSE(tail_ == kBlockItems)) AddBlock();
    ++size_;
    return tail_block_->items[tail_++];
  }

  // Moves the oldest item into `out`, replacing what `out` held. The queue must not be empty.
  void PopFront(std::optional<T>& out) {
    CHECK(size_ > 0) << "Empty queue";
    out.emplace(std::move(head_block_->items[head_]));
    Advance();
  }

  // Moves the oldest item into `out` by assignment, so that `out` keeps its place. The queue must
  // not be empty.
  // Inlined: a worker takes every task that goes through the queue this way.
  ABSL_ATTRIBUTE_ALWAYS_INLINE void PopFront(T& out) {
    CHECK(size_ > 0) << "Empty queue";
    out = std::move(head_block_->items[head_]);
    Advance();
  }

  // Drops every item, keeping one block.
  void Clear() {
    while (size_ > 0) {
      head_block_->items[head_] = T();
      Advance();
    }
  }

  void Swap(BlockQueue& other) {
    std::swap(head_block_, other.head_block_);
    std::swap(tail_block_, other.tail_block_);
    std::swap(spare_, other.spare_);
    std::swap(head_, other.head_);
    std::swap(tail_, other.tail_);
    std::swap(size_, other.size_);
  }

 private:
  struct Block {
    std::array<T, kBlockItems> items{};
    Block* next = nullptr;
  };

  ABSL_ATTRIBUTE_ALWAYS_INLINE void Advance() {
    --size_;
    if (ABSL_PREDICT_FALSE(++head_ == kBlockItems || size_ == 0)) NextHead();
  }

  // Links a block behind the last one: the spare when there is one, else a new block.
  ABSL_ATTRIBUTE_NOINLINE void AddBlock() {
    Block* block = spare_ != nullptr ? std::exchange(spare_, nullptr) : new Block();
    if (tail_block_ == nullptr) {
      head_block_ = block;
      head_ = 0;
    } else {
      tail_block_->next = block;
    }
    tail_block_ = block;
    tail_ = 0;
  }

  // After the head block was read to its end, or the queue drained: a drained queue starts its
  // block again from the front, and a block read to its end becomes the spare or is freed. Its
  // slots hold only moved-from items.
  ABSL_ATTRIBUTE_NOINLINE void NextHead() {
    if (size_ == 0) {
      // The head block is the tail block: everything behind `tail_` is unused.
      head_ = 0;
      tail_ = 0;
      return;
    }
    Block* done = std::exchange(head_block_, head_block_->next);
    head_ = 0;
    done->next = nullptr;
    if (spare_ == nullptr) {
      spare_ = done;
    } else {
      delete done;
    }
  }

  Block* head_block_ = nullptr;
  Block* tail_block_ = nullptr;
  Block* spare_ = nullptr;
  // The next item to read in `head_block_`, and the next slot to fill in `tail_block_` (full when
  // there is no block yet).
  size_t head_ = 0;
  size_t tail_ = kBlockItems;
  size_t size_ = 0;
};

}  // namespace velkara::graphs::executor_internal

#endif  // VELKARA_GRAPHS_EXECUTORS_INTERNAL_BLOCK_QUEUE_H_
