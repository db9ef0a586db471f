#include "graphs/executors/internal/ring_queue.h"

#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace velkara::graphs::executor_internal {
namespace {

// Items leave in the order they came, across wrap-arounds and growth, and the queue keeps no share
// of an item once it has left or was cleared: the slots it reuses hold nothing.
TEST(RingQueueTest, KeepsOrderAndHoldsNothingOfItemsThatLeft) {
  RingQueue<std::shared_ptr<int>> queue;
  std::vector<std::weak_ptr<int>> made;
  int next = 0;
  int expected = 0;
  // Pushes `push` items, then pops `pop`, each round leaving the head further along the ring.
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
}

}  // namespace
}  // namespace velkara::graphs::executor_internal
