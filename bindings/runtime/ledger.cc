#include "bindings/runtime/ledger.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"

namespace velkara::bindings {
namespace ledger_internal {

std::array<Generation, kGenerations> generations;
thread_local CheckCache check_cache __attribute__((tls_model("initial-exec")));

}  // namespace ledger_internal

namespace {

using ledger_internal::check_cache;
using ledger_internal::GenerationIndex;
using ledger_internal::generations;
using ledger_internal::kShards;
using ledger_internal::ShardIndex;

// One cache line each: threads working on handles of different shards do not contend.
struct alignas(64) Shard {
  std::mutex mu;
  absl::flat_hash_map<const void*, const Kind*> kinds ABSL_GUARDED_BY(mu);
};

// Leaked on purpose: exports may run during static destruction of the host.
Shard& ShardOf(const void* handle) {
  static auto* shards = new std::array<Shard, kShards>();
  return (*shards)[ShardIndex(handle)];
}

std::atomic<std::uint64_t>& GenerationOf(const void* handle) {
  return generations[GenerationIndex(handle)].value;
}

void Remember(const void* handle, const Kind& kind, std::uint64_t now) {
  ledger_internal::CheckCache& cache = check_cache;
  cache.newest = {handle, kind.id, now};
  cache.entries[cache.next] = cache.newest;
  cache.next = (cache.next + 1) % ledger_internal::CheckCache::kEntries;
}

void RecordShared(const void* handle, const Kind& kind) {
  Shard& shard = ShardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mu);
  shard.kinds[handle] = &kind;
}

// Returns true iff `handle` was recorded under a kind of `kind`'s family and is no longer.
bool ReleaseShared(const void* handle, const Kind& kind) {
  Shard& shard = ShardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.kinds.find(handle);
  if (it == shard.kinds.end() || it->second->family != kind.family) return false;
  shard.kinds.erase(it);
  return true;
}

const Kind* RecordedShared(const void* handle) {
  Shard& shard = ShardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.kinds.find(handle);
  return it == shard.kinds.end() ? nullptr : it->second;
}

// The handles made on one thread during a call scope. Only the owning thread fills a slot; any
// thread may empty one (a release), by exchanging its handle for null, so that a handle is released
// once. A slot's kind is written before its handle is published.
struct CallRecords {
  static constexpr std::size_t kSlots = 8;
  std::array<std::atomic<const void*>, kSlots> handles{};
  std::array<std::atomic<const Kind*>, kSlots> kinds{};
  // Owner only: open scopes, and whether this thread is counted in `threads_with_call_records`
  // (false while no slot can hold a handle).
  int depth = 0;
  bool counted = false;
  bool registered = false;

  ~CallRecords();

  bool Record(const void* handle, const Kind& kind);
  bool Release(const void* handle, const Kind& kind);
  const Kind* Recorded(const void* handle) const;
};

// How many threads may hold call records: while none does, a handle missing from the shared table
// is simply not recorded, without a look at other threads.
std::atomic<int> threads_with_call_records{0};

// Every thread's call records, for the look from another thread. Leaked on purpose, as the shards.
struct CallRegistry {
  std::mutex mu;
  std::vector<CallRecords*> records ABSL_GUARDED_BY(mu);
};
CallRegistry& Registry() {
  static auto* registry = new CallRegistry;
  return *registry;
}

thread_local CallRecords call_records;

CallRecords::~CallRecords() {
  if (!registered) return;
  CallRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mu);
  std::erase(registry.records, this);
}

bool CallRecords::Record(const void* handle, const Kind& kind) {
  if (depth == 0) return false;
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (handles[i].load(std::memory_order_relaxed) != nullptr) continue;
    if (!registered) {
      CallRegistry& registry = Registry();
      std::lock_guard<std::mutex> lock(registry.mu);
      registry.records.push_back(this);
      registered = true;
    }
    if (!counted) {
      counted = true;
      threads_with_call_records.fetch_add(1, std::memory_order_acq_rel);
    }
    kinds[i].store(&kind, std::memory_order_relaxed);
    handles[i].store(handle, std::memory_order_release);
    return true;
  }
  return false;
}

