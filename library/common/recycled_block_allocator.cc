#include "library/common/recycled_block_allocator.h"

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "library/common/sanitizers.h"

namespace velkara::library::recycled_block_internal {
namespace {

constexpr bool kKeepBlocks = !kAddressSanitizer;

struct FreeBlockLink {
  FreeBlockLink* next;
};

void FreeChain(FreeBlockLink* head) {
  while (head != nullptr) {
    FreeBlockLink* next = head->next;
    ::operator delete(head, kBlockSize);
    head = next;
  }
}

// Batches of `kBatchBlocks` linked blocks that threads pass on to each other.
class Depot {
 public:
  // Keeps `batch`, or frees it when the depot is full.
  void Put(FreeBlockLink* batch) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (batches_.size() < kMaxDepotBatches) {
        batches_.push_back(batch);
        return;
      }
    }
    FreeChain(batch);
  }

  // A batch, or null when none is kept.
  FreeBlockLink* Take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (batches_.empty()) return nullptr;
    FreeBlockLink* batch = batches_.back();
    batches_.pop_back();
    return batch;
  }

 private:
  std::mutex mu_;
  std::vector<FreeBlockLink*> batches_ ABSL_GUARDED_BY(mu_);
};

Depot& TheDepot() {
  // Never destroyed: threads may still free blocks while the process exits.
  static Depot* const depot = new Depot();
  return *depot;
}

// Trivially destructible, so that it stays usable while other thread-local objects are destroyed
// at thread exit: a block freed after `BlockListReaper` ran goes straight to the allocator.
struct BlockList {
  FreeBlockLink* head = nullptr;
  size_t count = 0;
  bool reaper_registered = false;
  bool closed = false;
};

thread_local constinit BlockList block_list;

// Frees the blocks the thread kept when it ends.
struct BlockListReaper {
  ~BlockListReaper() {
    FreeChain(block_list.head);
    block_list.head = nullptr;
    block_list.count = 0;
    block_list.closed = true;
  }
};

thread_local BlockListReaper block_list_reaper;

}  // namespace

bool KeepsBlocks() { return kKeepBlocks; }

void* AllocateBlock() {
  BlockList& list = block_list;
  if (list.head == nullptr && kKeepBlocks && !list.closed) {
    list.head = TheDepot().Take();
    if (list.head != nullptr) list.count = kBatchBlocks;
  }
  if (list.head != nullptr) {
    FreeBlockLink* block = list.head;
    list.head = block->next;
    --list.count;
    return block;
  }
  return ::operator new(kBlockSize);
}

void FreeBlock(void* block) noexcept {
  BlockList& list = block_list;
  if (!kKeepBlocks || list.closed) {
    ::operator delete(block, kBlockSize);
    return;
  }
  if (!list.reaper_registered) {
    // Using the reaper registers its destructor for this thread's exit.
    (void)&block_list_reaper;
    list.reaper_registered = true;
  }
  list.head = new (block) FreeBlockLink{list.head};
  if (++list.count < 2 * kBatchBlocks) return;
  // Full: the oldest half goes to the depot for threads that make more blocks than they free.
  FreeBlockLink* last_kept = list.head;
  for (size_t i = 1; i < kBatchBlocks; ++i) last_kept = last_kept->next;
  FreeBlockLink* batch = last_kept->next;
  last_kept->next = nullptr;
  list.count = kBatchBlocks;
  TheDepot().Put(batch);
}

}  // namespace velkara::library::recycled_block_internal
