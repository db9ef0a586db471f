#include "library/common/recycled_block_allocator.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "library/common/sanitizers.h"
#include "library/common/thread_teardown_for_testing.h"
#include "tests/support/heap_in_use.h"

namespace velkara::library {
namespace {

struct SmallPair {
  SmallPair(std::shared_ptr<int> first, std::string second)
      : first(std::move(first)), second(std::move(second)) {}
  std::shared_ptr<int> first;
  std::string second;
};

struct LargeRecord {
  std::array<uint64_t, 64> words{};
};

TEST(RecycledBlockAllocatorTest, SharedObjectsKeepTheirValuesAndReuseFreedBlocks) {
  auto first = std::allocate_shared<SmallPair>(RecycledBlockAllocator<SmallPair>(),
                                               std::make_shared<int>(7), "a text past SSO size");
  EXPECT_EQ(*first->first, 7);
  EXPECT_EQ(first->second, "a text past SSO size");
  const void* freed = first.get();
  first.reset();
  auto second = std::allocate_shared<SmallPair>(RecycledBlockAllocator<SmallPair>(), nullptr, "b");
  EXPECT_EQ(second->second, "b");
  if (recycled_block_internal::KeepsBlocks()) {
    EXPECT_EQ(second.get(), freed);
  }
}

TEST(RecycledBlockAllocatorTest, LargeObjectsAndArraysUseTheOrdinaryAllocator) {
  RecycledBlockAllocator<LargeRecord> large;
  LargeRecord* record = large.allocate(1);
  record->words.back() = 3;
  large.deallocate(record, 1);

  RecycledBlockAllocator<int> ints;
  std::vector<int, RecycledBlockAllocator<int>> values(ints);
  for (int i = 0; i < 1000; ++i) values.push_back(i);
  EXPECT_EQ(values[999], 999);
}

TEST(RecycledBlockAllocatorTest, BlocksFreedOnOtherThreadsServeThoseThreads) {
  constexpr int kObjects = 1000;  // More than a thread keeps: the rest go back to the allocator.
  std::vector<std::shared_ptr<SmallPair>> made;
  for (int i = 0; i < kObjects; ++i) {
    made.push_back(std::allocate_shared<SmallPair>(RecycledBlockAllocator<SmallPair>(),
                                                   std::make_shared<int>(i), std::to_string(i)));
  }
  std::thread freeing([&made] {
    made.clear();
    // The blocks this thread kept serve it again, and go back when it ends.
    auto again = std::allocate_shared<SmallPair>(RecycledBlockAllocator<SmallPair>(),
                                                 std::make_shared<int>(1), "again");
    EXPECT_EQ(*again->first, 1);
  });
  freeing.join();
  EXPECT_TRUE(made.empty());
}

using recycled_block_internal::AllocateBlock;
using recycled_block_internal::FreeBlock;
using recycled_block_internal::kBatchBlocks;
using recycled_block_internal::kBlockSize;

using ::velkara::testing::HeapInUse;

// Where a short thread meets its first block.
enum class FirstBlock {
  kTaken,  // It makes one, from a batch of the depot, and hands it to another thread.
  kFreed,  // It frees one that another thread made.
};

struct EndCase {
  const char* name;
  FirstBlock first;
  // Null: during the thread's life; else at this step of its end, in its own clean-ups.
  const TeardownStep* step;
};

// Runs `rounds` short threads on a thread of its own, each meeting its first block as `end_case`
// says, and returns the heap they leave behind, per thread. Where the threads take blocks, the
// feeding thread puts exactly one batch into the depot before each (it frees a batch's worth of
// blocks, the one handed to it among them), so that each round starts as the one before.
double HeapLeftPerThread(const EndCase& end_case, int rounds) {
  const bool taken = end_case.first == FirstBlock::kTaken;
  double per_thread = 0;
  std::thread feeding([&] {
    void* handed = nullptr;
    auto first_block = [&] {
      if (taken) {
        handed = AllocateBlock();
      } else {
        FreeBlock(::operator new(kBlockSize));
      }
    };
    auto feed = [&] {
      // The feeding thread's list grows to twice a batch, and hands one to the depot.
      size_t fresh = kBatchBlocks;
      if (handed != nullptr) {
        FreeBlock(std::exchange(handed, nullptr));
        --fresh;
      }
      for (size_t i = 0; i < fresh; ++i) FreeBlock(::operator new(kBlockSize));
    };
    auto one_thread = [&] {
      if (end_case.step == nullptr) {
        std::thread(first_block).join();
      } else {
        RunInThreadTeardown(
            *end_case.step, [] {}, first_block);
      }
      if (taken) feed();
    };
    if (taken) {
      // The feeding thread's list at one batch; the warm-up round below fills the depot.
      for (size_t i = 0; i < kBatchBlocks; ++i) FreeBlock(::operator new(kBlockSize));
    }
    one_thread();
    const size_t before = HeapInUse();
    for (int i = 0; i < rounds; ++i) one_thread();
    per_thread = (static_cast<double>(HeapInUse()) - static_cast<double>(before)) / rounds;
  });
  feeding.join();
  return per_thread;
}

// A thread gives its blocks back when it ends, whether its first block was taken from the depot or
// freed, during its life or in its own clean-ups at any step of its end. Before, a thread that only
// took blocks left the rest of its batch behind (31 blocks), and one whose first free came in a key
// destructor left its blocks too.
TEST(RecycledBlockAllocatorTest, AnEndedThreadLeavesNoBlocksBehind) {
  std::vector<EndCase> cases;
  for (FirstBlock first : {FirstBlock::kTaken, FirstBlock::kFreed}) {
    const char* name = first == FirstBlock::kTaken ? "taken" : "freed";
    cases.push_back({name, first, nullptr});
    for (const TeardownStep& step : kTeardownSteps) cases.push_back({name, first, &step});
  }
  const int rounds = SanitizerScaledRounds(200);
  for (const EndCase& end_case : cases) {
    SCOPED_TRACE(::testing::Message() << "first block " << end_case.name << ", "
                                      << (end_case.step ? end_case.step->name : "during its life"));
    const double per_thread = HeapLeftPerThread(end_case, rounds);
    // Without kept blocks there is nothing to give back, and the sanitizers' allocators are not
    // the one mallinfo2 describes: the rounds still run every path.
    if (!recycled_block_internal::KeepsBlocks() || kThreadSanitizer) continue;
    EXPECT_LE(per_thread, 16.0) << "bytes of heap left per ended thread";
  }
}

}  // namespace
}  // namespace velkara::library
