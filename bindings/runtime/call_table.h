#ifndef VELKARA_BINDINGS_RUNTIME_CALL_TABLE_H_
#define VELKARA_BINDINGS_RUNTIME_CALL_TABLE_H_

// The contexts of the calls in flight of one threaded bridge. Each call draws an id from the
// table's counter (0 first, wrapping after 2^32 calls) and keeps its context under that id until it
// ends; the host reaches the context by id from any thread meanwhile. The lock is held for single
// map operations only, never while a host callback runs.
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

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"

namespace velkara::bindings {

template <typename Context>
class CallTable {
 public:
  // Draws the next id and stores `context` under it (replacing a context left under the same id by
  // a call 2^32 calls ago).
  std::int32_t Open(Context context) {
    const std::int32_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(mutex_);
    contexts_.insert_or_assign(id, std::move(context));
    return id;
  }

  // Runs `f` on the context of `id` under the lock; false when there is none.
  template <typename F>
  bool With(std::int32_t id, F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = contexts_.find(id);
    if (it == contexts_.end()) return false;
    std::forward<F>(f)(it->second);
    return true;
  }

  // Removes the context of `id` and returns it; empty when there is none.
  std::optional<Context> Close(std::int32_t id) {
    std::optional<Context> context;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = contexts_.find(id);
    if (it == contexts_.end()) return context;
    context.emplace(std::move(it->second));
    contexts_.erase(it);
    return context;
  }

 private:
  std::atomic<std::int32_t> next_id_{0};
  std::mutex mutex_;
  absl::flat_hash_map<std::int32_t, Context> contexts_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace velkara::bindings

#endif  // VELKARA_BINDINGS_RUNTIME_CALL_TABLE_H_
