#include "bench/process_counters.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velkara::bench {
namespace {

std::atomic<uint64_t> started_threads{0};

// Every thread counts its own locks in a slot of its own, so that counting adds no shared write to
// each lock: a shared counter would make the workers' locks contend on one cache line and slow the
// very path that is measured. A slot is taken at a thread's first lock and kept after the thread
// ends, so the sum never drops; threads past the last slot share the overflow counter.
struct alignas(64) LockSlot {
  std::atomic<uint64_t> count{0};
};
constexpr size_t kLockSlots = size_t{1} << 16;
LockSlot lock_slots[kLockSlots];
std::atomic<size_t> lock_slots_taken{0};
LockSlot lock_overflow;
thread_local LockSlot* own_lock_slot = nullptr;

void CountLock() {
  LockSlot* slot = own_lock_slot;
  if (slot == nullptr) {
    const size_t index = lock_slots_taken.fetch_add(1, std::memory_order_relaxed);
    slot = index < kLockSlots ? &lock_slots[index] : &lock_overflow;
    own_lock_slot = slot;
  }
  if (slot == &lock_overflow) {
    slot->count.fetch_add(1, std::memory_order_relaxed);
  } else {
    // The owner is the slot's only writer: a plain increment, atomic only for the readers.
    slot->count.store(slot->count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
}

uint64_t LocksTaken() {
  uint64_t sum = lock_overflow.count.load(std::memory_order_relaxed);
  const size_t taken = lock_slots_taken.load(std::memory_order_relaxed);
  for (size_t i = 0; i < taken && i < kLockSlots; ++i) {
    sum += lock_slots[i].count.load(std::memory_order_relaxed);
  }
  return sum;
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

double Seconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
}

}  // namespace

ProcessCounters ProcessCounters::Now() {
  ProcessCounters now;
  now.threads_started = started_threads.load(std::memory_order_relaxed);
  now.mutex_locks = LocksTaken();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  now.voluntary_switches = usage.ru_nvcsw;
  now.involuntary_switches = usage.ru_nivcsw;
  now.user_seconds = Seconds(usage.ru_utime);
  now.system_seconds = Seconds(usage.ru_stime);
  return now;
}

ProcessCounters ProcessCounters::operator-(const ProcessCounters& earlier) const {
  ProcessCounters spent = *this;
  spent.threads_started -= earlier.threads_started;
  spent.mutex_locks -= earlier.mutex_locks;
  spent.voluntary_switches -= earlier.voluntary_switches;
  spent.involuntary_switches -= earlier.involuntary_switches;
  spent.user_seconds -= earlier.user_seconds;
  spent.system_seconds -= earlier.system_seconds;
  return spent;
}

ProcessCounters& ProcessCounters::operator+=(const ProcessCounters& other) {
  threads_started += other.threads_started;
  mutex_locks += other.mutex_locks;
  voluntary_switches += other.voluntary_switches;
  involuntary_switches += other.involuntary_switches;
  user_seconds += other.user_seconds;
  system_seconds += other.system_seconds;
  return *this;
}

}  // namespace velkara::bench

// The wrappers. The program defines these symbols and exports them, so that they are found before
// the C library's, also by the calls from shared libraries such as libstdc++ (`std::thread`); each
// counts, then forwards to the C library's function. The next definition is looked up on first use
// rather than at load: a static constructor of another library may lock before ours runs. The
// look-up itself takes only the C library's internal locks, which do not come back here.
extern "C" {

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                          const pthread_attr_t* attributes,
                                                          void* (*start)(void*),
                                                          void* argument) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create next = velkara::bench::Next<Create>("pthread_create");
  velkara::bench::started_threads.fetch_add(1, std::memory_order_relaxed);
  return next(thread, attributes, start, argument);
}

__attribute__((visibility("default"))) int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
  using Lock = int (*)(pthread_mutex_t*);
  // Not a function-local static: its guard would itself take a lock on first use.
  static std::atomic<Lock> next{nullptr};
  Lock lock = next.load(std::memory_order_acquire);
  if (lock == nullptr) {
    lock = velkara::bench::Next<Lock>("pthread_mutex_lock");
    next.store(lock, std::memory_order_release);
  }
  velkara::bench::CountLock();
  return lock(mutex);
}

}  // extern "C"
