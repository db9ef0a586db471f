#include "graphs/executors/internal/stream_thread_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "graphs/executors/executor_for_testing.h"
#include "gtest/gtest.h"
#include "library/common/sanitizers.h"
#include "tests/support/address_space_limit.h"

namespace velkara::graphs::executor_internal {
namespace {

using testing::Counter;
using testing::Latch;
using velkara::testing::InFreshProcess;
using velkara::testing::RunInFreshProcess;
using velkara::testing::TightAddressSpace;

// Calls that wait never keep a ready job waiting, whatever the running limit: a call into a stream
// that cannot tell gives up its thread's place at once, any other once it has lasted the hand-off
// time; the pool then starts or wakes another thread.
TEST(StreamThreadPoolTest, ReadyJobRunsWhileEveryThreadWaitsInACall) {
  struct Case {
    size_t max_running;
    int blocked;
    bool waits;
  };
  for (const Case& c : {Case{1, 1, true}, Case{1, 20, true}, Case{3, 50, true}, Case{1, 1, false},
                        Case{2, 6, false}}) {
    SCOPED_TRACE(::testing::Message() << c.blocked << (c.waits ? " waiting" : " timed"));
    StreamThreadPool pool(c.max_running, /*max_threads=*/4096, "test threads");
    Latch gate;
    Counter entered, released;
    for (int i = 0; i < c.blocked; ++i) {
      ASSERT_TRUE(pool.Submit([&](StreamThreadPool::Job& job) {
                        job.EnterCall(c.waits);
                        entered.Add();
                        gate.Wait();
                        EXPECT_TRUE(job.LeaveCall());
                        released.Add();
                      })
                      .ok());
    }
    EXPECT_TRUE(entered.WaitFor(c.blocked));
    Latch ran;
    ASSERT_TRUE(pool.Submit([&](StreamThreadPool::Job&) { ran.Open(); }).ok());
    EXPECT_TRUE(ran.WaitFor(std::chrono::seconds(60))) << "the ready job waits behind the calls";
    gate.Open();
    EXPECT_TRUE(released.WaitFor(c.blocked));
    pool.Stop();
    EXPECT_EQ(pool.thread_count(), 0u);
  }
}

// Jobs that do not wait share the running threads instead of each taking one; while jobs wait for a
// place, one more thread watches the calls of the running ones.
TEST(StreamThreadPoolTest, RunningJobsStayWithinTheirLimit) {
  StreamThreadPool pool(/*max_running=*/2, /*max_threads=*/4096, "test threads");
  Latch gate;
  Latch all_done;
  std::atomic<int> done{0};
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(pool.Submit([&](StreamThreadPool::Job&) {
                      gate.Wait();
                      if (done.fetch_add(1) == 99) all_done.Open();
                    })
                    .ok());
  }
  EXPECT_LE(pool.thread_count(), 3u);
  gate.Open();
  all_done.Wait();
  EXPECT_LE(pool.thread_count(), 3u);
  EXPECT_LE(pool.threads_started(), 3u);
  pool.Stop();
}

// Calls that return at once cost no thread: many jobs of many quick calls each, more jobs than
// places, run on the running threads and one watcher, where a thread per call would start
// thousands. A thread that has waited in a call and come back over the limit goes idle, and idle
// threads take later jobs instead of new ones being started.
TEST(StreamThreadPoolTest, QuickCallsStartNoThreadsAndIdleThreadsAreReused) {
  const int kJobs = SanitizerScaledRounds(200);
  constexpr int kCalls = 500;
  Counter done;
  std::atomic<int> let_go{0};
  // Made after what its jobs use, so that it is stopped before they go.
  StreamThreadPool pool(/*max_running=*/2, /*max_threads=*/4096, "test threads");
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool.Submit([&](StreamThreadPool::Job& job) {
                      for (int call = 0; call < kCalls; ++call) {
                        job.EnterCall(/*waits=*/false);
                        if (!job.LeaveCall()) let_go.fetch_add(1);
                      }
                      done.Add();
                    })
                    .ok());
  }
  ASSERT_TRUE(done.WaitFor(kJobs));
  EXPECT_EQ(let_go.load(), 0);
  // Two running and a watcher; a thread held off its processor in a call for the hand-off time
  // now and then may add one, the machine being busy.
  EXPECT_LE(pool.threads_started(), 12u);

  // One job waits in a call until another, queued behind it, has run on another thread.
  Latch second_ran;
  Counter ended, ran;
  StreamThreadPool one(/*max_running=*/1, /*max_threads=*/4096, "test threads");
  ASSERT_TRUE(one.Submit([&](StreamThreadPool::Job& job) {
                   job.EnterCall(/*waits=*/false);
                   second_ran.WaitFor(std::chrono::seconds(60));
                   EXPECT_TRUE(job.LeaveCall());
                   ended.Add();
                 })
                  .ok());
  ASSERT_TRUE(one.Submit([&](StreamThreadPool::Job&) {
                   second_ran.Open();
                   ended.Add();
                 })
                  .ok());
  ASSERT_TRUE(ended.WaitFor(2));
  // Both threads go idle once their jobs have returned.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (one.idle_threads() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(one.idle_threads(), 2u);
  const uint64_t started = one.threads_started();
  EXPECT_GE(started, 2u);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(one.Submit([&](StreamThreadPool::Job&) { ran.Add(); }).ok());
    ASSERT_TRUE(ran.WaitFor(i + 1));
  }
  EXPECT_EQ(one.threads_started(), started) << "idle threads were not reused";
}

