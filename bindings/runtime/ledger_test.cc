#include "bindings/runtime/ledger.h"

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace velkara::bindings {
namespace {

constexpr Kind kVector{1, 1, "vector"};
constexpr Kind kStatus{2, 2, "status"};
constexpr Kind kData{3, 3, "data"};
constexpr std::uint16_t kTextBases[] = {3};
constexpr Kind kText{4, 3, "text", kTextBases, 1};  // a data value, of the data family
constexpr Kind kJson{5, 3, "json", kTextBases, 1};

TEST(LedgerTest, ReleasesARecordedHandleOnceAndOnlyUnderItsOwnFamily) {
  auto object = std::make_unique<int>(1);
  Ledger::Own(object.get(), kVector);
  EXPECT_FALSE(Ledger::Release(object.get(), kStatus));
  EXPECT_EQ(Ledger::Recorded(object.get()), &kVector);
  EXPECT_TRUE(Ledger::Release(object.get(), kVector));
  EXPECT_FALSE(Ledger::Release(object.get(), kVector));
  EXPECT_EQ(Ledger::Recorded(object.get()), nullptr);
  Ledger::Own(object.get(), kText);
  EXPECT_TRUE(Ledger::Release(object.get(), kJson));
}

TEST(LedgerTest, AcceptsUnrecordedViewsAndAKindAsItsBasesOnly) {
  auto view = std::make_unique<int>(1);
  auto text = std::make_unique<int>(2);
  Ledger::Own(text.get(), kText);
  EXPECT_EQ(Ledger::Foreign(view.get(), kStatus), nullptr);
  EXPECT_EQ(Ledger::Foreign(text.get(), kData), nullptr);
  EXPECT_EQ(Ledger::Foreign(text.get(), kVector), &kText);
  EXPECT_EQ(Ledger::Foreign(text.get(), kJson), &kText);  // a sister kind, not a base
  EXPECT_TRUE(Ledger::Release(text.get(), kText));
}

TEST(LedgerTest, AnAnswerCachedForAViewDoesNotVouchForANewHandleAtItsAddress) {
  auto view = std::make_unique<int>(1);
  ASSERT_EQ(Ledger::Foreign(view.get(), kStatus), nullptr);
  Ledger::Own(view.get(), kVector);  // As if the view's storage now held a new vector.
  EXPECT_EQ(Ledger::Foreign(view.get(), kStatus), &kVector);
  EXPECT_TRUE(Ledger::Release(view.get(), kVector));
}

TEST(LedgerTest, ACachedAnswerEndsWithTheNextRelease) {
  auto object = std::make_unique<int>(1);
  Ledger::Own(object.get(), kVector);
  // Checked twice: the second answer comes from this thread's cache.
  ASSERT_EQ(Ledger::Foreign(object.get(), kVector), nullptr);
  ASSERT_EQ(Ledger::Foreign(object.get(), kVector), nullptr);
  EXPECT_EQ(Ledger::Foreign(object.get(), kStatus), &kVector);
  ASSERT_TRUE(Ledger::Release(object.get(), kVector));
  Ledger::Own(object.get(), kStatus);
  EXPECT_EQ(Ledger::Foreign(object.get(), kVector), &kStatus);
  // Released on another thread and recorded again here: the cached answer is dropped too.
  ASSERT_EQ(Ledger::Foreign(object.get(), kStatus), nullptr);
  std::thread([&] { ASSERT_TRUE(Ledger::Release(object.get(), kStatus)); }).join();
  Ledger::Own(object.get(), kVector);
  EXPECT_EQ(Ledger::Foreign(object.get(), kStatus), &kVector);
  ASSERT_TRUE(Ledger::Release(object.get(), kVector));
}

TEST(LedgerTest, ThreadsRecordCheckAndReleaseTheirOwnHandles) {
  constexpr int kThreads = 4;
  constexpr int kHandles = 500;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      std::vector<std::unique_ptr<int>> objects;
      for (int i = 0; i < kHandles; ++i) {
        objects.push_back(std::make_unique<int>(i));
        Ledger::Own(objects.back().get(), kVector);
      }
      for (auto& object : objects) {
        if (Ledger::Foreign(object.get(), kVector) != nullptr) ++failures[t];
        if (Ledger::Foreign(object.get(), kStatus) != &kVector) ++failures[t];
        if (!Ledger::Release(object.get(), kVector)) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace velkara::bindings
