#include "graphs/executors/internal/stream_thread_pool.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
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

// Jobs blocked in streams never keep a ready job waiting, whatever the running limit: once every
// thread is blocked, the pool starts another.
TEST(StreamThreadPoolTest, ReadyJobRunsWhileEveryThreadIsBlocked) {
  struct Case {
    size_t max_running;
    int blocked;
  };
  for (const Case& c : {Case{1, 1}, Case{1, 20}, Case{3, 50}}) {
    SCOPED_TRACE(c.blocked);
    StreamThreadPool pool(c.max_running, /*max_threads=*/4096, "test threads");
    Latch gate;
    Counter entered, released;
    for (int i = 0; i < c.blocked; ++i) {
      ASSERT_TRUE(pool.Submit([&](StreamThreadPool::Job& job) {
                        job.SetBlocked(true);
                        entered.Add();
                        gate.Wait();
                        job.SetBlocked(false);
                        released.Add();
                      })
                      .ok());
    }
    EXPECT_TRUE(entered.WaitFor(c.blocked));
    Latch ran;
    ASSERT_TRUE(pool.Submit([&](StreamThreadPool::Job&) { ran.Open(); }).ok());
    ran.Wait();  // Hangs (and the test times out) if the ready job waits behind the blocked ones.
    gate.Open();
    EXPECT_TRUE(released.WaitFor(c.blocked));
    pool.Stop();
    EXPECT_EQ(pool.thread_count(), 0u);
  }
}

// Jobs that do not block share the running threads instead of each taking one.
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
  EXPECT_LE(pool.thread_count(), 2u);
  gate.Open();
  all_done.Wait();
  EXPECT_LE(pool.thread_count(), 2u);
  pool.Stop();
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
