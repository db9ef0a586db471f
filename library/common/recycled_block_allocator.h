#ifndef VELKARA_LIBRARY_COMMON_RECYCLED_BLOCK_ALLOCATOR_H_
#define VELKARA_LIBRARY_COMMON_RECYCLED_BLOCK_ALLOCATOR_H_

// `RecycledBlockAllocator<T>` serves single small objects from blocks that each thread keeps after
// freeing them, for objects made and freed at a high rate on few threads (the engine's per-node
// value pairs and per-execution control blocks). Objects that are freed on one thread and made on
// another would otherwise take the allocator's shared path on every free; a block freed here goes
// to the freeing thread's own list and serves that thread's next request.
//
// Blocks often flow one way, made on one thread and freed on another, so a thread that has kept
// `2 * kBatchBlocks` hands `kBatchBlocks` of them to a process-wide depot, and a thread without a
// block takes a batch from there: one lock per batch rather than per block. The depot keeps at most
// `kMaxDepotBatches` batches and the rest go back to the ordinary allocator. A thread gives back
// what it keeps when it ends (a whole batch to the depot, the rest to the ordinary allocator),
// whether its first block was made or freed, also in one of its own thread-end clean-ups
// (`ThreadEnd` says when that is too late). Requests for more than one object, or for objects
// larger than `kBlockSize`, go to the ordinary allocator. Under AddressSanitizer no block is kept,
// so that a use after free is still reported.
//
// Example:
//   auto pair = std::allocate_shared<Pair>(RecycledBlockAllocator<Pair>(), a, b);
//
// Thread-safety: any thread may allocate and free; a block may be freed on another thread than the
// one that made it.

#include <cstddef>
#include <new>

namespace velkara::library {

namespace recycled_block_internal {

inline constexpr size_t kBlockSize = 96;
inline constexpr size_t kBatchBlocks = 32;
inline constexpr size_t kMaxDepotBatches = 64;

// False where no block is kept (under AddressSanitizer).
bool KeepsBlocks();
// A block of `kBlockSize` bytes, from this thread's list or from the ordinary allocator.
void* AllocateBlock();
// Keeps `block` (from `AllocateBlock`) for this thread, or frees it when the list is full.
void FreeBlock(void* block) noexcept;

}  // namespace recycled_block_internal

template <typename T>
class RecycledBlockAllocator {
 public:
  using value_type = T;

  RecycledBlockAllocator() noexcept = default;
  template <typename U>
  RecycledBlockAllocator(const RecycledBlockAllocator<U>&) noexcept {}  // NOLINT: rebinding.

  T* allocate(size_t n) {
    if (Recycles(n)) return static_cast<T*>(recycled_block_internal::AllocateBlock());
    return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{alignof(T)}));
  }

  void deallocate(T* object, size_t n) noexcept {
    if (Recycles(n)) {
      recycled_block_internal::FreeBlock(object);
      return;
    }
    ::operator delete (object, n * sizeof(T), std::align_val_t{alignof(T)});
  }

  template <typename U>
  bool operator==(const RecycledBlockAllocator<U>&) const noexcept {
    return true;
  }

 private:
  static constexpr bool Recycles(size_t n) {
    return n == 1 && sizeof(T) <= recycled_block_internal::kBlockSize &&
           alignof(T) <= alignof(std::max_align_t);
  }
};

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_COMMON_RECYCLED_BLOCK_ALLOCATOR_H_
