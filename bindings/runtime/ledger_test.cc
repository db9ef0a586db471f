#include "bindings/runtime/ledger.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "library/common/sanitizers.h"
#include "library/common/thread_teardown_for_testing.h"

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

// A handle made during a call scope behaves as any other, whether it is freed within the call,
// kept past it, or reached from another thread while the call runs.
TEST(LedgerCallScopeTest, HandlesMadeInACallBehaveAsRecordedHandles) {
  struct Case {
    const char* name;
    int handles;  // More than a call's own records hold spill into the shared table.
    bool keep;    // Kept past the call, then released.
  };
  const Case kCases[] = {{"freed within the call", 3, false},
                         {"kept past the call", 3, true},
                         {"more than the call holds, freed", 20, false},
                         {"more than the call holds, kept", 20, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<int>> objects;
    for (int i = 0; i < c.handles; ++i) objects.push_back(std::make_unique<int>(i));
    {
      Ledger::CallScope call;
      for (auto& object : objects) Ledger::Own(object.get(), kText);
      for (auto& object : objects) {
        EXPECT_EQ(Ledger::Recorded(object.get()), &kText);
        EXPECT_EQ(Ledger::Foreign(object.get(), kData), nullptr);
        EXPECT_EQ(Ledger::Foreign(object.get(), kVector), &kText);
        EXPECT_FALSE(Ledger::Release(object.get(), kStatus));
      }
      if (!c.keep) {
        for (auto& object : objects) {
          EXPECT_TRUE(Ledger::Release(object.get(), kJson));
          EXPECT_FALSE(Ledger::Release(object.get(), kText));
          EXPECT_EQ(Ledger::Recorded(object.get()), nullptr);
        }
      }
    }
    for (auto& object : objects) {
      EXPECT_EQ(Ledger::Recorded(object.get()), c.keep ? &kText : nullptr);
      EXPECT_EQ(Ledger::Release(object.get(), kText), c.keep);
      EXPECT_FALSE(Ledger::Release(object.get(), kText));
    }
  }
}

TEST(LedgerCallScopeTest, AnotherThreadFindsAndReleasesAHandleOfARunningCall) {
  auto kept = std::make_unique<int>(1);
  auto freed = std::make_unique<int>(2);
  {
    Ledger::CallScope outer;
    {
      Ledger::CallScope nested;  // Only the outermost scope ends the call's records.
      Ledger::Own(kept.get(), kVector);
      Ledger::Own(freed.get(), kStatus);
    }
    std::thread([&] {
      EXPECT_EQ(Ledger::Recorded(kept.get()), &kVector);
      EXPECT_EQ(Ledger::Foreign(kept.get(), kStatus), &kVector);
      EXPECT_TRUE(Ledger::Release(freed.get(), kStatus));
    }).join();
    EXPECT_FALSE(Ledger::Release(freed.get(), kStatus));
    EXPECT_EQ(Ledger::Recorded(kept.get()), &kVector);
  }
  std::thread([&] { EXPECT_TRUE(Ledger::Release(kept.get(), kVector)); }).join();
  EXPECT_EQ(Ledger::Recorded(kept.get()), nullptr);
}

// A thread's call records outlive the thread and serve the next thread that makes handles in a
// call: what the ended thread's calls kept, freed or left to others stays as it was.
TEST(LedgerCallScopeTest, RecordsOfAnEndedThreadServeTheNextThread) {
  auto kept = std::make_unique<int>(1);
  auto freed = std::make_unique<int>(2);
  std::thread([&] {
    Ledger::CallScope call;
    Ledger::Own(kept.get(), kVector);
    Ledger::Own(freed.get(), kStatus);
    ASSERT_TRUE(Ledger::Release(freed.get(), kStatus));
  }).join();
  std::thread([&] {
    auto mine = std::make_unique<int>(3);
    Ledger::CallScope call;
    Ledger::Own(mine.get(), kStatus);
    EXPECT_EQ(Ledger::Recorded(kept.get()), &kVector);
    EXPECT_EQ(Ledger::Recorded(freed.get()), nullptr);
    EXPECT_FALSE(Ledger::Release(freed.get(), kStatus));
    EXPECT_TRUE(Ledger::Release(mine.get(), kStatus));
  }).join();
  EXPECT_TRUE(Ledger::Release(kept.get(), kVector));
  EXPECT_FALSE(Ledger::Release(kept.get(), kVector));
}

// Calls on several threads at once, each releasing its own handles and half of another thread's
// while both calls run: every handle is released exactly once.
TEST(LedgerCallScopeTest, ConcurrentCallsReleaseEachHandleOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  constexpr int kPerCall = 4;
  std::vector<std::vector<std::unique_ptr<int>>> objects(kThreads);
  for (auto& own : objects) {
    for (int i = 0; i < kPerCall; ++i) own.push_back(std::make_unique<int>(i));
  }
  std::atomic<int> released{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        Ledger::CallScope call;
        for (auto& object : objects[t]) Ledger::Own(object.get(), kVector);
        // Another thread's handles: released by whichever of the two gets there first.
        for (auto& object : objects[(t + 1) % kThreads]) {
          if (Ledger::Release(object.get(), kVector)) released.fetch_add(1);
        }
        for (auto& object : objects[t]) {
          if (Ledger::Release(object.get(), kVector)) released.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // A handle not released by the end of its call moved to the shared table.
  for (auto& own : objects) {
    for (auto& object : own) {
      if (Ledger::Release(object.get(), kVector)) released.fetch_add(1);
    }
  }
  EXPECT_EQ(released.load(), kThreads * kRounds * kPerCall);
}

// A thread whose call records are claimed by a call in one of its own clean-ups as it ends, whether
// it made handles in a call earlier in its life or not: its records go back for the next thread,
// and the handle it kept stays the host's.
TEST(LedgerCallScopeTest, AThreadsRecordsGoBackWhenItsCallComesAsItEnds) {
  for (const library::TeardownStep& step : library::kTeardownSteps) {
    for (const bool called_earlier : {false, true}) {
      SCOPED_TRACE(std::string(step.name) + (called_earlier ? ", a call earlier" : ""));
      auto kept = std::make_unique<int>(1);
      auto freed = std::make_unique<int>(2);
      const ledger_internal::CallRecordCount before = ledger_internal::CountCallRecords();
      bool recorded_in_call = false;
      library::RunInThreadTeardown(
          step,
          [&] {
            if (!called_earlier) return;
            Ledger::CallScope call;
            Ledger::Own(freed.get(), kStatus);
            ASSERT_TRUE(Ledger::Release(freed.get(), kStatus));
          },
          [&] {
            Ledger::CallScope call;
            Ledger::Own(kept.get(), kVector);
            Ledger::Own(freed.get(), kStatus);
            recorded_in_call = ledger_internal::call_frame.records != nullptr;
            EXPECT_TRUE(Ledger::Release(freed.get(), kStatus));
          });
      // Without an earlier call the thread's first records are claimed as it ends.
      if (!called_earlier) EXPECT_TRUE(recorded_in_call);
      const ledger_internal::CallRecordCount after = ledger_internal::CountCallRecords();
      // As many records in use as before: the thread gave back what it claimed.
      EXPECT_EQ(after.made - after.free, before.made - before.free);
      EXPECT_TRUE(Ledger::Release(kept.get(), kVector));
      EXPECT_FALSE(Ledger::Release(freed.get(), kStatus));
    }
  }
}

// An object whose address falls in the same shard of the shared table as `near`'s.
std::unique_ptr<int> InShardOf(const void* near, std::vector<std::unique_ptr<int>>& others) {
  for (;;) {
    auto object = std::make_unique<int>(0);
    if (ledger_internal::ShardIndex(object.get()) == ledger_internal::ShardIndex(near)) {
      return object;
    }
    others.push_back(std::move(object));
  }
}

// A child made by fork while other threads hold the ledger's locks by turns (records and releases
// in one shard of the shared table, call records claimed and given back by threads that start and
// end) records and releases handles: it finds every lock free.
TEST(LedgerForkTest, AChildOfForkUsesTheLedgerWhileOtherThreadsUseIt) {
  constexpr int kForks = SanitizerScaledRounds(100);
  // A generous guard: a child that has not answered by then waits for a lock no thread holds.
  constexpr int kChildGuardMs = 20000;
  std::vector<std::unique_ptr<int>> unused;
  const auto first = std::make_unique<int>(0);
  std::vector<std::unique_ptr<int>> hammered;
  for (int i = 0; i < 2; ++i) hammered.push_back(InShardOf(first.get(), unused));
  const std::unique_ptr<int> in_call = InShardOf(first.get(), unused);
  const std::unique_ptr<int> shared = InShardOf(first.get(), unused);

  std::atomic<bool> stop{false};
  std::vector<std::thread> hammers;
  for (auto& object : hammered) {
    hammers.emplace_back([&stop, handle = object.get()] {
      while (!stop.load(std::memory_order_relaxed)) {
        Ledger::Own(handle, kVector);
        Ledger::Release(handle, kVector);
      }
    });
  }
  hammers.emplace_back([&stop] {
    while (!stop.load(std::memory_order_relaxed)) {
      std::thread([] {
        auto mine = std::make_unique<int>(0);
        Ledger::CallScope call;
        Ledger::Own(mine.get(), kVector);
        Ledger::Release(mine.get(), kVector);
      }).join();
    }
  });

  for (int round = 0; round < kForks; ++round) {
    bool answered = false;
    // A new thread forks: the child's one thread has no call records yet and claims some.
    std::thread([&] {
      int answer[2];
      ASSERT_EQ(pipe(answer), 0);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        {
          Ledger::CallScope call;
          Ledger::Own(in_call.get(), kVector);
          Ledger::Release(in_call.get(), kVector);
        }
        Ledger::Own(shared.get(), kStatus);
        const bool released = Ledger::Release(shared.get(), kStatus);
        const char byte = released ? 'y' : 'n';
        _exit(write(answer[1], &byte, 1) == 1 ? 0 : 1);
      }
      close(answer[1]);
      pollfd wait_for{answer[0], POLLIN, 0};
      char byte = 0;
      if (poll(&wait_for, 1, kChildGuardMs) == 1 && read(answer[0], &byte, 1) == 1) {
        answered = byte == 'y';
      } else {
        kill(child, SIGKILL);
      }
      close(answer[0]);
      int status = 0;
      waitpid(child, &status, 0);
    }).join();
    if (!answered) {
      ADD_FAILURE() << "the child of fork " << round << " hung or failed in the ledger";
      break;
    }
  }
  stop.store(true);
  for (auto& thread : hammers) thread.join();
}

}  // namespace
}  // namespace velkara::bindings
