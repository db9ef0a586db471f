#ifndef VELKARA_BINDINGS_RUNTIME_CALL_TABLE_H_
#define VELKARA_BINDINGS_RUNTIME_CALL_TABLE_H_

// The contexts of the calls in flight of one threaded bridge. Each call draws an id from the
// table's counter (0 first, wrapping after 2^32 calls) and keeps its context under that id until it
// ends; the host reaches the context by id from any thread meanwhile. A context sits in the entry
// its id selects, under that entry's own lock, or (while the entry serves an older call) in a map
// under the table's lock. A lock is held for single operations only, never while a host callback
// runs.
//
// A bridge keeps its table for the life of the process (never destroyed), so that no context, and
// no host value it holds, is released while the library unloads.
//
// Example:
//   static CallTable<Context>& calls = *new CallTable<Context>;
//   std::int32_t id = calls.Open(Context{inputs});
//   callback(user, id);  // the host calls calls.With(id, ...) from any thread
//   std::optional<Context> done = calls.Close(id);
//
// Thread-safety: every member is thread-safe.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"

namespace velkara::bindings {

// A lock for an entry's few loads and stores: one exchange to take when free, as a call's own entry
// nearly always is (only a host answering from another thread meets the call's thread there).
class ABSL_LOCKABLE EntryLock {
 public:
  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    while (held_.exchange(true, std::memory_order_acquire)) {
      while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() ABSL_UNLOCK_FUNCTION() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

template <typename Context>
class CallTable {
 public:
  // Draws the next id and stores `context` under it (replacing a context left under the same id by
  // a call 2^32 calls ago).
  std::int32_t Open(Context context) {
    const std::int32_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
    Entry& entry = EntryOf(id);
    {
      std::lock_guard<EntryLock> lock(entry.lock);
      if (!entry.context.has_value() || entry.id == id) {
        entry.id = id;
        entry.context.emplace(std::move(context));
        return id;
      }
    }
    // The entry serves a call still in flight from `kEntries` ids ago.
    std::lock_guard<std::mutex> lock(mutex_);
    contexts_.insert_or_assign(id, std::move(context));
    return id;
  }

  // Runs `f` on the context of `id` under the lock; false when there is none.
  template <typename F>
  bool With(std::int32_t id, F&& f) {
    Entry& entry = EntryOf(id);
    {
      std::lock_guard<EntryLock> lock(entry.lock);
      if (entry.context.has_value() && entry.id == id) {
        std::forward<F>(f)(*entry.context);
        return true;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = contexts_.find(id);
    if (it == contexts_.end()) return false;
    std::forward<F>(f)(it->second);
    return true;
  }

  // Removes the context of `id` and returns it; empty when there is none.
  std::optional<Context> Close(std::int32_t id) {
    std::optional<Context> context;
    Entry& entry = EntryOf(id);
    {
      std::lock_guard<EntryLock> lock(entry.lock);
      if (entry.context.has_value() && entry.id == id) {
        context.swap(entry.context);
        return context;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = contexts_.find(id);
    if (it == contexts_.end()) return context;
    context.emplace(std::move(it->second));
    contexts_.erase(it);
    return context;
  }

 private:
  // Consecutive ids fall in different entries, each on a cache line of its own, so that the calls
  // in flight on different threads share no lock; an id whose entry is taken goes to the table.
  static constexpr std::size_t kEntries = 64;
  struct alignas(64) Entry {
    EntryLock lock;
    std::int32_t id ABSL_GUARDED_BY(lock) = 0;
    std::optional<Context> context ABSL_GUARDED_BY(lock);
  };

  Entry& EntryOf(std::int32_t id) { return entries_[static_cast<std::uint32_t>(id) % kEntries]; }

  std::atomic<std::int32_t> next_id_{0};
  std::array<Entry, kEntries> entries_;
  std::mutex mutex_;
  absl::flat_hash_map<std::int32_t, Context> contexts_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_CALL_TABLE_H_
