#ifndef VELKARA_LIBRARY_COMMON_THREAD_TEARDOWN_FOR_TESTING_H_
#define VELKARA_LIBRARY_COMMON_THREAD_TEARDOWN_FOR_TESTING_H_

// Runs host code at a chosen step of a thread's end, as a host's own clean-ups do: from a C++
// thread-local destructor (glibc runs those first) or from a pthread key destructor in a given
// round (glibc then runs the key destructors in rounds, up to PTHREAD_DESTRUCTOR_ITERATIONS, while
// a destructor sets a value again).
//
// Example:
//   RunInThreadTeardown(kTeardownSteps[0], [] {}, [] { ...free a handle... });

#include <pthread.h>

#include <functional>
#include <thread>

#include "gtest/gtest.h"

namespace velkara::library {

struct TeardownStep {
  const char* name;
  // 0: a C++ thread-local destructor; n > 0: a pthread key destructor in round n.
  int key_round;
};
// Not the third round or later: a key set in the third round has its destructor called in the
// last, after ThreadSanitizer's own key destructor has ended its state of the thread (it then
// faults on any instrumented code), and a key set in the last round has no destructor called.
inline constexpr TeardownStep kTeardownSteps[] = {{"a thread-local destructor", 0},
                                                  {"a key destructor, first round", 1},
                                                  {"a key destructor, second round", 2}};

namespace teardown_internal {

struct AtEnd {
  std::function<void()> fn;
  int rounds_left = 0;
  pthread_key_t key{};
};

inline void RunFromKey(void* value) {
  auto* at_end = static_cast<AtEnd*>(value);
  // Set again: glibc runs another round.
  if (--at_end->rounds_left > 0) {
    pthread_setspecific(at_end->key, at_end);
    return;
  }
  at_end->fn();
}

struct RunFromThreadLocal {
  std::function<void()> fn;
  ~RunFromThreadLocal() {
    if (fn) fn();
  }
};

}  // namespace teardown_internal

// Starts a thread that runs `during`, then ends and runs `at_end` at `step` of its end; joins it.
inline void RunInThreadTeardown(const TeardownStep& step, const std::function<void()>& during,
                                const std::function<void()>& at_end) {
  teardown_internal::AtEnd state{at_end, step.key_round};
  if (step.key_round > 0) {
    ASSERT_EQ(pthread_key_create(&state.key, &teardown_internal::RunFromKey), 0);
  }
  std::thread([&] {
    during();
    if (step.key_round > 0) {
      pthread_setspecific(state.key, &state);
    } else {
      thread_local teardown_internal::RunFromThreadLocal host;
      host.fn = at_end;
    }
  }).join();
  if (step.key_round > 0) pthread_key_delete(state.key);
}

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_COMMON_THREAD_TEARDOWN_FOR_TESTING_H_
