#ifndef VELKARA_BENCH_PROCESS_COUNTERS_H_
#define VELKARA_BENCH_PROCESS_COUNTERS_H_

// What a benchmark that moves work between threads pays for it, counted over the whole process:
// threads started, mutex locks taken, context switches and CPU time. Take a snapshot before and
// after the work and subtract. The thread and lock counts come from wrappers of `pthread_create`
// and `pthread_mutex_lock` that process_counters.cc defines, so only a program linked with that
// file can use this header; the other figures come from `getrusage`.
//
// What the counts leave out: a lock taken again inside a condition variable's wait, a `try_lock`,
// and a lock that is not a pthread mutex (an atomic flag, a spin loop). The context switches and
// CPU times are the process's, host and writer threads included.
//
// Example:
//   const ProcessCounters before = ProcessCounters::Now();
//   ... the work ...
//   const ProcessCounters spent = ProcessCounters::Now() - before;
//
// Thread-safety: `Now` may be called on any thread, while other threads run.

#include <cstdint>

namespace velkara::bench {

struct ProcessCounters {
  uint64_t threads_started = 0;
  uint64_t mutex_locks = 0;
  int64_t voluntary_switches = 0;
  int64_t involuntary_switches = 0;
  double user_seconds = 0;
  double system_seconds = 0;

  // The counts so far since the process started. The lock count sums every thread's own counter,
  // so a lock taken while it runs may or may not be in it.
  static ProcessCounters Now();

  ProcessCounters operator-(const ProcessCounters& earlier) const;
  ProcessCounters& operator+=(const ProcessCounters& other);
};

}  // namespace velkara::bench

#endif  // VELKARA_BENCH_PROCESS_COUNTERS_H_
