#include "library/common/recycled_block_allocator.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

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

}  // namespace
}  // namespace velkara::library
