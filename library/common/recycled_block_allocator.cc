#include "library/common/recycled_block_allocator.h"

#include <cstddef>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "library/common/sanitizers.h"
#include "library/common/thread_end.h"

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

// Trivially destructible, so that it stays usable while the thread ends, in its thread-local
// destructors and in its pthread key destructors alike.
struct BlockList {
  FreeBlockLink* head = nullptr;
  size_t count = 0;
  // The thread's clean-up is armed: it gives the list back when the thread ends, whichever of the
  // thread's own clean-ups took or freed the blocks.
  bool armed = false;
  // The clean-up has run: the thread keeps no more blocks, and a block freed now goes straight to
  // the ordinary allocator.
  bool closed = false;
};

thread_local constinit BlockList block_list;

// Gives the ending thread's blocks back: a whole batch to the depot, for the threads still running,
// and the rest to the ordinary allocator.
void ReturnBlockList() {
  BlockList& list = block_list;
  list.closed = true;
  FreeBlockLink* head = std::exchange(list.head, nullptr);
  const size_t count = std::exchange(list.count, 0);
  if (count >= kBatchBlocks) {
    FreeBlockLink* last_in_batch = head;
    for (size_t i = 1; i < kBatchBlocks; ++i) last_in_batch = last_in_batch->next;
    FreeBlockLink* rest = last_in_batch->next;
    last_in_batch->next = nullptr;
    TheDepot().Put(head);
    head = rest;
  }
  FreeChain(head);
}

// Leaked on purpose: threads end at any time, also during the process's exit. A C++ thread-local
// with a destructor would not serve: made first when the thread's thread-local destructors have
// run (a host's clean-up that ends an execution), its destructor never runs and the list is lost.
const ThreadEnd& Ending() {
  static const ThreadEnd* const ending = new ThreadEnd(&ReturnBlockList);
  return *ending;
}

// Made as the library loads, before a host thread can fork: a child forked while another thread
// made it would wait for ever for that making to end.
[[maybe_unused]] const ThreadEnd& made_at_load = Ending();

// True when the thread may keep blocks: its clean-up is armed (armed here if it is not yet).
bool MayKeep(BlockList& list) {
  if (!kKeepBlocks || list.closed) return false;
  if (!list.armed) list.armed = Ending().Arm();
  return list.armed;
}

}  // namespace

bool KeepsBlocks() { return kKeepBlocks; }

void* AllocateBlock() {
  BlockList& list = block_list;
  if (list.head == nullptr && MayKeep(list)) {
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
  if (!MayKeep(list)) {
    ::operator delete(block, kBlockSize);
    return;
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