// `Stop` waits for a thread in a call that returns within its grace, and the job then ends as
// usual; a thread still in a call at the end of the grace is let go, and the stop takes what its
// job held, so that the thread keeps only what its job captured. Its call's end tells the job.
TEST(StreamThreadPoolTest, StopWaitsForCallsUntilItsGraceThenLetsGoTakingWhatTheyHeld) {
  {
    StreamThreadPool pool(/*max_running=*/2, /*max_threads=*/4096, "test threads");
    Latch in_call, work, looking, saw_stop;
    std::atomic<bool> job_ended{false};
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> weak_held = held;
    ASSERT_TRUE(pool.Submit(
                        [&](StreamThreadPool::Job& job) {
                          job.EnterCall(/*waits=*/false);
                          in_call.Open();
                          work.Wait();
                          EXPECT_TRUE(job.LeaveCall());
                          EXPECT_EQ(*std::static_pointer_cast<int>(job.held()), 1);
                          job_ended = true;
                        },
                        std::move(held))
                    .ok());
    // Tells when the stop has begun.
    ASSERT_TRUE(pool.Submit([&](StreamThreadPool::Job& job) {
                      looking.Open();
                      while (!job.Stopped()) std::this_thread::yield();
                      saw_stop.Open();
                    })
                    .ok());
    ASSERT_TRUE(in_call.WaitFor(std::chrono::seconds(60)));
    ASSERT_TRUE(looking.WaitFor(std::chrono::seconds(60)));
    std::thread stopper(
        [&] { pool.Stop(std::chrono::steady_clock::now() + std::chrono::seconds(60)); });
    EXPECT_TRUE(saw_stop.WaitFor(std::chrono::seconds(60)));
    work.Open();
    stopper.join();
    EXPECT_TRUE(job_ended) << "the stop did not wait for the call";
    EXPECT_TRUE(weak_held.expired());
    EXPECT_EQ(pool.thread_count(), 0u);
  }
  {
    StreamThreadPool pool(/*max_running=*/2, /*max_threads=*/4096, "test threads");
    auto in_call = std::make_shared<Counter>();
    auto release = std::make_shared<Latch>();
    auto came_back = std::make_shared<Counter>();
    auto captured = std::make_shared<int>(2);
    std::weak_ptr<int> weak_captured = captured;
    auto held = std::make_shared<int>(3);
    std::weak_ptr<int> weak_held = held;
    for (bool waits : {true, false}) {
      ASSERT_TRUE(pool.Submit(
                          [=](StreamThreadPool::Job& job) {
                            EXPECT_EQ(*captured, 2);
                            job.EnterCall(waits);
                            in_call->Add();
                            release->Wait();
                            if (!job.LeaveCall()) came_back->Add();
                          },
                          held)
                      .ok());
    }
    held.reset();
    captured.reset();
    ASSERT_TRUE(in_call->WaitFor(2));
    pool.Stop(std::chrono::steady_clock::now());
    EXPECT_TRUE(weak_held.expired()) << "a thread let go still holds what its job held";
    EXPECT_FALSE(weak_captured.expired());
    EXPECT_EQ(pool.thread_count(), 0u);
    release->Open();
    EXPECT_TRUE(came_back->WaitFor(2)) << "a let-go job was not told";
  }
}

