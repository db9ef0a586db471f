#include "library/common/thread_end.h"

#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "library/common/thread_teardown_for_testing.h"

namespace velkara::library {
namespace {

std::atomic<int> made{0};
std::atomic<int> freed{0};

// Counts its lives; its text is written and read as a slot's would be.
struct Counted {
  Counted() { made.fetch_add(1); }
  ~Counted() { freed.fetch_add(1); }
  std::string text;
};

// A thread's value is freed once when the thread ends, whenever in its life the thread used it,
// its own clean-ups included (after its thread-locals are destroyed), and used again there it is
// made afresh rather than read after its end.
TEST(PerThreadTest, AValueUsedAtAnyStepOfAThreadsEndIsFreedOnce) {
  for (const TeardownStep& step : kTeardownSteps) {
    for (bool used_before : {false, true}) {
      SCOPED_TRACE(::testing::Message() << step.name << (used_before ? ", used before" : ""));
      const int made_before = made.load(), freed_before = freed.load();
      RunInThreadTeardown(
          step,
          [used_before] {
            if (used_before) PerThread<Counted>::Get().text = "during";
          },
          [] {
            std::string& text = PerThread<Counted>::Get().text;
            text += std::string(64, 'x');  // Not a short string: a freed one would be reused.
          });
      EXPECT_EQ(made.load() - made_before, freed.load() - freed_before);
      EXPECT_GE(made.load() - made_before, 1);
    }
  }
}

// Used by the test below only, so that its first use is there.
struct FirstUsedInTheTest {
  int value = 0;
};

// A `PerThread` value's thread-end key is made as the program loads, not on the value's first use:
// the first use makes no key. glibc gives a new key the lowest free slot, so a key freed just
// before the first use comes back to the next key made unless the first use took it.
// On a thread of its own, started before the probe: nothing else makes keys meanwhile.
TEST(PerThreadTest, TheFirstUseMakesNoKey) {
  std::thread([] {
    pthread_key_t freed;
    ASSERT_EQ(pthread_key_create(&freed, nullptr), 0);
    ASSERT_EQ(pthread_key_delete(freed), 0);
    PerThread<FirstUsedInTheTest>::Get().value = 1;
    pthread_key_t next;
    ASSERT_EQ(pthread_key_create(&next, nullptr), 0);
    EXPECT_EQ(next, freed) << "the first use of a PerThread value made a key";
    ASSERT_EQ(pthread_key_delete(next), 0);
  }).join();
}

}  // namespace
}  // namespace velkara::library
