#include "graphs/executors/internal/block_queue.h"

#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace velkara::graphs::executor_internal {
namespace {

// Items leave in the order they came, across blocks, and the queue keeps no share of an item once
// it has left or was cleared: the slots it reuses hold nothing.
TEST(BlockQueueTest, KeepsOrderAndHoldsNothingOfItemsThatLeft) {
  BlockQueue<std::shared_ptr<int>, 4> queue;
  std::vector<std::weak_ptr<int>> made;
  int next = 0;
  int expected = 0;
  // Pushes `push` items, then pops `pop`, each round leaving the head elsewhere in its block.
  const int rounds[][2] = {{5, 3}, {7, 6}, {20, 10}, {4, 17}, {9, 0}};
  for (const auto& [push, pop] : rounds) {
    for (int i = 0; i < push; ++i) {
      auto item = std::make_shared<int>(next++);
      made.push_back(item);
      queue.PushBack(std::move(item));
    }
    for (int i = 0; i < pop; ++i) {
      std::shared_ptr<int> out = std::make_shared<int>(-1);
      queue.PopFront(out);
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(*out, expected++);
      EXPECT_EQ(out.use_count(), 1) << *out;
    }
    EXPECT_EQ(queue.size(), static_cast<size_t>(next - expected));
  }
  for (int i = 0; i < expected; ++i) EXPECT_TRUE(made[i].expired()) << i;

  std::shared_ptr<int>& filled = queue.EmplaceBack();
  EXPECT_EQ(filled, nullptr);
  filled = std::make_shared<int>(next++);
  made.push_back(filled);
  queue.Clear();
  EXPECT_TRUE(queue.empty());
  for (const std::weak_ptr<int>& item : made) EXPECT_TRUE(item.expired());

  // A queue swapped away keeps its order.
  BlockQueue<std::shared_ptr<int>, 4> other;
  for (int i = 0; i < 6; ++i) queue.PushBack(std::make_shared<int>(i));
  other.Swap(queue);
  EXPECT_TRUE(queue.empty());
  for (int i = 0; i < 6; ++i) {
    std::shared_ptr<int> out;
    other.PopFront(out);
    EXPECT_EQ(*out, i);
  }
}

// Counts the items that exist, in slots or outside: the slots of every block the queue keeps.
struct Counted {
  static inline int live = 0;
  Counted() { ++live; }
  Counted(const Counted&) { ++live; }
  Counted(Counted&&) noexcept { ++live; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) = default;
  ~Counted() { --live; }
};

// A queue that grew to a burst gives its blocks back as they drain: once read to its end it keeps
// the block in use and one spare, whatever the burst's size, and reuses them for the next burst.
TEST(BlockQueueTest, GivesDrainedBlocksBack) {
  constexpr size_t kBlock = 8;
  {
    BlockQueue<Counted, kBlock> queue;
    EXPECT_EQ(Counted::live, 0) << "an empty queue allocates nothing";
    for (int round = 0; round < 3; ++round) {
      for (size_t i = 0; i < 100 * kBlock + 3; ++i) queue.PushBack(Counted());
      EXPECT_GE(Counted::live, static_cast<int>(100 * kBlock));
      Counted out;
      while (!queue.empty()) queue.PopFront(out);
      EXPECT_LE(Counted::live, static_cast<int>(2 * kBlock) + 1) << round;
    }
  }
  EXPECT_EQ(Counted::live, 0);
}

}  // namespace
}  // namespace velkara::graphs::executor_internal