// A stop that races calls coming and going: each started job either sees the stop between calls and
// ends, or is let go in a call and is told so when the call returns; and when the stop returns,
// nothing that any job held is held any more, whoever let go of it.
TEST(StreamThreadPoolTest, StopRacingCallsLetsGoOnlyThreadsInACall) {
  const int kRounds = SanitizerScaledRounds(300);
  constexpr int kJobs = 4;
  for (int round = 0; round < kRounds; ++round) {
    auto started = std::make_shared<Counter>();
    auto outcomes = std::make_shared<Counter>();
    auto mismatched = std::make_shared<std::atomic<int>>(0);
    auto held = std::make_shared<int>(round);
    std::weak_ptr<int> weak_held = held;
    {
      StreamThreadPool pool(/*max_running=*/2, /*max_threads=*/64, "test threads");
      for (int j = 0; j < kJobs; ++j) {
        ASSERT_TRUE(pool.Submit(
                            [=](StreamThreadPool::Job& job) {
                              started->Add();
                              bool let_go = false;
                              while (!job.Stopped()) {
                                job.EnterCall(/*waits=*/j % 2 == 0);
                                if (!job.LeaveCall()) {
                                  let_go = true;
                                  break;
                                }
                              }
                              if (job.let_go() != let_go) mismatched->fetch_add(1);
                              outcomes->Add();
                            },
                            held)
                        .ok());
      }
      held.reset();
      ASSERT_TRUE(started->WaitFor(2));
      pool.Stop(std::chrono::steady_clock::now() +
                std::chrono::microseconds(round % 3 == 0 ? 0 : 200));
      EXPECT_TRUE(weak_held.expired()) << round;
      EXPECT_EQ(pool.thread_count(), 0u);
    }
    // Every job that started ends, a let-go one on its own thread.
    EXPECT_TRUE(outcomes->WaitFor(started->count())) << round;
    EXPECT_EQ(mismatched->load(), 0);
  }
}

// A job whose thread the system refuses is reported to the caller and never runs later, not even
// once a thread comes free; the pool goes on with later jobs. Checked in a fresh process of this
// test program, whose address space is limited so that no thread stack fits (a forked child would
// inherit the stacks that the C library keeps from ended threads).
TEST(StreamThreadPoolTest, RefusedThreadLeavesNothingQueued) {
#if defined(VELKARA_ADDRESS_SANITIZER) || defined(VELKARA_THREAD_SANITIZER)
  GTEST_SKIP() << "The sanitizers' own mappings do not live under an address-space limit.";
#endif
  if (InFreshProcess("VELKARA_REFUSED_THREAD_CHILD")) {
    StreamThreadPool pool(/*max_running=*/4, /*max_threads=*/64, "test threads");
    Latch gate;
    Latch busy;
    std::atomic<int> refused_ran{0};
    // One thread busy, so that the next job needs a thread of its own.
    ASSERT_TRUE(pool.Submit([&](StreamThreadPool::Job&) {
                      busy.Open();
                      gate.Wait();
                    })
                    .ok());
    busy.Wait();
    absl::Status refused;
    {
      TightAddressSpace tight;
      refused = pool.Submit([&](StreamThreadPool::Job&) { refused_ran.fetch_add(1); });
    }
    EXPECT_EQ(refused.code(), absl::StatusCode::kInternal) << refused;
    gate.Open();
    Latch later;
    ASSERT_TRUE(pool.Submit([&](StreamThreadPool::Job&) { later.Open(); }).ok());
    later.Wait();
    pool.Stop();
    EXPECT_EQ(refused_ran.load(), 0);
    return;
  }
  EXPECT_TRUE(RunInFreshProcess("VELKARA_REFUSED_THREAD_CHILD"));
}

}  // namespace
}  // namespace velkara::graphs::executor_internal
