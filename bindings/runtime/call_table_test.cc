#include "bindings/runtime/call_table.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace velkara::bindings {
namespace {

// Many calls in flight at once, more than ids that share no place: each id draws the next number,
// reaches its own context from any thread, and leaves the table once.
TEST(CallTableTest, EveryCallInFlightKeepsItsOwnContextUntilItCloses) {
  constexpr int kCalls = 300;
  auto table = std::make_unique<CallTable<int>>();
  for (int i = 0; i < kCalls; ++i) ASSERT_EQ(table->Open(i * 10), i);
  std::thread([&] {
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_TRUE(table->With(i, [&](int& context) { context += 1; }));
    }
  }).join();
  // Closed in an order that frees entries both before and after the ids parked beside them.
  for (int i = kCalls - 1; i >= 0; i -= 2)
    EXPECT_EQ(table->Close(i), std::optional<int>(i * 10 + 1));
  for (int i = 0; i < kCalls; i += 2) EXPECT_EQ(table->Close(i), std::optional<int>(i * 10 + 1));
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_FALSE(table->With(i, [](int&) { ADD_FAILURE() << "a closed call's context"; }));
    EXPECT_EQ(table->Close(i), std::nullopt);
  }
  EXPECT_EQ(table->Open(0), kCalls);
  EXPECT_EQ(table->Close(kCalls), std::optional<int>(0));
}

// Calls opened, answered and closed on several threads at once: no context is lost or mixed.
TEST(CallTableTest, ConcurrentCallsEachFindTheirOwnContext) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  auto table = std::make_unique<CallTable<std::int64_t>>();
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::int64_t mine = t * 1'000'000 + round;
        const std::int32_t id = table->Open(mine);
        std::int64_t seen = -1;
        if (!table->With(id, [&](std::int64_t& context) { seen = context; }) || seen != mine) {
          ++failures[t];
        }
        if (table->Close(id) != std::optional<std::int64_t>(mine)) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace velkara::bindings