bool CallRecords::Release(const void* handle, const Kind& kind) {
  for (std::size_t i = 0; i < kSlots; ++i) {
    const void* recorded = handles[i].load(std::memory_order_acquire);
    if (recorded != handle) continue;
    if (kinds[i].load(std::memory_order_relaxed)->family != kind.family) return false;
    return handles[i].compare_exchange_strong(recorded, nullptr, std::memory_order_acq_rel);
  }
  return false;
}

const Kind* CallRecords::Recorded(const void* handle) const {
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (handles[i].load(std::memory_order_acquire) == handle) {
      return kinds[i].load(std::memory_order_relaxed);
    }
  }
  return nullptr;
}

// Calls `fn(records)` for the call records of every other thread until it returns true; returns
// whether one did. Nothing is looked at while no thread may hold call records.
template <typename Fn>
bool AnyOtherThread(Fn fn) {
  if (threads_with_call_records.load(std::memory_order_acquire) == 0) return false;
  CallRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mu);
  for (CallRecords* records : registry.records) {
    if (records != &call_records && fn(*records)) return true;
  }
  return false;
}

}  // namespace

Ledger::CallScope::CallScope() { ++call_records.depth; }

Ledger::CallScope::~CallScope() {
  CallRecords& records = call_records;
  if (--records.depth > 0 || !records.counted) return;
  // The handles the host kept outlive the call: they move to the shared table. A slot is emptied
  // before its handle is recorded there, so that a release racing with the move finds it at most
  // once (a release in between is refused, as for a handle not recorded).
  for (std::size_t i = 0; i < CallRecords::kSlots; ++i) {
    // Only this thread fills a slot: one seen empty stays empty.
    if (records.handles[i].load(std::memory_order_relaxed) == nullptr) continue;
    const Kind* kind = records.kinds[i].load(std::memory_order_relaxed);
    const void* handle = records.handles[i].exchange(nullptr, std::memory_order_acq_rel);
    if (handle != nullptr) RecordShared(handle, *kind);
  }
  records.counted = false;
  threads_with_call_records.fetch_sub(1, std::memory_order_acq_rel);
}

void Ledger::Own(const void* handle, const Kind& kind) {
  if (!call_records.Record(handle, kind)) RecordShared(handle, kind);
  // An answer cached for this address while it was a borrowed view (since freed) must not vouch
  // for the new handle: drop the shard's answers, then remember the new handle, the likeliest next
  // to be checked on this thread.
  const std::uint64_t now = GenerationOf(handle).fetch_add(1, std::memory_order_acq_rel) + 1;
  Remember(handle, kind, now);
}

bool Ledger::Release(const void* handle, const Kind& kind) {
  CallRecords& own = call_records;
  if (!(own.counted && own.Release(handle, kind)) && !ReleaseShared(handle, kind) &&
      !AnyOtherThread([&](CallRecords& records) { return records.Release(handle, kind); })) {
    return false;
  }
  // No cached answer is dropped here: every cached answer is an acceptance, and an address that is
  // not recorded is accepted as any kind, so an answer cached for the handle stays true until the
  // address is recorded again, which `Own` marks.
  return true;
}

const Kind* Ledger::ForeignLookup(const void* handle, const Kind& kind, std::uint64_t now) {
  const Kind* recorded = Recorded(handle);
  if (recorded != nullptr && !recorded->AcceptedAs(kind)) return recorded;
  Remember(handle, kind, now);
  return nullptr;
}

const Kind* Ledger::Recorded(const void* handle) {
  if (CallRecords& own = call_records; own.counted) {
    if (const Kind* kind = own.Recorded(handle)) return kind;
  }
  if (const Kind* kind = RecordedShared(handle)) return kind;
  const Kind* kind = nullptr;
  AnyOtherThread(
      [&](CallRecords& records) { return (kind = records.Recorded(handle)) != nullptr; });
  return kind;
}

}  // namespace velkara::bindings
