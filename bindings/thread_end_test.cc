// What a host thread that calls in leaves behind when it ends.
#include <cstddef>
#include <string>
#include <thread>

#include "bindings/graph_host_for_testing.h"
#include "bindings/velkara.h"
#include "gtest/gtest.h"
#include "library/common/sanitizers.h"
#include "tests/support/heap_in_use.h"

namespace velkara::bindings {
namespace {

using ::velkara::testing::HeapInUse;

// Runs one execution on each of `threads` short host threads, one after another, on a new
// executor that is destroyed at the end.
void RunOnShortThreads(int threads) {
  HostNode echo{[] { ReplyText(FirstText(velkara_CustomNodeProcessExecutor_GetLastInputs())); }};
  OneNodeExecutor run(PlainNode("echo", echo), /*workers=*/1);
  for (int i = 0; i < threads; ++i) {
    std::thread([&run] { EXPECT_EQ(ReadSimplified(run.Simplified("x")), "x"); }).join();
  }
}

// A thread-per-request host: short threads, each running one execution, leave nothing of theirs
// once the executor is destroyed. Before, each left the rest of the batch of blocks it took for
// its execution's control block (31 blocks). The first run makes what the process keeps once (the
// library's shared state, the batches the blocks' depot keeps); the second is measured.
TEST(HostThreadEndTest, ShortThreadsRunningAnExecutionLeaveNoHeapBehind) {
  const int threads = SanitizerScaledRounds(1000);
  RunOnShortThreads(threads);
  const size_t before = HeapInUse();
  RunOnShortThreads(threads);
  const double per_thread =
      (static_cast<double>(HeapInUse()) - static_cast<double>(before)) / threads;
  // The sanitizers' allocators are not the one mallinfo2 describes (and under AddressSanitizer no
  // block is kept): the runs still check every execution's result there.
  if (kAddressSanitizer || kThreadSanitizer) return;
  EXPECT_LE(per_thread, 16.0) << "bytes of heap left per ended thread";
}

}  // namespace
}  // namespace velkara::bindings
